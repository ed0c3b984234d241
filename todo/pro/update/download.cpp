// The download of the selected package: ranked sources, resumable attempts, verification and the
// hand-over to the user.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/crypto.h"
#include "platform/paths/paths.h"
#include "todo/pro/update/internal.h"
#include "todo/utils/logger.h"

namespace kyv::todo::pro::update {

using namespace detail;
using Steady = std::chrono::steady_clock;

namespace {

// Marks local file errors. downloadFile gives up on this code at once, as another source can't
// cure a local failure.
constexpr std::string_view kFsCode = "fs";
constexpr std::size_t kBufferSize = 65536;
constexpr int kMaxRedirects = 5;

// The errno value comes in as an argument because building the message may change errno. The code
// is overwritten so that callers can test for kFsCode.
Error FsError(std::string_view op, const std::string& path, int err) {
    Error e = platform::paths::PathError(op, path, err);
    e.code = std::string(kFsCode);
    return e;
}

Error Integrity() { return Error(std::string(kIntegrity), std::string(kIntegrity)); }
Error Stalled() { return Error(std::string(kStalled), std::string(kStalled)); }
Error Invalid() { return Error(std::string(kInvalidMetadata), std::string(kInvalidMetadata)); }

// A redirect target resolved against the address that answered it.
std::optional<std::string> ResolveReference(const std::string& base, const std::string& ref) {
    // Setting a second address on a handle that already holds one resolves it against the first:
    // "/files/x" keeps the scheme and host, "x" replaces the last path segment. Unknown schemes
    // are let through here because allowedDownloadURL judges the result in downloadGet.
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<std::string> out;
    char* s = nullptr;
    if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK && s) {
        // The string belongs to curl, so it is copied before curl_free.
        out = s;
        curl_free(s);
    }
    curl_url_cleanup(u);
    return out;
}

bool IsRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "bytes first-last/total" and nothing else.
bool ParseContentRange(std::string_view v, int64_t& first, int64_t& last, int64_t& total) {
    if (!v.starts_with("bytes ")) return false;
    v.remove_prefix(6);
    // Reads one number and the character that must follow it, and moves v past both. The
    // first-digit test is needed because from_chars would accept a minus sign; it also refuses
    // "*". A stop of 0 means no character is expected.
    auto num = [&](int64_t& out, char stop) {
        const char* b = v.data();
        const char* e = v.data() + v.size();
        if (b == e || *b < '0' || *b > '9') return false;
        auto [p, ec] = std::from_chars(b, e, out);
        if (ec != std::errc()) return false;
        v.remove_prefix(static_cast<std::size_t>(p - b));
        if (stop == 0) return true;
        if (v.empty() || v.front() != stop) return false;
        v.remove_prefix(1);
        return true;
    };
    // "bytes 100-199/300" gives 100, 199 and 300. The final empty() refuses trailing text such as
    // " x".
    return num(first, '-') && num(last, '/') && num(total, 0) && v.empty();
}

// Cancels its context when Reset is not called for the idle time.
class IdleTimer {
public:
    // The thread starts in the body, once the deadline and all the members it reads exist.
    IdleTimer(Context ctx, std::chrono::milliseconds idle) : ctx_(std::move(ctx)), idle_(idle) {
        deadline_ = Steady::now() + idle_;
        thread_ = std::thread([this] { Run(); });
    }
    ~IdleTimer() {
        {
            // Setting the flag under the lock means Run either sees it before it waits or is
            // already waiting when the notice comes. The join keeps the members alive until the
            // thread has left.
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void Reset() {
        std::lock_guard lk(mu_);
        // The thread is not woken. With an idle time of 200 ms and a Reset at 150 ms, it wakes at
        // 200, finds the deadline at 350 and waits again.
        deadline_ = Steady::now() + idle_;
    }

private:
    void Run() {
        std::unique_lock lk(mu_);
        while (!stop_) {
            // The time is checked on each pass, so an early or spurious wake-up cancels nothing.
            if (Steady::now() >= deadline_) {
                ctx_.cancel();
                return;
            }
            cv_.wait_until(lk, deadline_);
        }
    }
    Context ctx_;
    std::chrono::milliseconds idle_;
    std::mutex mu_;
    std::condition_variable cv_;
    Steady::time_point deadline_;
    bool stop_ = false;
    std::thread thread_;
};

// Flushes and closes on every way out; Close() gives their errors.
class PartFile {
public:
    PartFile(std::string path) : path_(std::move(path)) {}
    ~PartFile() { (void)Close(); }
    Status Open(int64_t offset) {
        // Offset 0 drops old content; any other offset keeps the bytes before it. O_NOFOLLOW
        // refuses a link in place of the file, and 0600 applies only when the file is created
        // here.
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (offset == 0 ? O_TRUNC : 0);
        fd_ = ::open(path_.c_str(), flags, 0600);
        if (fd_ < 0) return fail(FsError("open", path_, errno));
        if (::lseek(fd_, offset, SEEK_SET) < 0) return fail(FsError("seek", path_, errno));
        return ok();
    }
    Status Write(const char* p, std::size_t n) {
        // One write may take only part of the data, so the rest is sent again from where it
        // stopped. A signal before any byte was written is just retried.
        while (n > 0) {
            ssize_t w = ::write(fd_, p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail(FsError("write", path_, errno));
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return ok();
    }
    Status Close() {
        // A second call does nothing, so transferOnce can close the file to learn its errors and
        // the destructor can still run afterwards.
        if (fd_ < 0) return ok();
        std::string errors;
        // The data is flushed before the caller verifies and renames the file. The descriptor is
        // closed even when the flush fails, and both messages are kept.
        if (::fsync(fd_) != 0) errors = FsError("sync", path_, errno).message;
        if (::close(fd_) != 0) errors += (errors.empty() ? "" : "\n") + FsError("close", path_, errno).message;
        fd_ = -1;
        if (!errors.empty()) return fail(errors, std::string(kFsCode));
        return ok();
    }

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace

// install() reads this message as "hand the file to the user", not as a failure.
Status detail::installPackage(const std::string&, const Package&) { return fail(std::string(kManualInstall)); }

State Service::StartDownload() {
    std::lock_guard lk(mu_);
    if (busy()) return snapshot();
    // The limit covers the whole task: lookup, probes, every attempt and the waits between them.
    // As a child of life_, the context also ends with it.
    Context ctx = Context::WithTimeout(life_, policy_.downloadLimit);
    cancel_ = [ctx] { ctx.cancel(); };
    // Flag and stage are set under the same lock as the busy() test and before the task starts, so
    // the returned snapshot already says "downloading".
    working_ = true;
    state_.Stage = "downloading";
    state_.ReceivedBytes = 0;
    state_.TotalBytes = 0;
    state_.ErrorCode.clear();
    spawn([this, ctx] { download(ctx); });
    return snapshot();
}

State Service::CancelDownload() {
    std::lock_guard lk(mu_);
    // This only cancels the context. The stage changes later, when the task notices and reaches
    // failDownload, so the snapshot may still say "downloading".
    if (cancel_ && (state_.Stage == "downloading" || state_.Stage == "verifying")) cancel_();
    return snapshot();
}

State Service::InstallUpdate() {
    std::lock_guard lk(mu_);
    if (state_.Stage != "ready" || !pack_ || file_.empty()) return snapshot();
    state_.Stage = "installing";
    state_.ErrorCode.clear();
    // Path and package are copied under the lock, so the task does not depend on later changes to
    // the members.
    spawn([this, path = file_, p = *pack_] { install(path, p); });
    return snapshot();
}

void Service::download(Context ctx) {
    // Runs on every return. It is declared before the locks below so that they are released before
    // it takes mu_. The final stage is therefore visible shortly before working_ becomes false,
    // and a start in that gap may be turned away.
    struct Done {
        Service* s;
        Context ctx;
        ~Done() {
            std::lock_guard lk(s->mu_);
            ctx.cancel();
            s->cancel_ = nullptr;
            s->working_ = false;
        }
    } done{this, ctx};

    // A configuration error takes the same path as a failed lookup and ends as a check error. A
    // lookup cut off by cancellation or the time limit is a download failure instead.
    auto found = config_.ConfigError ? Result<Package>(fail(*config_.ConfigError)) : lookupPackage(ctx);
    if (!found) {
        if (ctx.done()) return failDownload(ctx, "download_failed");
        std::lock_guard lk(mu_);
        setCheckError(found.error());
        return;
    }
    const Package p = *found;
    {
        std::lock_guard lk(mu_);
        selectPackage(p);
        // selectPackage decides the stage from the fresh lookup. If it is not "available", for
        // example "current", that stage is the task's result.
        if (state_.Stage != "available") return;
        state_.Stage = "downloading";
        state_.TotalBytes = p.FileSize;
        state_.RetryAttempt = 0;
        state_.Resuming = false;
        state_.DownloadSource = "platform";
    }
    auto dir = cacheDir(p);
    if (!dir) return failDownload(ctx, "download_failed");
    auto u = ParseAbsolute(p.FileURL);
    if (!u) return failDownload(ctx, "invalid_metadata");
    std::string path = platform::paths::Join(*dir, FileName(*u));
    // An intact package from an earlier download is used without any file request.
    if (verifyFile(path, p)) return downloadReady(path);

    std::string part = path + std::string(kPartSuffix);
    if (auto st = downloadFile(ctx, p, part); !st) {
        // Corrupt data takes the whole version folder with it, so the next download starts from
        // nothing. Other failures leave the ".part" file for resuming.
        if (st.error().is(kIntegrity)) {
            std::error_code ec;
            std::filesystem::remove_all(*dir, ec);
            if (ec) utils::Warn("Zido corrupt update cleanup failed", {{"error", ec.message()}});
            return failDownload(ctx, "integrity_failed");
        }
        return failDownload(ctx, "download_failed");
    }
    // A cancellation that arrives during verification is caught here, before the file gets its
    // final name.
    if (ctx.done()) return failDownload(ctx, "download_failed");
    // Both names are in one folder, so the rename is a single step and the final name never shows
    // a half-written file.
    if (::rename(part.c_str(), path.c_str()) != 0) return failDownload(ctx, "download_failed");
    downloadReady(path);
}

void Service::downloadReady(const std::string& path) {
    std::lock_guard lk(mu_);
    file_ = path;
    state_.Stage = "ready";
    // A package found in the cache received no bytes in this run, so the count is set to the full
    // size.
    state_.ReceivedBytes = state_.TotalBytes;
}

void Service::failDownload(const Context& ctx, std::string_view code) {
    std::lock_guard lk(mu_);
    file_.clear();
    state_.Stage = "failed";
    state_.ErrorCode = std::string(code);
    // Only a cancelled context turns into "cancelled". Running into the download limit gives a
    // different message and stays "failed" with its code.
    if (auto e = ctx.err(); e && e->message == kContextCanceled) {
        state_.Stage = "cancelled";
        state_.ErrorCode.clear();
    }
}

Result<std::string> Service::cacheDir(const Package& p) const {
    // The updater's own folders below the given or the user's cache folder, each made when missing
    // and opened without following a link: one planted in place of a folder is refused, never
    // written through.
    std::string dir = config_.CacheDir;
    std::vector<std::string> own;
    if (dir.empty()) {
        auto user = platform::paths::UserCacheDir();
        KYV_TRY(user);
        dir = *user;
        own = {ApplicationKey(config_.Release.Channel), "updates", config_.Environment};
    }
    own.push_back(fmt::format("{}-{}", p.VersionID, p.SHA256));
    KYV_TRY(platform::paths::MkdirAll(dir, 0700));
    // The base folder itself may be reached through a link; the ban on links starts with the
    // folders in own.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(FsError("open", dir, errno));
    for (const std::string& name : own) {
        dir = platform::paths::Join(dir, name);
        // Each folder is made and opened relative to its parent's descriptor, so swapping a
        // parent's path meanwhile can't redirect the step. An existing entry is accepted here and
        // openat then refuses it if it is a link or not a folder.
        if (::mkdirat(fd, name.c_str(), 0700) != 0 && errno != EEXIST) {
            int err = errno;
            ::close(fd);
            return fail(FsError("mkdir", dir, err));
        }
        int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Saved before close, which may overwrite errno.
        int err = errno;
        ::close(fd);
        if (next < 0) return fail(FsError("open", dir, err));
        fd = next;
    }
    ::close(fd);
    return dir;
}

std::vector<std::string> Service::packageSources(const Package& p) const {
    std::vector<std::string> out{p.FileURL};
    auto u = ParseAbsolute(p.FileURL);
    const auto& r = config_.Release;
    // HostPort is compared, so an InstallerHost on a non-default port has to include it. The
    // mirror is only ever the second entry.
    if (u && r.Channel == "stable" && config_.Environment == "production" && !r.InstallerHost.empty() &&
        u->HostPort() == r.InstallerHost)
        out.push_back("https://" + r.MirrorHost + std::string(kMirrorPathPrefix) + PathEscape(p.ProductVersion) +
                      "/" + PathEscape(FileName(*u)));
    return out;
}

std::vector<std::string> Service::rankedSources(const Context& ctx, const Package& p) {
    auto sources = packageSources(p);
    if (sources.size() < 2) return sources;
    Context probe = Context::WithTimeout(ctx, policy_.probeTimeout);
    // Each thread writes its own element and both are joined before the comparison, so no lock is
    // needed. Running them together keeps the wait to that of the slower probe.
    double speed[2] = {0, 0};
    {
        std::thread a([&] { speed[0] = probeSource(probe, sources[0]); });
        std::thread b([&] { speed[1] = probeSource(probe, sources[1]); });
        a.join();
        b.join();
    }
    probe.cancel();
    // A tie, including two failed probes at 0, keeps the package's own address first.
    if (speed[1] > speed[0]) std::swap(sources[0], sources[1]);
    return sources;
}

double Service::probeSource(const Context& ctx, const std::string& url) {
    network::Request req;
    req.URL = url;
    req.Ctx = ctx;
    // Range ends are inclusive: 131072 probe bytes become "bytes=0-131071".
    req.Set("Range", fmt::format("bytes=0-{}", policy_.probeBytes - 1));
    req.Set("Accept-Encoding", "identity");
    req.Set("User-Agent", "KYV-Zido-Update/" + config_.Version);
    // The clock starts before the request, so connecting and redirects lower the measured speed
    // too.
    auto start = Steady::now();
    auto res = downloadGet(req);
    // A 200 is accepted because a server may ignore Range; the loop below stops at probeBytes in
    // either case.
    if (!res || (res->Status != 200 && res->Status != 206)) return 0;
    std::vector<char> buf(kBufferSize);
    int64_t got = 0;
    while (got < policy_.probeBytes) {
        auto n = res->body->Read(buf.data(), static_cast<std::size_t>(std::min<int64_t>(buf.size(), policy_.probeBytes - got)));
        // A broken read scores 0 even if bytes had arrived, which ranks the source behind a
        // working one.
        if (!n) return 0;
        if (*n == 0) break;
        got += static_cast<int64_t>(*n);
    }
    if (got == 0) return 0;
    double secs = std::chrono::duration<double>(Steady::now() - start).count();
    // If no time was measured, the transfer counts as one nanosecond, which avoids a division by
    // zero.
    return secs > 0 ? static_cast<double>(got) / secs : static_cast<double>(got) * 1e9;
}

Result<network::Response> Service::downloadGet(const network::Request& first) {
    network::Request req = first;
    // Redirects are followed here so that each target passes allowedDownloadURL before it is
    // requested. The copied request keeps its Range header and context on every hop.
    for (int redirects = 0;; ++redirects) {
        auto res = config_.Transport(req);
        if (!res) return res;
        std::string loc = res->Get("Location");
        if (!IsRedirect(res->Status) || loc.empty()) return res;
        res->body->Close();
        auto next = ResolveReference(req.URL, loc);
        // With redirects at 5 the sum is 6 and the sixth redirect is refused, after six requests.
        // The error is one that downloadFile does not retry.
        if (!next || redirects + 1 > kMaxRedirects || !allowedDownloadURL(*next)) return fail(Invalid());
        req.URL = *next;
    }
}

Status Service::verifyFile(const std::string& path, const Package& p) const {
    struct stat st {};
    // Type and size are checked first because that costs no reading. A missing file also gives the
    // integrity error.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != p.FileSize) return fail(Integrity());
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(FsError("open", path, errno));
    Sha256Hasher h;
    std::vector<char> buf(kBufferSize);
    // Reading may go one byte past the expected size. A file that grew after the lstat then ends
    // with a total of FileSize + 1 and is refused without being read to its end.
    int64_t total = 0, limit = p.FileSize + 1;
    bool bad = false;
    while (total < limit) {
        ssize_t n = ::read(fd, buf.data(), static_cast<std::size_t>(std::min<int64_t>(buf.size(), limit - total)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            bad = true;
            break;
        }
        if (n == 0) break;
        h.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        total += n;
    }
    ::close(fd);
    if (bad || total != p.FileSize) return fail(Integrity());
    auto digest = h.Final();
    if (HexEncode(digest) != p.SHA256) return fail(Integrity());
    return ok();
}

namespace {

// The size of a resumable ".part" file: 0 when missing; larger than the package or not a regular
// file cannot be resumed.
Result<int64_t> partialSize(const std::string& part, int64_t expected) {
    struct stat st {};
    if (::lstat(part.c_str(), &st) != 0) {
        if (errno == ENOENT) return int64_t{0};
        return fail(FsError("lstat", part, errno));
    }
    // A size equal to the package's passes; downloadFile deals with that case itself.
    if (!S_ISREG(st.st_mode) || st.st_size > expected) return fail(Integrity());
    return static_cast<int64_t>(st.st_size);
}

Status RemovePart(const std::string& part) {
    // A file that is already gone counts as removed.
    if (::unlink(part.c_str()) != 0 && errno != ENOENT) return fail(FsError("remove", part, errno));
    return ok();
}

}  // namespace

Status Service::downloadFile(const Context& ctx, const Package& p, const std::string& part) {
    // A complete part left by a run that ended before the rename needs no new transfer.
    if (verifyFile(part, p)) return ok();
    auto sources = rankedSources(ctx, p);
    Error last;
    for (int i = 0; i < policy_.attempts;) {
        if (auto e = ctx.err()) return fail(*e);
        auto offset = partialSize(part, p.FileSize);
        // An unusable part ends the function at once, without using up attempts; download then
        // clears the folder.
        KYV_TRY(offset);
        // The part has its full length but did not verify, so there is nothing to resume and it
        // starts again from zero.
        if (*offset == p.FileSize) {
            KYV_TRY(RemovePart(part));
            *offset = 0;
        }
        // With two sources, attempts 0, 1, 2 and 3 use the first, second, first and second.
        const std::string& source = sources[static_cast<std::size_t>(i) % sources.size()];
        // A minimum speed makes sense only while another source and another attempt remain. On the
        // last attempt a slow transfer is better than none.
        int64_t minimum = sources.size() == 2 && i < policy_.attempts - 1 ? policy_.minimumBPS : 0;
        {
            std::lock_guard lk(mu_);
            state_.Stage = "downloading";
            state_.ReceivedBytes = *offset;
            state_.RetryAttempt = i;
            state_.Resuming = *offset > 0;
            state_.DownloadSource = source == p.FileURL ? "platform" : "mirror";
        }
        auto st = transferOnce(ctx, p, source, part, *offset, minimum);
        if (st) {
            {
                std::lock_guard lk(mu_);
                state_.Stage = "verifying";
            }
            st = verifyFile(part, p);
            if (st) return ok();
        }
        last = st.error();
        // Resuming would keep the bad bytes and fail verification again, so the part goes before
        // the next attempt.
        if (last.is(kIntegrity)) KYV_TRY(RemovePart(part));
        if (auto e = ctx.err()) return fail(*e);
        int status = last.is(kDownloadStatusCode) ? StatusOf(last) : 0;
        // File and metadata errors are final. A 404 is final with one source, but with two the
        // next attempt asks the other. 408, 429 and 5xx are retried either way.
        if (last.is(kFsCode) || last.is(kInvalidMetadata) ||
            (status >= 400 && status <= 499 && status != 408 && status != 429 && sources.size() == 1))
            return fail(last);
        ++i;
        // The wait grows by one retryDelay per failed attempt, and none follows the last. wait_for
        // returns true when the context ended during the wait.
        if (i < policy_.attempts && ctx.wait_for(policy_.retryDelay * i)) return fail(*ctx.err());
    }
    return fail(last);
}

Status Service::transferOnce(const Context& ctx, const Package& p, const std::string& source, const std::string& part,
                             int64_t offset, int64_t minimum_bps) {
    // The idle timer cancels this child context only. If attempt is done while ctx has no error,
    // the source stalled and the outer loop may try again.
    Context attempt = Context::WithCancel(ctx);
    struct Release {
        Context c;
        ~Release() { c.cancel(); }
    } release{attempt};
    // Declared after the guard, so its thread is joined before the guard cancels the context.
    IdleTimer idle(attempt, policy_.idleTimeout);

    network::Request req;
    req.URL = source;
    req.Ctx = attempt;
    req.Set("User-Agent", "KYV-Zido-Update/" + config_.Version);
    req.Set("Accept-Encoding", "identity");
    if (offset > 0) req.Set("Range", fmt::format("bytes={}-", offset));
    auto res = downloadGet(req);
    if (!res) {
        if (auto e = ctx.err()) return fail(*e);
        if (attempt.done()) return fail(Stalled());
        return fail(res.error());
    }

    int64_t expected = 0;
    if (res->Status == 200) {
        // A 200 carries the whole file even if a range was asked for. Offset 0 makes Open truncate
        // the part instead of appending to it.
        offset = 0;
        expected = p.FileSize;
    } else if (res->Status == 206) {
        int64_t first = 0, last = 0, total = 0;
        // The range must start where the part ends. For offset 100000 of 307200, "bytes
        // 100000-307199/307200" is accepted and 207200 bytes are expected.
        if (!ParseContentRange(res->Get("Content-Range"), first, last, total) || first != offset ||
            total != p.FileSize || last < first || last > total - 1)
            return fail(Integrity());
        expected = last - first + 1;
    } else {
        return fail(StatusError(kDownloadStatusCode, fmt::format("download HTTP {}", res->Status), res->Status));
    }
    // A missing or unreadable length is ignored; a readable one that disagrees is refused before
    // the part is touched.
    if (std::string cl = res->Get("Content-Length"); !cl.empty()) {
        int64_t n = -1;
        auto [ptr, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
        if (ec == std::errc() && ptr == cl.data() + cl.size() && n != expected) return fail(Integrity());
    }

    struct stat st {};
    if (::lstat(part.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return fail(Integrity());
    } else if (errno != ENOENT) {
        return fail(FsError("lstat", part, errno));
    }
    PartFile file(part);
    // The body is a lambda so that each of its returns still passes through Close below.
    auto body = [&]() -> Status {
        KYV_TRY(file.Open(offset));
        {
            std::lock_guard lk(mu_);
            state_.ReceivedBytes = offset;
            state_.Resuming = offset > 0;
        }
        idle.Reset();
        auto window_start = Steady::now();
        int64_t window_bytes = 0, total = 0;
        std::vector<char> buf(kBufferSize);
        for (;;) {
            // Asking for up to one byte more than expected reveals a body that is too long.
            std::size_t want = static_cast<std::size_t>(std::min<int64_t>(buf.size(), expected + 1 - total));
            auto n = want == 0 ? Result<std::size_t>(0) : res->body->Read(buf.data(), want);
            if (!n) {
                if (auto e = ctx.err()) return fail(*e);
                if (attempt.done()) return fail(Stalled());
                return fail(n.error());
            }
            if (*n == 0) {
                // The end is judged against the package, not the answered range. A shorter range
                // that was fully delivered still fails here, and the next attempt resumes after
                // it.
                if (offset + total == p.FileSize) return ok();
                return fail("unexpected EOF");
            }
            total += static_cast<int64_t>(*n);
            // Checked before the write, so surplus bytes never reach the file.
            if (total > expected) return fail(Integrity());
            KYV_TRY(file.Write(buf.data(), *n));
            idle.Reset();
            {
                std::lock_guard lk(mu_);
                state_.ReceivedBytes = offset + total;
            }
            window_bytes += static_cast<int64_t>(*n);
            auto age = Steady::now() - window_start;
            // The rate is taken per window, so a fast start can't hide a later slowdown. 5000
            // bytes in 10 s is 500 per second, which a minimum of 1000 turns into a stall. The
            // part is kept.
            if (minimum_bps > 0 && age >= policy_.timeWindow) {
                double rate = static_cast<double>(window_bytes) / std::chrono::duration<double>(age).count();
                if (rate < static_cast<double>(minimum_bps)) return fail(Stalled());
                window_start = Steady::now();
                window_bytes = 0;
            }
        }
    }();
    auto closed = file.Close();
    // The transfer's error comes first, but a failed flush or close also fails a complete
    // transfer.
    if (!body) return body;
    return closed;
}

void Service::install(std::string path, Package p) {
    // The file is hashed again because it may have changed on disk since it became "ready".
    Status st = verifyFile(path, p);
    std::string code = "integrity_failed";
    bool manual = false;
    if (st) {
        code = "install_failed";
        st = config_.Install(path, p);
        if (!st && st.error().message == kManualInstall) {
            manual = true;
            st = ok();
        }
    }
    bool quit = false;
    {
        std::lock_guard lk(mu_);
        if (!st) {
            utils::Warn("Zido update installation failed", {{"code", code}, {"error", st.error().message}});
            state_.Stage = "failed";
            state_.ErrorCode = code;
        } else {
            if (manual) {
                state_.InstallMode = "manual";
                state_.PackageFolder = std::filesystem::path(path).parent_path().string();
            }
            state_.Stage = "installed";
            // Quitting needs a Quit callback and an install that was not left to the user.
            quit = config_.Quit && !manual && state_.InstallMode != "manual";
        }
    }
    // Waits and calls outside the lock, so the page can still read the state. If life_ ends during
    // the delay, Quit is not called.
    if (quit && !life_.wait_for(policy_.quitDelay)) config_.Quit();
}

}  // namespace kyv::todo::pro::update
