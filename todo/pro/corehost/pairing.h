#pragma once
// kyv-todo runs only the assistant core it was built with: the pairing manifest compiled into
// kyv-todo names the core executable's size and SHA-256, the product binding the core reports
// in its handshake, its methods and the platform target. Before every launch the manifest beside
// the core must equal the compiled one, and the executable on disk must measure as pinned.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace kyv::todo::pro::corehost {

inline constexpr std::string_view kManifestName = "core-manifest.json";
inline constexpr std::string_view kCoreFolder = "core";
// Names the core to run instead of the one beside kyv-todo (the compiled manifest then applies).
inline constexpr std::string_view kCoreOverrideEnv = "KYV_CORE_TODO_BIN";
inline constexpr std::string_view kMachOFormat = "mach-o-without-signature-v1";

struct PinnedBinary {
    std::string name;
    int64_t bytes = 0;
    std::string sha256;
    std::optional<std::string> format;  // absent: the whole file is measured
    bool operator==(const PinnedBinary&) const = default;
};

struct PinnedPack {
    std::string pack_id, version, content_sha256;
    bool operator==(const PinnedPack&) const = default;
};

struct PinnedBinding {
    std::string contract, profile;
    PinnedPack pack;
    std::string core_contract, tool_contract;
    bool operator==(const PinnedBinding&) const = default;
};

// An executable that measured as pinned, still open: it is started from this descriptor, so the
// file that runs is the file that was measured even if the path is replaced meanwhile.
class VerifiedCore {
public:
    VerifiedCore(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~VerifiedCore();
    VerifiedCore(VerifiedCore&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
    VerifiedCore& operator=(VerifiedCore&&) = delete;
    VerifiedCore(const VerifiedCore&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

struct Pinned {
    std::string target;
    std::string core_commit;
    PinnedBinary binary;
    PinnedBinding binding;
    std::vector<std::string> methods;
    std::optional<Json> extra;
    bool operator==(const Pinned&) const = default;

    // Opens the executable and checks it as VerifyOpenBinary does.
    Result<VerifiedCore> VerifyBinary(const std::string& core_path) const;
    // Checks the executable open on fd, read from its current offset: its size before any
    // byte of it is hashed, then its SHA-256.
    Status VerifyOpenBinary(int fd) const;
    // {"product_core": binding}, with the profile given twice and the two contract names moved
    // into "pack".
    Json ExpectedInitializeParams() const;
};

// Decodes one manifest strictly: one JSON object of exactly the members above, nothing after it.
// Errors: "parse core manifest: ..." and "manifest contains trailing data".
Result<Pinned> DecodeManifest(std::string_view text);

// The pairing target of a platform ("linux", "amd64"); empty when the table has none.
std::string_view PlatformTarget(std::string_view os, std::string_view arch);
// The target of the platform this program was built for.
std::string_view RunningTarget();

// The pairing this kyv-todo was built with.
class Pairing {
public:
    // `compiled`: the manifest text compiled into the program; `target`: this platform's.
    explicit Pairing(std::string compiled, std::string target = std::string(RunningTarget()))
        : compiled_(std::move(compiled)), target_(std::move(target)) {}

    // The manifest at that path (the compiled one when empty), which must equal the compiled
    // manifest and name this platform's target.
    Result<Pinned> LoadPinned(const std::string& manifest_path) const;
    const std::string& compiled() const { return compiled_; }

private:
    std::string compiled_;
    std::string target_;
};

// (core path, manifest path): with an override, (override, "") so that the compiled manifest
// applies; otherwise both in the folder "core" beside the executable (inside "Resources" of an
// application bundle).
std::pair<std::string, std::string> PairingPaths(const std::string& executable, const std::string& override_path);
// PairingPaths of the running executable with KYV_CORE_TODO_BIN as the override.
Result<std::pair<std::string, std::string>> CurrentPairing();

// The measured bytes of a signed 64-bit Mach-O core: the code signature cut off and the fields
// that depend on it zeroed, so that the measurement does not depend on the signature.
Result<std::string> storeMachOContent(std::string_view file);

}  // namespace kyv::todo::pro::corehost
