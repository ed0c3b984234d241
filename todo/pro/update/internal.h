#pragma once
// Helpers shared by the catalogue check and the download.
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "todo/pro/network/network.h"
#include "todo/pro/update/update.h"

namespace kyv::todo::pro::update::detail {

// The release mirror's path of this product's installers.
inline constexpr std::string_view kMirrorPathPrefix = "/tarvelo/kyv-todo/releases/download/todo-mirror-v";
// The package is received under its name with this suffix, then renamed.
inline constexpr std::string_view kPartSuffix = ".part";
// The longest file name, in bytes, that the file systems the folder may lie on can hold.
inline constexpr std::size_t kMaxFileName = 255;

struct StatusDetail final : ErrorDetail {
    int status = 0;
};
Error StatusError(std::string_view code, std::string text, int status);

bool IsCancelled(const Error& e);
// An expired time limit or a network time-out.
bool IsTimeout(const Error& e);

// Whether the text starts with a URL scheme and ":".
bool HasScheme(std::string_view url);
// An absolute "scheme://authority..." address without spaces or control bytes.
std::optional<network::URLParts> ParseAbsolute(std::string_view url);
// Escaped as one path segment.
std::string PathEscape(std::string_view s);
// The last segment of the address's path (a trailing "/" ignored), decoded.
std::string FileName(const network::URLParts& u);

// This platform's installer operation: it never runs the package and leaves it to the user.
Status installPackage(const std::string& path, const Package& p);

}  // namespace kyv::todo::pro::update::detail
