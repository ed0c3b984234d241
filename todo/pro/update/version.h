#pragma once
// Release version rules: parsing, precedence and channel membership.
#include <optional>
#include <string>
#include <string_view>

namespace kyv::todo::pro::update {

struct Version {
    std::string major, minor, patch, prerelease;
};

// One leading "v" allowed; build metadata dropped.
std::optional<Version> parseVersion(std::string_view text);
// Digit strings without leading zeros compared as numbers: -1, 0 or 1.
int compareNumber(std::string_view a, std::string_view b);
// Whether the candidate has higher precedence than the current version.
bool newer(std::string_view current, std::string_view candidate);
bool versionInChannel(std::string_view version, std::string_view channel);

}  // namespace kyv::todo::pro::update
