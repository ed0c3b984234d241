/*
 * Decides which core executable may be started and measures it. PairingPaths yields a core path
 * and a manifest path, Pairing::LoadPinned decodes the manifest and compares it with the compiled
 * one, and the resulting Pinned measures the executable and hands it back still open. The manifest
 * has to be loaded first, because the expected size, digest and format come from it.
 * ExpectedInitializeParams builds the handshake value from the same Pinned. Decoding and measuring
 * both stop at the first error and pass it to the caller.
 */
#include "todo/pro/corehost/pairing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/protocol.h"
#include "platform/paths/paths.h"
#include "todo/pro/corehost/json_read.h"

namespace kyv::todo::pro::corehost {
namespace {

namespace fs = std::filesystem;

// The name list makes decoding strict: a new member of PinnedPack must be added here as well, or a
// manifest that carries it is refused as having an unknown field.
Result<PinnedPack> ReadPack(const Json& j) {
    KYV_TRY(RequireObject(j, "pack", {"pack_id", "version", "content_sha256"}));
    PinnedPack p;
    KYV_TRY(kRead.Member(j, "pack_id", p.pack_id));
    KYV_TRY(kRead.Member(j, "version", p.version));
    KYV_TRY(kRead.Member(j, "content_sha256", p.content_sha256));
    return p;
}

Result<PinnedBinding> ReadBinding(const Json& j) {
    KYV_TRY(RequireObject(j, "binding", {"contract", "profile", "pack", "core_contract", "tool_contract"}));
    PinnedBinding b;
    KYV_TRY(kRead.Member(j, "contract", b.contract));
    KYV_TRY(kRead.Member(j, "profile", b.profile));
    // An absent or null pack leaves the default PinnedPack with empty strings. That is no decoding
    // error; LoadPinned's comparison is what exposes a difference from the compiled manifest.
    if (const Json* v = json::Member(j, "pack"); v && !v->is_null()) {
        auto pack = ReadPack(*v);
        KYV_TRY(pack);
        b.pack = std::move(*pack);
    }
    KYV_TRY(kRead.Member(j, "core_contract", b.core_contract));
    KYV_TRY(kRead.Member(j, "tool_contract", b.tool_contract));
    return b;
}

Result<PinnedBinary> ReadBinary(const Json& j) {
    KYV_TRY(RequireObject(j, "binary", {"name", "bytes", "sha256", "format"}));
    PinnedBinary b;
    KYV_TRY(kRead.Member(j, "name", b.name));
    KYV_TRY(kRead.Member(j, "bytes", b.bytes));
    KYV_TRY(kRead.Member(j, "sha256", b.sha256));
    // Absence leaves format unset, which selects measuring the whole file. Unlike a null pack, a
    // null format is an error, since it is not a string.
    if (const Json* v = json::Member(j, "format")) {
        if (!v->is_string()) return fail(TypeText("format", "string"));
        b.format = v->get<std::string>();
    }
    return b;
}

Result<Pinned> ReadPinned(const Json& j) {
    KYV_TRY(RequireObject(j, "manifest", {"target", "core_commit", "binary", "binding", "methods", "extra"}));
    Pinned p;
    KYV_TRY(kRead.Member(j, "target", p.target));
    KYV_TRY(kRead.Member(j, "core_commit", p.core_commit));
    if (const Json* v = json::Member(j, "binary"); v && !v->is_null()) {
        auto b = ReadBinary(*v);
        KYV_TRY(b);
        p.binary = std::move(*b);
    }
    if (const Json* v = json::Member(j, "binding"); v && !v->is_null()) {
        auto b = ReadBinding(*v);
        KYV_TRY(b);
        p.binding = std::move(*b);
    }
    KYV_TRY(ReadStrings(j, "methods", p.methods));
    // A null extra still sets the optional, so it differs from an absent one when two manifests
    // are compared.
    if (const Json* v = json::Member(j, "extra")) p.extra = *v;
    return p;
}

// Little-endian: the loop starts at the highest byte, so the bytes cf fa ed fe give 0xfeedfacf.
// The caller must have checked that four bytes exist at that offset. The cast to unsigned char
// keeps bytes above 0x7f from being sign-extended.
uint32_t U32(std::string_view b, std::size_t at) {
    uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(k)]);
    return v;
}

