/*
 * Tests the pairing from manifest text to measured executable, using the manifest compiled into
 * the program and the core that was built with it. Refusals are checked by their exact error text
 * in most cases, so a reworded message in the code under test breaks them. Altered manifests and
 * executables are written to a temporary folder that lasts as long as its test. Mach-O files are
 * assembled in memory, so their measurement can be tested on another platform.
 */
#include "todo/pro/corehost/pairing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/uuid.h"
#include "platform/process/process.h"
#include "core/testing/core_process.h"
#include "todo/pro/corehost/compiled.h"
#include "todo/pro/corehost/testing/scripted_core.h"

namespace kyv::todo::pro::corehost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder with a random suffix, so that tests running at the same time do not share files. It is
// removed with all its contents at the end of the scope.
class TempDir {
public:
    TempDir() : path_(fs::temp_directory_path() / ("kyv-pairing-" + uuid::NewRandom().substr(0, 8))) {
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string Write(const std::string& name, std::string_view bytes) const {
        std::string p = (path_ / name).string();
        // The temporary stream is closed at the end of this statement, so the bytes are written
        // before the path is returned. An existing file of that name is replaced, which the
        // manifest loop relies on.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string Compiled() { return std::string(CompiledManifest()); }

// Runs a command and returns its output. A failure is recorded but does not stop the test; the
// caller's own comparison then fails too if the output is empty.
std::string Output(std::vector<std::string> argv) {
    platform::process::Options o;
    o.argv = std::move(argv);
    auto r = platform::process::Run(o, "", 20s);
    EXPECT_TRUE(r && r->status == 0);
    return r ? r->out : "";
}

TEST(Pairing, BuiltManifestPinsTheBuiltCore) {
    auto pinned = DecodeManifest(Compiled());
    ASSERT_TRUE(pinned) << pinned.error().message;
    std::string core = testing::CorePath();
    // The size and digest come from separate command-line tools, so a fault in the program's own
    // measuring cannot hide itself. stat ends its line with a line feed, hence the one added here,
    // and sha256sum prints the 64 digest digits first.
    EXPECT_EQ(std::to_string(pinned->binary.bytes) + "\n", Output({"stat", "-c", "%s", core}));
    EXPECT_EQ(pinned->binary.sha256, Output({"sha256sum", core}).substr(0, 64));
    EXPECT_EQ(pinned->target, "x86_64-unknown-linux-gnu");
    EXPECT_EQ(pinned->binary.name, "kyv-core-todo");
    EXPECT_FALSE(pinned->binary.format);
    EXPECT_FALSE(pinned->extra);
    // The file shipped beside the core is the same manifest.
    EXPECT_TRUE(testing::BuiltPairing().LoadPinned(std::getenv("KYV_CORE_MANIFEST")));
}

TEST(Pairing, ManifestsAreReadStrictly) {
    Json m = *json::Parse(Compiled());
    std::string compact = json::Write(m);
    // Each change is applied to a fresh copy of the compiled manifest, so a case differs from it
    // in that one respect and the cases do not affect each other.
    auto with = [&](auto change) {
        Json c = m;
        change(c);
        return json::Write(c);
    };
    const std::string mismatch = "core manifest does not match the compiled product pairing/platform";
    struct Case {
        std::string name, text, error;
    };
    // An empty error means the manifest is accepted. Cases that break the form fail while decoding
    // with a parse or trailing-data error; those that are well formed but different get as far as
    // the comparison and give the mismatch text.
    const std::vector<Case> cases = {
        {"same members, other order and spacing",
         "\n{ \"methods\" : " + json::Write(m["methods"]) + ", \"binding\": " + json::Write(m["binding"]) +
             ",\"binary\":" + json::Write(m["binary"]) + ",\t\"core_commit\":" + json::Write(m["core_commit"]) +
             ", \"target\": \"x86_64-unknown-linux-gnu\" }\n",
         ""},
        {"one extra member", with([](Json& c) { c["note"] = "x"; }), "parse core manifest: json: unknown field \"note\""},
        {"an extra member inside", with([](Json& c) { c["binary"]["mode"] = 1; }),
         "parse core manifest: json: unknown field \"mode\""},
        {"written twice", compact + compact, "manifest contains trailing data"},
        {"stray text after it", compact + " x", "manifest contains trailing data"},
        {"another platform", with([](Json& c) { c["target"] = "aarch64-apple-darwin"; }), mismatch},
        {"another size", with([](Json& c) { c["binary"]["bytes"] = c["binary"]["bytes"].get<int64_t>() + 1; }), mismatch},
        {"methods in another order",
         with([](Json& c) { std::swap(c["methods"][0], c["methods"][1]); }), mismatch},
        {"an extra of null", with([](Json& c) { c["extra"] = nullptr; }), mismatch},
        {"a size that is text", with([](Json& c) { c["binary"]["bytes"] = "1"; }),
         "parse core manifest: member \"bytes\": expected an integer"},
        {"an array", "[]", "parse core manifest: manifest: expected an object"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        auto r = Pairing(Compiled()).LoadPinned(dir.Write("core-manifest.json", c.text));
        EXPECT_EQ(r ? "" : r.error().message, c.error) << c.name;
    }
    // Only the prefix is compared, as the rest of the message is the JSON reader's own wording.
    auto not_json = Pairing(Compiled()).LoadPinned(dir.Write("core-manifest.json", "{\"target\":"));
    ASSERT_FALSE(not_json);
    EXPECT_TRUE(not_json.error().message.starts_with("parse core manifest: ")) << not_json.error().message;
    // A build for another platform refuses its own manifest.
    EXPECT_EQ(Pairing(Compiled(), "aarch64-unknown-linux-gnu").LoadPinned("").error().message, mismatch);
    EXPECT_EQ(Pairing(Compiled()).LoadPinned(dir.path().string()).error().message,
              "read core manifest: open " + dir.path().string() + ": Is a directory");
}

TEST(Pairing, ExecutableMeasuredAsPinned) {
    auto pinned = *DecodeManifest(Compiled());
    std::string core = testing::CorePath();
    std::string bytes = kyv::core::testing::ReadFile(core.c_str());
    TempDir dir;
    std::string flipped = bytes;
    // Changing a bit leaves the size as pinned, so this file passes the size check and is refused
    // by its digest.
    flipped[flipped.size() / 2] ^= 1;
    std::string size = std::to_string(bytes.size());
    struct Case {
        std::string name, path, error;
    };
    // A folder can be opened for reading, so its error says "read", whereas a path that does not
    // exist already fails at "open". The longer and shorter files are refused by size, before a
    // digest is computed.
    const std::vector<Case> cases = {
        {"the built core", core, ""},
        {"a copy elsewhere", dir.Write("copy", bytes), ""},
        {"one byte longer", dir.Write("longer", bytes + "x"),
         "core binary size " + std::to_string(bytes.size() + 1) + " does not match pinned " + size},
        {"one byte shorter", dir.Write("shorter", bytes.substr(1)),
         "core binary size " + std::to_string(bytes.size() - 1) + " does not match pinned " + size},
        {"one bit changed", dir.Write("flipped", flipped),
         "core binary digest does not match the pinned pairing; refusing to launch"},
        {"a folder", dir.path().string(), "read core binary: read " + dir.path().string() + ": Is a directory"},
        {"nothing there", (dir.path() / "none").string(),
         "read core binary: open " + (dir.path() / "none").string() + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        auto r = pinned.VerifyBinary(c.path);
        EXPECT_EQ(r ? "" : r.error().message, c.error) << c.name;
    }
    auto macho = pinned;
    // Any format other than the one known name is refused, even for the very core that passed
    // above without a format.
    macho.binary.format = "elf";
    EXPECT_EQ(macho.VerifyBinary(core).error().message, "unknown core binary measurement format");
}

TEST(Pairing, SizeIsCheckedBeforeAnyByteIsRead) {
    auto pinned = *DecodeManifest(Compiled());
    TempDir dir;
    // One byte more than pinned, so the size check must fail whatever the content is.
    std::string path = dir.Write("longer", std::string(static_cast<std::size_t>(pinned.binary.bytes) + 1, 'x'));
    // Opened here rather than through VerifyBinary, which would close its descriptor on failure
    // and leave no offset to look at.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto s = pinned.VerifyOpenBinary(fd);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message.starts_with("core binary size ")) << s.error().message;
    // Reading would have moved the offset, so 0 shows that the size alone led to the refusal.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0) << "bytes were read for a digest";
    ::close(fd);
}

// A 64-bit Mach-O executable with a __TEXT segment, the link-edit segment and a code signature.
struct MachO {
    // Written to the header as it stands, while Build lays out three commands regardless; a test
    // can therefore declare a wrong count.
    uint32_t ncmds = 3;
    std::string text_name = "__TEXT";
    std::string linkedit_name = "__LINKEDIT";
    // A larger value also moves the code, the link-edit data and the signature back, so that the
    // rest of the file stays consistent and only the command size is wrong.
    uint32_t signature_cmd_size = 16;
    // Bytes by which the link-edit segment's memory size exceeds its file size.
    uint64_t vm_extra = 100;
    std::string magic = std::string("\xfa\xde\x0c\xc0", 4);
    uint32_t filetype = 2;

    // Lowest byte first, matching how the code under test reads: 304 is stored as 30 01 00 00.
    static void Put32(std::string& b, std::size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) b[at + static_cast<std::size_t>(k)] = static_cast<char>(v >> (8 * k));
    }
    static void Put64(std::string& b, std::size_t at, uint64_t v) {
        Put32(b, at, static_cast<uint32_t>(v));
        Put32(b, at + 4, static_cast<uint32_t>(v >> 32));
    }
    static void Segment(std::string& b, std::size_t at, const std::string& name, uint64_t vmsize, uint64_t fileoff,
                        uint64_t filesize) {
        Put32(b, at, 25);
        Put32(b, at + 4, 72);
        // Shorter names are padded with the zeros already in the buffer. The name must not exceed
        // 16 bytes, or it would run into the fields that follow.
        b.replace(at + 8, name.size(), name);
        Put64(b, at + 32, vmsize);
        Put64(b, at + 40, fileoff);
        Put64(b, at + 48, filesize);
    }
    // Layout: header, commands (72 + 72 + 16), 64 bytes of code, the link-edit data (32 bytes
    // before the signature) and a 16-byte signature.
    std::string Build() const {
        // By default the commands take 160 bytes and end at 192, the link-edit data starts at 256,
        // the signature at 288, and the file is 304 bytes long. The link-edit file size is then 48
        // and its memory size 148.
        const std::size_t cmds = 72 + 72 + signature_cmd_size, end_cmds = 32 + cmds;
        const std::size_t linkedit = end_cmds + 64, signature = linkedit + 32, total = signature + 16;
        std::string b(total, '\0');
        Put32(b, 0, 0xfeedfacf);
        Put32(b, 12, filetype);
        Put32(b, 16, ncmds);
        Put32(b, 20, static_cast<uint32_t>(cmds));
        Segment(b, 32, text_name, 64, end_cmds, 64);
        // The second segment command sits at 32 + 72 = 104 and the signature command at 104 + 72 =
        // 176; the expected offsets in the test below depend on these positions.
        Segment(b, 104, linkedit_name, total - linkedit + vm_extra, linkedit, total - linkedit);
        Put32(b, 176, 29);
        Put32(b, 180, signature_cmd_size);
        Put32(b, 184, static_cast<uint32_t>(signature));
        Put32(b, 188, 16);
        b.replace(signature, magic.size(), magic);
        // Gives the code part non-zero bytes, so that clearing or losing any of them would show in
        // the comparison.
        for (std::size_t i = end_cmds; i < linkedit; ++i) b[i] = static_cast<char>(i);
        return b;
    }
};

TEST(Pairing, SignedMachOIsMeasuredWithoutItsSignature) {
    std::string file = MachO{}.Build();
    auto measured = storeMachOContent(file);
    ASSERT_TRUE(measured) << measured.error().message;
    // Built by hand from the layout: the 16 signature bytes are cut off, then the fields at 136,
    // 152 and 188 are cleared.
    std::string want = file.substr(0, file.size() - 16);
    for (std::size_t at : {104 + 32, 104 + 48}) std::fill_n(want.begin() + static_cast<long>(at), 8, '\0');
    std::fill_n(want.begin() + 188, 4, '\0');
    EXPECT_EQ(*measured, want);
    // Another signature measures the same.
    std::string resigned = file;
    // The last byte belongs to the signature, which is cut off before measuring.
    resigned[resigned.size() - 1] = 'z';
    EXPECT_EQ(storeMachOContent(resigned).value_or(""), *measured);

    // Each entry changes one field of a file that is otherwise accepted. A memory size 16384 over
    // is the first value refused, as the difference must stay below that.
    const std::vector<std::pair<std::string, MachO>> bad = {
        {"not an executable", MachO{.filetype = 6}},
        {"no link-edit segment", MachO{.linkedit_name = "__DATA"}},
        {"two link-edit segments", MachO{.text_name = "__LINKEDIT"}},
        {"a signature command of 24 bytes", MachO{.signature_cmd_size = 24}},
        {"fewer commands than the area holds", MachO{.ncmds = 2}},
        {"a memory size 16 KiB over", MachO{.vm_extra = 16384}},
        {"another signature magic", MachO{.magic = "\xfa\xde\x0c\x01"}},
    };
    for (const auto& [name, m] : bad) {
        auto r = storeMachOContent(m.Build());
        EXPECT_EQ(r ? "" : r.error().message, "invalid signed Mach-O core binary") << name;
    }
    // One byte less than the 32-byte header.
    EXPECT_FALSE(storeMachOContent(file.substr(0, 31)));
    EXPECT_FALSE(storeMachOContent(file + "x")) << "the signature must reach the end of the file";
}

TEST(Pairing, PathsBesideTheExecutable) {
    struct Case {
        std::string exe, override_path, core, manifest;
    };
    // The paths need not exist, because PairingPaths works on the text of the path alone. The last
    // case has a MacOS folder that is not inside Contents, so it is treated like any ordinary
    // folder.
    const std::vector<Case> cases = {
        {"/opt/kyv/kyv-todo", "", "/opt/kyv/core/kyv-core-todo", "/opt/kyv/core/core-manifest.json"},
        {"/opt/kyv/kyv-todo", "/tmp/other-core", "/tmp/other-core", ""},
        {"/Apps/K.app/Contents/MacOS/kyv-todo", "", "/Apps/K.app/Contents/Resources/core/kyv-core-todo",
         "/Apps/K.app/Contents/Resources/core/core-manifest.json"},
        {"/x/MacOS/kyv-todo", "", "/x/MacOS/core/kyv-core-todo", "/x/MacOS/core/core-manifest.json"},
    };
    for (const auto& c : cases) {
        auto [core, manifest] = PairingPaths(c.exe, c.override_path);
        EXPECT_EQ(core, c.core) << c.exe;
        EXPECT_EQ(manifest, c.manifest) << c.exe;
    }
    EXPECT_EQ(PlatformTarget("windows", "amd64"), "x86_64-pc-windows-gnu");
    // A platform that is not in the table gives an empty target, not an error.
    EXPECT_EQ(PlatformTarget("linux", "riscv64"), "");
}

TEST(Pairing, InitializeParamsCarryTheBinding) {
    // The text comparison also fixes the order of the members. The pack digest is taken from the
    // manifest, while the pack's id and version are spelled out, so a change to either in the
    // manifest needs a change here.
    auto pinned = *DecodeManifest(Compiled());
    EXPECT_EQ(json::Write(pinned.ExpectedInitializeParams()),
              R"({"product_core":{"contract":"product-stdio/v2","profile":"todo","pack":{"profile":"todo","pack_id":"kyv.todo.bootstrap","version":"6","content_sha256":")" +
                  pinned.binding.pack.content_sha256 +
                  R"(","core_contract":"product-stdio/v2","tool_contract":"product-host-tools/v2"}}})");
}

}  // namespace
}  // namespace kyv::todo::pro::corehost
