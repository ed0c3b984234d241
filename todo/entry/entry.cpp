#include "todo/entry/entry.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <malloc.h>

#include "common/context.h"
#include "common/json.h"
#include "platform/paths/paths.h"
#include "todo/app/app.h"
#include "todo/pro/corehost/compiled.h"
#include "todo/pro/corehost/host.h"
#include "todo/pro/pro.h"
#include "todo/pro/update/version.h"
#include "todo/utils/logger.h"

namespace kyv::todo::entry {

Switch ParseSwitch(const std::vector<std::string>& args) {
    if (args.size() != 1) return Switch::None;
    if (args[0] == "--verify-package") return Switch::VerifyPackage;
    if (args[0] == "--build-info") return Switch::BuildInfo;
    return Switch::None;
}

namespace {

Status WriteLine(std::FILE* out, const std::string& line) {
    std::string text = line + "\n";
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0)
        return fail(std::string("write /dev/stdout: ") + std::strerror(errno ? errno : EIO));
    return ok();
}

}  // namespace

std::vector<app::ExtensionFactory> Extensions() { return {todo::pro::New}; }

Status printBuildInfo(std::FILE* out, const release::BuildIdentity& id) {
    auto line = release::BuildInfoJson(id);
    KYV_TRY(line);
    return WriteLine(out, *line);
}

Status verifyPackage(std::FILE* out) {
    auto exe = platform::paths::ExecutablePath();
    KYV_TRY(exe);
    // The core shipped beside this executable; KYV_CORE_TODO_BIN does not apply here.
    auto [core, manifest] = pro::corehost::PairingPaths(*exe, "");
    Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(15));
    // A connection that reaches nothing: no request is ever sent with it.
    pro::corehost::TransportConfig connection;
    connection.Kind = std::string(pro::corehost::kKindByok);
    connection.Origin = "http://127.0.0.1:1";
    connection.APIKey = "verify-package-placeholder-keys";
    pro::corehost::Launcher launcher{pro::corehost::Pairing(std::string(pro::corehost::CompiledManifest()))};
    auto host = launcher.Start(ctx, nullptr, core, manifest, std::move(connection));
    KYV_TRY(host);
    Json line{{"format", "kyv-todo-package-verification/v1"},
              {"passed", true},
              {"platform", std::string(release::kPlatform)},
              {"product", "todo"}};
    auto written = WriteLine(out, json::WriteSortedHtmlSafe(line));
    (*host)->Close();
    return written;
}

Status CheckIdentity(const release::BuildIdentity& id) {
    if (id.version == "dev" && id.channel == "dev") return ok();
    if (!pro::update::versionInChannel(id.version, id.channel))
        return fail("invalid build channel/version identity: invalid_metadata");
    return ok();
}

void Fatal(std::string_view message) {
    std::string line = utils::FormatNoticeLine(SystemClock::instance().Now(), message);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

int Main(const std::vector<std::string>& args, std::span<const embed::File> web) {
    const auto& id = release::Build();
    switch (ParseSwitch(args)) {
        case Switch::VerifyPackage:
            if (auto s = verifyPackage(stdout); !s) {
                Fatal(s.error().message);
                return 1;
            }
            return 0;
        case Switch::BuildInfo:
            if (auto s = printBuildInfo(stdout, id); !s) {
                Fatal(s.error().message);
                return 1;
            }
            return 0;
        case Switch::None:
            break;
    }
    if (auto s = CheckIdentity(id); !s) {
        Fatal(s.error().message);
        return 1;
    }
    // Blocks of 256 KiB or more (page answers, file reads, previews, uploads) are mapped on their
    // own, whichever thread's arena asks, and unmapped when freed: a burst of large calls on the
    // bridge's call threads leaves nothing behind in their arenas. A fixed threshold also keeps the
    // allocator from raising it after the first large block.
    mallopt(M_MMAP_THRESHOLD, 256 << 10);
    mallopt(M_TRIM_THRESHOLD, 1 << 20);
    if (auto s = app::Run(Extensions(), web, args, pro::MigrateSchema); !s) {
        // A recorded crash is in the crash log already; it still must not end as success.
        if (!s.error().is(app::kCrashed)) Fatal(s.error().message);
        return 1;
    }
    return 0;
}

}  // namespace kyv::todo::entry