uint64_t U64(std::string_view b, std::size_t at) {
    // The low word comes first: 01 00 00 00 02 00 00 00 gives 0x200000001. The high word is
    // widened before the shift because a 32-bit value cannot be shifted by 32.
    return uint64_t{U32(b, at)} | (uint64_t{U32(b, at + 4)} << 32);
}

}  // namespace

VerifiedCore::~VerifiedCore() {
    // A moved-from object holds -1 and closes nothing, so the descriptor is closed once, by its
    // last owner.
    if (fd_ >= 0) ::close(fd_);
}

Result<Pinned> DecodeManifest(std::string_view text) {
    // One value, then nothing but white space: find where the first value ends, read it strictly,
    // and only then look at what follows.
    std::size_t start = json::SkipWhitespace(text, 0);
    // For text of nothing but white space, start equals the size; end then stays at start and the
    // strict read is given no value.
    std::size_t end = start < text.size() ? json::SkipValue(text, start) : start;
    auto value = json::Read(text.substr(0, end));
    if (!value) return fail("parse core manifest: " + value.error().message());
    auto pinned = ReadPinned(*value);
    if (!pinned) return fail_wrap("parse core manifest", pinned.error());
    // Checked last, so a faulty first value is reported as a parse error even when more text
    // follows it.
    if (json::SkipWhitespace(text, end) != text.size()) return fail("manifest contains trailing data");
    return pinned;
}

std::string_view PlatformTarget(std::string_view os, std::string_view arch) {
    static constexpr std::array<std::array<std::string_view, 3>, 5> kTable = {{
        {"darwin", "arm64", "aarch64-apple-darwin"},
        {"darwin", "amd64", "x86_64-apple-darwin"},
        {"windows", "amd64", "x86_64-pc-windows-gnu"},
        {"linux", "amd64", "x86_64-unknown-linux-gnu"},
        {"linux", "arm64", "aarch64-unknown-linux-gnu"},
    }};
    for (const auto& row : kTable)
        if (row[0] == os && row[1] == arch) return row[2];
    return {};
}

// A build for any other platform gets an empty target, which LoadPinned refuses.
std::string_view RunningTarget() {
#if defined(__linux__) && defined(__x86_64__)
    return PlatformTarget("linux", "amd64");
#elif defined(__linux__) && defined(__aarch64__)
    return PlatformTarget("linux", "arm64");
#else
    return {};
#endif
}

