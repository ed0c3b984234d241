// Writes the pairing manifest of a built core: its size and SHA-256, the product binding of the
// pack it carries, its methods, the commit being built and the platform target. Run by the build
// after linking the core.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "common/crypto.h"
#include "common/protocol.h"
#include "core/app-server/pack.h"
#include "kyv_build_commit.h"

namespace {

namespace app = kyv::core::app_server;

// Gives the process's exit status: 2 for a wrong argument count, 1 when reading, building the pack
// or writing fails, 0 once the manifest stands under its final name. Failures before the rename
// leave an existing manifest as it was.
int Run(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: core_manifest_gen <core-executable> <manifest-path>\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "read core binary: " << argv[1] << "\n";
        return 1;
    }
    kyv::Sha256Hasher hasher;
    std::int64_t bytes = 0;
    char buf[1 << 16];
    // The last, short read sets the stream's fail state yet still delivers bytes, so gcount() has
    // to be asked too or the tail would be missing from both digest and size. A file of 70000
    // bytes gives 65536, then 4464, then 0, which ends the loop.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        hasher.Update(std::string_view(buf, static_cast<std::size_t>(in.gcount())));
        bytes += in.gcount();
    }
    auto digest = hasher.Final();
    auto pack = app::BuiltinPack(app::PackProfile::kTodo);
    if (!pack) {
        std::cerr << "build product pack: " << pack.error().message << "\n";
        return 1;
    }
    using kyv::Json;
    Json binary = Json::object();
    binary["name"] = std::string(kyv::protocol::kCoreBinaryName);
    binary["bytes"] = bytes;
    binary["sha256"] = kyv::HexEncode(digest);
    Json packj = Json::object();
    packj["pack_id"] = pack->manifest.pack_id;
    packj["version"] = pack->manifest.version;
    packj["content_sha256"] = pack->manifest.content_sha256;
    Json binding = Json::object();
    binding["contract"] = std::string(kyv::protocol::kCoreContract);
    binding["profile"] = std::string(app::PackProfileName(pack->manifest.profile));
    binding["pack"] = std::move(packj);
    binding["core_contract"] = pack->manifest.core_contract;
    binding["tool_contract"] = pack->manifest.tool_contract;
    Json methods = Json::array();
    for (auto m : kyv::protocol::kMethods) methods.push_back(std::string(m));
    Json manifest = Json::object();
    manifest["target"] = std::string(kyv::protocol::kCoreTarget);
    manifest["core_commit"] = std::string(KYV_COMMIT);
    manifest["binary"] = std::move(binary);
    manifest["binding"] = std::move(binding);
    manifest["methods"] = std::move(methods);

    std::filesystem::path out(argv[2]);
    std::string tmp_name = out.filename().string();
    // For an output `core.json` the text goes to `.core.json.tmp` in the same directory, which
    // keeps the rename within one directory and lets readers find either the old manifest or the
    // whole new one.
    tmp_name.insert(0, 1, '.');
    tmp_name.append(".tmp");
    std::filesystem::path tmp = out.parent_path() / tmp_name;
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << kyv::json::Write(manifest, {.indent = 2}) << "\n";
        // Flushing here brings a write error to light; the destructor, which closes the file at
        // the end of this block and so before the rename, could not report it.
        if (!f.flush()) {
            std::cerr << "write " << tmp << "\n";
            return 1;
        }
    }
    std::error_code ec;
    std::filesystem::rename(tmp, out, ec);
    if (ec) {
        std::cerr << "rename " << tmp << ": " << ec.message() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
