#include "todo/entry/entry.h"

#include <cerrno>
#include <cstring>

#include <malloc.h>

#include "todo/app/app.h"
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

Status verifyPackage(std::FILE*) {
    return fail("package verification is not available in this build: the assistant core host is missing");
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
    if (auto s = app::Run(Extensions(), web, args); !s) {
        // A recorded crash is in the crash log already; it still must not end as success.
        if (!s.error().is(app::kCrashed)) Fatal(s.error().message);
        return 1;
    }
    return 0;
}

}  // namespace kyv::todo::entry