Result<Pinned> Pairing::LoadPinned(const std::string& manifest_path) const {
    std::string text;
    if (manifest_path.empty()) {
        text = compiled_;
    } else {
        std::ifstream in(manifest_path, std::ios::binary);
        std::error_code ec;
        // Opening a directory as a stream can succeed, so directories are tested for explicitly
        // and reported as EISDIR.
        if (!in || fs::is_directory(manifest_path, ec)) {
            int e = fs::is_directory(manifest_path, ec) ? EISDIR : errno;
            return fail(fmt::format("read core manifest: open {}: {}", manifest_path, std::strerror(e)));
        }
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    auto pinned = DecodeManifest(text);
    KYV_TRY(pinned);
    // The comparison is between decoded values, not text: spacing and member order do not matter,
    // but the order of methods does. With an empty path the same text is decoded twice, and what
    // remains to be decided is the target check.
    auto compiled = DecodeManifest(compiled_);
    KYV_TRY(compiled);
    if (!(*pinned == *compiled) || target_.empty() || pinned->target != target_)
        return fail("core manifest does not match the compiled product pairing/platform");
    return pinned;
}

Result<VerifiedCore> Pinned::VerifyBinary(const std::string& core_path) const {
    // Non-blocking, so that a path naming a FIFO cannot hang the open.
    int fd = ::open(core_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(fmt::format("read core binary: open {}: {}", core_path, std::strerror(errno)));
    // Takes ownership directly after the open, so each later return closes the descriptor.
    VerifiedCore core(fd, core_path);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(fmt::format("read core binary: stat {}: {}", core_path, std::strerror(errno)));
    // The type is checked on the open descriptor, not on the path, so it belongs to the file that
    // will be read. Only then is O_NONBLOCK cleared.
    if (!S_ISREG(st.st_mode)) {
        const char* why = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
        return fail(fmt::format("read core binary: read {}: {}", core_path, why));
    }
    (void)::fcntl(fd, F_SETFL, 0);
    KYV_TRY(VerifyOpenBinary(fd));
    return core;
}

Status Pinned::VerifyOpenBinary(int fd) const {
    auto read_error = [] { return fail(fmt::format("read core binary: {}", std::strerror(errno))); };
    std::string measured_digest;
    if (binary.format) {
        // An unknown format is refused rather than measured as a whole file, which would compare
        // numbers obtained in different ways.
        if (*binary.format != kMachOFormat) return fail("unknown core binary measurement format");
        std::string file;
        char buf[1 << 16];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return read_error();
            if (n == 0) break;
            file.append(buf, static_cast<std::size_t>(n));
        }
        auto measured = storeMachOContent(file);
        KYV_TRY(measured);
        // In this format the pinned size is that of the stripped content, not of the file on disk.
        if (static_cast<int64_t>(measured->size()) != binary.bytes)
            return fail(fmt::format("core binary size {} does not match pinned {}", measured->size(), binary.bytes));
        measured_digest = Sha256Hex(*measured);
    } else {
        struct stat st{};
        if (::fstat(fd, &st) != 0) return read_error();
        // Counts from the current offset, as the reads below do: a file of 1000 bytes at offset
        // 100 measures 900. A wrong size is thus refused without reading anything.
        int64_t size = static_cast<int64_t>(st.st_size) - static_cast<int64_t>(::lseek(fd, 0, SEEK_CUR));
        if (size != binary.bytes) return fail(fmt::format("core binary size {} does not match pinned {}", size, binary.bytes));
        Sha256Hasher hasher;
        std::vector<char> buf(1 << 20);
        int64_t seen = 0;
        for (;;) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return read_error();
            if (n == 0) break;
            hasher.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
            seen += n;
        }
        // The file changed length while it was read.
        if (seen != binary.bytes) return fail(fmt::format("core binary size {} does not match pinned {}", seen, binary.bytes));
        measured_digest = HexEncode(hasher.Final());
    }
    if (measured_digest != binary.sha256)
        return fail("core binary digest does not match the pinned pairing; refusing to launch");
    return ok();
}

// Json members are written in the order they are set here, and a test compares the resulting text,
// so reordering the assignments changes it.
Json Pinned::ExpectedInitializeParams() const {
    Json pack = Json::object();
    pack["profile"] = binding.profile;
    pack["pack_id"] = binding.pack.pack_id;
    pack["version"] = binding.pack.version;
    pack["content_sha256"] = binding.pack.content_sha256;
    pack["core_contract"] = binding.core_contract;
    pack["tool_contract"] = binding.tool_contract;
    Json b = Json::object();
    b["contract"] = binding.contract;
    b["profile"] = binding.profile;
    b["pack"] = std::move(pack);
    Json p = Json::object();
    p["product_core"] = std::move(b);
    return p;
}

std::pair<std::string, std::string> PairingPaths(const std::string& executable, const std::string& override_path) {
    if (!override_path.empty()) return {override_path, ""};
    fs::path dir = fs::path(executable).parent_path();
    fs::path core_dir = dir / kCoreFolder;
    // Both folder names must match: /x/MacOS without a Contents parent keeps the core folder
    // beside the executable.
    if (dir.filename() == "MacOS" && dir.parent_path().filename() == "Contents")
        core_dir = dir.parent_path() / "Resources" / kCoreFolder;
    return {(core_dir / protocol::kCoreBinaryName).string(), (core_dir / kManifestName).string()};
}

Result<std::pair<std::string, std::string>> CurrentPairing() {
    auto exe = platform::paths::ExecutablePath();
    KYV_TRY(exe);
    // An override set to an empty string counts as unset, because PairingPaths tests for
    // emptiness.
    const char* override_path = std::getenv(std::string(kCoreOverrideEnv).c_str());
    return PairingPaths(*exe, override_path ? override_path : "");
}

// Walks the load commands to find one link-edit segment and one signature command, checks that the
// signature is the tail of the file, then returns what precedes it with three size fields zeroed.
// Any deviation gives the same error.
Result<std::string> storeMachOContent(std::string_view f) {
    auto invalid = [] { return fail("invalid signed Mach-O core binary"); };
    constexpr std::size_t kHeader = 32;
    // The length test must come first, since U32 does not check bounds.
    if (f.size() < kHeader || U32(f, 0) != 0xfeedfacf || U32(f, 12) != 2) return invalid();
    const uint64_t ncmds = U32(f, 16);
    // Summed in 64 bits, so a huge command size cannot wrap round and pass the next check.
    const uint64_t cmds_end = kHeader + uint64_t{U32(f, 20)};
    if (cmds_end > f.size()) return invalid();
    std::optional<std::size_t> linkedit, signature;
    uint64_t off = kHeader;
    for (uint64_t i = 0; i < ncmds; ++i) {
        if (off + 8 > cmds_end) return invalid();
        uint32_t cmd = U32(f, off), size = U32(f, off + 4);
        // A size of at least 8 guarantees that the walk advances, and the last test keeps each
        // command inside the command area.
        if (size < 8 || size % 8 != 0 || off + size > cmds_end) return invalid();
        // All 16 name bytes are compared, zero padding included, so a longer name that merely
        // begins alike does not match. The 72-byte minimum makes the fields read later at offsets
        // 32 to 55 part of this command.
        if (cmd == 25 && f.substr(off + 8, 16) == std::string_view("__LINKEDIT\0\0\0\0\0\0", 16)) {
            if (linkedit || size < 72) return invalid();
            linkedit = off;
        } else if (cmd == 29) {
            if (signature || size != 16) return invalid();
            signature = off;
        }
        off += size;
    }
    // The declared number of commands must fill the command area exactly, leaving no unexamined
    // bytes.
    if (off != cmds_end || !linkedit || !signature) return invalid();
    const uint64_t data_off = U32(f, *signature + 8), data_size = U32(f, *signature + 12);
    if (data_off < cmds_end || data_off > f.size() || data_size < 12 || data_off + data_size != f.size()) return invalid();
    const uint64_t vm_size = U64(f, *linkedit + 32), file_off = U64(f, *linkedit + 40), file_size = U64(f, *linkedit + 48);
    // The segment must begin after the commands, no later than the signature, and run to the end
    // of the file.
    if (file_off < cmds_end || file_off > data_off || file_size != f.size() - file_off) return invalid();
    // The first test keeps the unsigned subtraction from wrapping. With a file size of 48, memory
    // sizes from 48 to 16431 pass.
    if (vm_size < file_size || vm_size - file_size >= 16384) return invalid();
    if (f.substr(data_off, 4) != std::string_view("\xfa\xde\x0c\xc0", 4)) return invalid();
    std::string out(f.substr(0, data_off));
    // The segment's memory size, its file size and the signature's size vary with the signature's
    // length. The offsets stay, and as data_off is not below cmds_end, all three fields lie inside
    // the kept part.
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(*linkedit + 32), 8, '\0');
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(*linkedit + 48), 8, '\0');
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(*signature + 12), 4, '\0');
    return out;
}

}  // namespace kyv::todo::pro::corehost
