// The updater's state, the catalogue check and the package rules.
#include "todo/pro/update/update.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/url.h"
#include "platform/desktop/bind.h"
#include "todo/pro/update/internal.h"
#include "todo/pro/update/version.h"
#include "todo/release/release.h"

namespace kyv::todo::pro::update {

namespace {

// In these stages CheckForUpdates returns the current state and starts nothing. "disabled" is
// among them, so a service in that stage never asks the catalogue.
const char* const kBusyStages[] = {"checking", "downloading", "verifying", "installing", "installed", "ready", "disabled"};

// A missing or null member reads as an empty string, and only a value of another type is an error.
// Whether empty is acceptable is left to validatePackage.
Result<std::string> StringMember(const Json& j, std::string_view key) {
    const Json* v = json::Member(j, key);
    if (!v || v->is_null()) return std::string();
    if (!v->is_string()) return fail("type");
    return v->get<std::string>();
}

// A missing or null member reads as 0, which validatePackage later refuses for both the size and
// the version id.
Result<int64_t> IntMember(const Json& j, std::string_view key) {
    const Json* v = json::Member(j, key);
    if (!v || v->is_null()) return int64_t{0};
    if (v->is_number_unsigned()) {
        // A number such as 9223372036854775808 would turn negative in the cast below, so it is
        // refused first.
        if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return fail("range");
        return static_cast<int64_t>(v->get<uint64_t>());
    }
    // Fractions are refused, and so is a whole number written as 7.0, which the JSON library keeps
    // as floating point.
    if (!v->is_number_integer()) return fail("type");
    return v->get<int64_t>();
}

// Lists the statuses that send a client to another address. Others in the 300 range, such as 304,
// end in the plain status error of fetchPackageFrom.
bool IsRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Collects the channel, platform and hosts set for this build. CAFile is not filled in here, and
// the constructor loads a CA file only when one is named.
ReleaseSettings BuiltRelease() {
    const auto& b = release::Build();
    const auto& h = release::Hosts();
    ReleaseSettings s;
    s.Channel = b.channel;
    s.Platform = std::string(release::kPlatform);
    s.ProductionBase = b.api_origin_production;
    s.SecondOrigin = h.catalogue_second_origin;
    s.InstallerHost = h.installer_download_host;
    s.MirrorHost = h.mirror_host;
    s.MirrorAssetHosts[0] = h.mirror_asset_hosts[0];
    s.MirrorAssetHosts[1] = h.mirror_asset_hosts[1];
    return s;
}

// Uses the same keys that FromJson reads, so a package written here can be read back.
Json Package::ToJson() const {
    return Json{{"channel", Channel},         {"environment", Environment}, {"bundleId", BundleID},
                {"buildId", BuildID},         {"versionId", VersionID},     {"appKey", AppKey},
                {"platform", Platform},       {"productVersion", ProductVersion},
                {"fileUrl", FileURL},         {"fileSize", FileSize},       {"sha256Hash", SHA256},
                {"releaseNotes", ReleaseNotes}};
}

// Checks types, not values. Null gives an empty package, which fetchPackageFrom then skips because
// its application key cannot match. No result means a member had the wrong type.
std::optional<Package> Package::FromJson(const Json& j) {
    if (j.is_null()) return Package{};
    if (!j.is_object()) return std::nullopt;
    Package p;
    struct S {
        const char* key;
        std::string* out;
    };
    // Pairs each key with its field so that all the text members go through the same type check.
    for (S s : {S{"channel", &p.Channel}, S{"environment", &p.Environment}, S{"bundleId", &p.BundleID},
                S{"buildId", &p.BuildID}, S{"appKey", &p.AppKey}, S{"platform", &p.Platform},
                S{"productVersion", &p.ProductVersion}, S{"fileUrl", &p.FileURL}, S{"sha256Hash", &p.SHA256}}) {
        auto v = StringMember(j, s.key);
        if (!v) return std::nullopt;
        *s.out = std::move(*v);
    }
    auto vid = IntMember(j, "versionId");
    auto size = IntMember(j, "fileSize");
    if (!vid || !size) return std::nullopt;
    p.VersionID = *vid;
    p.FileSize = *size;
    if (const Json* notes = json::Member(j, "releaseNotes"); notes && !notes->is_null()) {
        if (!notes->is_array()) return std::nullopt;
        for (const Json& n : *notes) {
            if (n.is_null()) {
                // A null note is kept as an empty line, so the other notes keep their positions.
                p.ReleaseNotes.emplace_back();
                continue;
            }
            if (!n.is_string()) return std::nullopt;
            p.ReleaseNotes.push_back(n.get<std::string>());
        }
    }
    return p;
}

Json State::ToJson() const {
    return Json{{"stage", Stage},
                {"channel", Channel},
                {"currentVersion", CurrentVersion},
                {"latestVersion", LatestVersion},
                {"environment", Environment},
                {"platform", Platform},
                {"installMode", InstallMode},
                {"releaseNotes", ReleaseNotes},
                {"downloadSource", DownloadSource},
                {"retryAttempt", RetryAttempt},
                {"resuming", Resuming},
                {"receivedBytes", ReceivedBytes},
                {"totalBytes", TotalBytes},
                {"errorCode", ErrorCode},
                {"packageFolder", PackageFolder}};
}

// Returns 0 when the error carries no HTTP status, so callers can test the result as a condition.
int StatusOf(const Error& e) {
    const auto* d = e.find<detail::StatusDetail>();
    return d ? d->status : 0;
}

std::string ApplicationKey(std::string_view channel) {
    return channel == "stable" ? std::string("kyv-todo") : "kyv-todo-" + std::string(channel);
}

std::string CatalogueURL(std::string_view base, std::string_view channel) {
    std::string b(base);
    while (!b.empty() && b.back() == '/') b.pop_back();
    if (channel == "beta") return b + "/api/v1/download/channels/beta/packages";
    if (channel == "dev") return b + "/api/v1/download/channels/dev/packages";
    return b + "/api/v1/download/packages";
}

namespace detail {

Error StatusError(std::string_view code, std::string text, int status) {
    Error e(std::move(text), std::string(code));
    // The status travels as a detail of the error, so the retry rule and the error code can read
    // it through StatusOf without parsing the message.
    auto d = std::make_shared<StatusDetail>();
    d->status = status;
    e.detail = std::move(d);
    return e;
}

// Cancellation can arrive as a context message, a network failure kind or a transport error class,
// so all three are tested.
bool IsCancelled(const Error& e) {
    if (e.message == kContextCanceled) return true;
    if (const auto* f = network::AsFailure(e); f && f->Kind == "cancelled") return true;
    const auto* t = e.find<network::TransportError>();
    return t && t->cls == network::TransportError::Class::Cancelled;
}

// Covers the same three forms as IsCancelled. Both transport classes, a network time-out and an
// expired deadline, count here.
bool IsTimeout(const Error& e) {
    if (e.message == kDeadlineExceeded) return true;
    if (const auto* f = network::AsFailure(e); f && f->Kind == "timeout") return true;
    const auto* t = e.find<network::TransportError>();
    return t && (t->cls == network::TransportError::Class::Timeout ||
                 t->cls == network::TransportError::Class::DeadlineExceeded);
}

bool HasScheme(std::string_view url) {
    std::size_t colon = url.find(':');
    // A scheme needs a letter in front, so "/files/a:b" is not taken for an address with a scheme
    // and stays a relative path.
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
        return false;
    for (std::size_t i = 1; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

std::optional<network::URLParts> ParseAbsolute(std::string_view url) {
    // Only the hierarchical form: "scheme://authority/path"; "scheme:rest" is opaque.
    std::size_t colon = url.find(':');
    // HasScheme must come first: it ensures that the colon exists, and compare would throw if
    // given a position past the end.
    if (!HasScheme(url) || url.compare(colon, 3, "://") != 0) return std::nullopt;
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return std::nullopt;
    return network::ParseURL(url);
}

std::string PathEscape(std::string_view s) { return url::Escape(s); }

// The path is split before it is decoded, so an escaped slash stays inside the name: "/a/b%2Fc"
// gives "b/c". validatePackage then refuses that name because of the slash.
std::string FileName(const network::URLParts& u) {
    std::string_view path = u.path;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    return url::PercentDecode(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace detail

using namespace detail;

Service::Service(Config cfg) : config_(std::move(cfg)) {
    // A transport given in the configuration is kept, which lets a caller replace the network.
    // Otherwise the function below shares ownership of the new transport and keeps it alive as
    // long as it is stored.
    if (!config_.Transport) {
        auto t = std::make_shared<network::Transport>();
        if (!config_.Release.CAFile.empty()) t->SetCAFile(config_.Release.CAFile);
        config_.Transport = [t](const network::Request& r) { return t->RoundTrip(r); };
    }
    std::string stage = "idle";
    // A build without a real version has nothing to compare a package with, so the updater is
    // switched off. A version that is present but cannot be parsed leaves the stage at "idle", and
    // each check then fails with the stored error.
    if (config_.Version.empty() || config_.Version == "dev") {
        stage = "disabled";
    } else if (!parseVersion(config_.Version)) {
        config_.ConfigError = Error(std::string(kInvalidMetadata), std::string(kInvalidMetadata));
    }
    if (!config_.Install) config_.Install = installPackage;
    policy_ = config_.Policy;
    state_.Stage = stage;
    state_.Channel = config_.Release.Channel;
    state_.CurrentVersion = config_.Version;
    state_.Environment = config_.Environment;
    state_.Platform = config_.Release.Platform;
    state_.InstallMode = "installer";
}

Service::~Service() { StopTasks(); }

// Cancels first, so that tasks watching the context can end, then waits for them. The list is
// emptied, so a second call has nothing left to join.
void Service::StopTasks() {
    life_.cancel();
    std::vector<std::thread> tasks;
    {
        std::lock_guard lk(tasks_mu_);
        // The threads are moved out under the lock and joined without it. Joining under the lock
        // would hang if a running task called spawn.
        tasks.swap(tasks_);
    }
    for (auto& t : tasks)
        if (t.joinable()) t.join();
}

// A finished thread stays in the list until StopTasks joins it, because destroying a joinable
// thread would end the program.
void Service::spawn(std::function<void()> fn) {
    std::lock_guard lk(tasks_mu_);
    tasks_.emplace_back(std::move(fn));
}

// Takes no lock itself, so the caller must hold mu_. The same holds for busy, selectPackage and
// setCheckError.
State Service::snapshot() const { return state_; }

bool Service::busy() const {
    return working_ || std::ranges::find(kBusyStages, state_.Stage) != std::end(kBusyStages);
}

State Service::GetState() {
    std::lock_guard lk(mu_);
    return snapshot();
}

// Runs the check on the calling thread and returns the resulting state. Failures are reported
// through the stage and error code of that state.
State Service::CheckForUpdates() {
    {
        std::lock_guard lk(mu_);
        if (busy()) return snapshot();
        // Setting the stage under the same lock as the test makes it a guard: a second caller
        // finds the service busy and returns without another request.
        state_.Stage = "checking";
        state_.ErrorCode.clear();
    }
    // The lock is not held during the network calls, so GetState can report "checking" meanwhile.
    auto r = check();
    std::lock_guard lk(mu_);
    if (!r) setCheckError(r.error());
    else selectPackage(*r);
    return snapshot();
}

// A configuration error ends the check before any request is sent. The context derives from life_,
// so StopTasks also cancels a lookup in progress.
Result<Package> Service::check() {
    if (config_.ConfigError) return fail(*config_.ConfigError);
    return lookupPackage(Context::WithCancel(life_));
}

Result<Package> Service::lookupPackage(const Context& ctx) {
    // This limit covers both attempts and the pause between them, while each attempt also has a
    // shorter limit of its own inside it.
    Context whole = Context::WithTimeout(ctx, policy_.lookupLimit);
    std::vector<std::string> origins{config_.APIBase};
    // The second origin is used only for production, outside the dev channel, and when APIBase is
    // the built-in production address. A changed base is therefore the only one asked.
    if (config_.Release.Channel != "dev" && config_.Environment == "production" &&
        config_.APIBase == config_.Release.ProductionBase && !config_.Release.SecondOrigin.empty())
        origins.push_back(config_.Release.SecondOrigin);
    Error last;
    for (std::size_t i = 0; i < 2; ++i) {
        if (auto e = whole.err()) return fail(*e);
        Context attempt = Context::WithTimeout(whole, policy_.catalogueRequestLimit);
        // With one origin both attempts go to it. With two, the first goes to origin 0 and the
        // second to origin 1.
        auto r = fetchPackageFrom(attempt, origins[i % origins.size()]);
        attempt.cancel();
        // A final answer, such as a 404 or invalid metadata, is returned at once and the other
        // origin is not asked. Only a passing failure leads to the second attempt.
        if (r || !temporaryCheckError(r.error())) return r;
        last = r.error();
        // The pause follows the first attempt only. If the overall context ends while waiting, its
        // error is returned instead of the last request's.
        if (i == 0 && whole.wait_for(policy_.catalogueRetryPause)) return fail(*whole.err());
    }
    whole.cancel();
    return fail(last);
}

// Decides whether lookupPackage may try again. Cancellation is tested first so that a stopped
// check is not repeated.
bool Service::temporaryCheckError(const Error& e) {
    if (IsCancelled(e)) return false;
    if (e.is(kReadInterrupted) || IsTimeout(e)) return true;
    if (e.message == "unexpected EOF") return true;
    // 408, 429 and server errors may pass, so 503 is retried and 404 is not.
    if (int s = StatusOf(e); s && e.is(kCatalogueStatusCode)) return s == 408 || s == 429 || s >= 500;
    return false;
}

// Turns an error into the code shown in the state. A refused login comes first, and whatever has
// no code of its own becomes "check_failed". setCheckError replaces the result for unlisted
// packages, invalid metadata and configuration errors.
std::string Service::checkErrorCode(const Error& e) {
    if (e.is(kCatalogueStatusCode) && (StatusOf(e) == 401 || StatusOf(e) == 403)) return "authorization_required";
    if (IsTimeout(e)) return "check_timeout";
    if (e.is(kReadInterrupted)) return "check_interrupted";
    return "check_failed";
}

// Asks one origin once and returns the single package meant for this installation, already
// validated.
Result<Package> Service::fetchPackageFrom(const Context& ctx, const std::string& base) {
    network::Request req;
    req.URL = CatalogueURL(base, config_.Release.Channel);
    req.Ctx = ctx;
    req.Set("User-Agent", "KYV-Zido-Update/" + config_.Version);
    auto res = config_.Transport(req);
    if (!res) return fail(res.error());
    // A redirect is refused rather than followed, so the catalogue comes from the configured
    // origin. The error carries no status, so it is not retried.
    if (IsRedirect(res->Status) && !res->Get("Location").empty())
        return fail(network::RequestErrorText("GET", req.URL, kRedirectsRefused), "catalogue_redirect");
    if (res->Status != 200)
        return fail(StatusError(kCatalogueStatusCode, fmt::format("catalogue HTTP {}", res->Status), res->Status));

    constexpr std::size_t kLimit = 1 << 20;
    // Reads one byte more than the limit of 1048576. A body of exactly that size passes, and a
    // longer one is noticed without reading it all.
    auto body = res->body->ReadAll(kLimit + 1);
    // This code marks the failure as a broken read, which allows a second attempt and is shown as
    // "check_interrupted".
    if (!body) return fail(wrap(kReadInterrupted, body.error()).message, std::string(kReadInterrupted));
    auto invalid = [] { return fail(std::string(kInvalidMetadata), std::string(kInvalidMetadata)); };
    if (body->size() > kLimit) return invalid();
    auto doc = json::Parse(*body);
    if (!doc || !(doc->is_object() || doc->is_null())) return invalid();
    const Json* data = doc->is_object() ? json::Member(*doc, "data") : nullptr;
    if (data && !data->is_null() && !data->is_object()) return invalid();
    const Json* packages = data && data->is_object() ? json::Member(*data, "packages") : nullptr;
    // A missing list is invalid metadata, while an empty one is a proper answer that ends in
    // kNotListed below. A document or "data" that is null also ends here.
    if (!packages || !packages->is_array()) return invalid();

    std::string key = ApplicationKey(config_.Release.Channel);
    std::vector<Package> mine;
    for (const Json& entry : *packages) {
        auto p = Package::FromJson(entry);
        // One malformed entry rejects the whole catalogue, even if it belongs to another platform.
        if (!p) return invalid();
        if (p->AppKey == key && p->Platform == config_.Release.Platform) mine.push_back(std::move(*p));
    }
    // Two entries for the same application and platform leave no rule for choosing, so neither is
    // taken.
    if (mine.size() > 1) return invalid();
    if (mine.empty()) return fail(std::string(kNotListed), std::string(kNotListed));
    // Validation also completes the address and lowercases the digest in place, so the returned
    // package holds the normalised values.
    KYV_TRY(validatePackage(mine[0]));
    return mine[0];
}

// Checks every value the download depends on. The package is changed only after all checks have
// passed.
Status Service::validatePackage(Package& p) const {
    auto invalid = [] { return fail(std::string(kInvalidMetadata), std::string(kInvalidMetadata)); };
    const std::string& channel = config_.Release.Channel;
    if (!versionInChannel(p.ProductVersion, channel)) return invalid();
    if (channel == "stable") {
        if (!p.Channel.empty() && p.Channel != "stable") return invalid();
    } else if (p.Channel != channel || p.Environment != config_.Environment ||
               p.BundleID != "com.tarvelo.kyv-todo." + channel || p.BuildID.empty()) {
        return invalid();
    }
    if (!p.Environment.empty() && p.Environment != config_.Environment) return invalid();
    if (!parseVersion(p.ProductVersion)) return invalid();
    auto digest = HexDecode(p.SHA256);
    // A SHA-256 digest has 32 bytes, so the text must hold 64 hex digits.
    if (!digest || digest->size() != 32) return invalid();
    // The size may be from 1 byte to 1073741824 bytes, both included.
    if (p.FileSize < 1 || p.FileSize > (int64_t{1} << 30) || p.VersionID <= 0) return invalid();

    auto base = ParseAbsolute(config_.APIBase);
    if (!base) return invalid();
    std::string url = p.FileURL;
    if (!HasScheme(url)) {
        // A relative address must start with exactly one slash. Two slashes would name another
        // host under the URL rules.
        if (!url.starts_with("/") || url.starts_with("//")) return invalid();
        url = base->scheme + "://" + base->HostPort() + url;
    }
    auto u = ParseAbsolute(url);
    // The host rules are applied to the completed address, so relative and absolute entries meet
    // the same test.
    if (!u || !allowedDownloadURL(url)) return invalid();

    // The name becomes a file in the version folder that the user is shown and may hand to a shell:
    // plain ASCII only ("+" of a version's build metadata included), never a hidden file, never read
    // as an option, and short enough to be written while it downloads, with its suffix.
    std::string name = FileName(*u);
    auto plain = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-' || c == '+';
    };
    // The suffix takes 5 of the 255 bytes, so a name may have at most 250.
    if (name.empty() || name.front() == '.' || name.front() == '-' || !std::ranges::all_of(name, plain) ||
        name.size() + kPartSuffix.size() > kMaxFileName)
        return invalid();
    // The part before the dash names the system, so "linux-amd64" gives "linux" and the file must
    // end in ".tar.gz".
    std::string os = config_.Release.Platform.substr(0, config_.Release.Platform.find('-'));
    std::string ext = os == "windows" ? ".exe" : os == "darwin" ? ".dmg" : os == "linux" ? ".tar.gz" : "";
    std::string lower = name;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // An unknown system has no extension and must be refused explicitly, since every name ends
    // with an empty string. Case is ignored, so ".EXE" passes for Windows.
    if (ext.empty() || !lower.ends_with(ext)) return invalid();

    p.FileURL = url;
    std::ranges::transform(p.SHA256, p.SHA256.begin(), [](unsigned char c) { return std::tolower(c); });
    return ok();
}

// Decides by scheme, host and path whether a package may be fetched from an address. Addresses
// that cannot be parsed, or that carry user information or a fragment, are refused.
bool Service::allowedDownloadURL(std::string_view url) const {
    auto base = ParseAbsolute(config_.APIBase);
    auto u = ParseAbsolute(url);
    if (!base || !u || u->user || u->fragment) return false;
    const std::string host = u->HostPort();
    // Plain HTTP is accepted only when the API base itself is a loopback HTTP address and the host
    // and port are the same.
    if (u->scheme == "http")
        return base->scheme == "http" && (base->host == "127.0.0.1" || base->host == "localhost") &&
               host == base->HostPort();
    if (u->scheme != "https") return false;
    if (host == base->HostPort()) return true;
    // The additional hosts below count only for stable production packages. Elsewhere only the
    // API's own host is accepted.
    if (config_.Environment != "production" || config_.Release.Channel != "stable") return false;
    const auto& r = config_.Release;
    // An unset host is an empty string and must match nothing.
    auto is = [&](const std::string& h) { return !h.empty() && host == h; };
    if (is(r.InstallerHost) || is(r.MirrorAssetHosts[0]) || is(r.MirrorAssetHosts[1])) return true;
    // The mirror host is accepted only under this product's release path, while the asset hosts
    // above are accepted with any path.
    return is(r.MirrorHost) && u->path.starts_with(kMirrorPathPrefix);
}

// Keeps the package and clears an earlier error. The package is stored even when it is not newer,
// and the stage then says "current".
void Service::selectPackage(const Package& p) {
    pack_ = p;
    state_.LatestVersion = p.ProductVersion;
    state_.ReleaseNotes = p.ReleaseNotes;
    state_.ErrorCode.clear();
    state_.Stage = newer(config_.Version, p.ProductVersion) ? "available" : "current";
}

void Service::setCheckError(const Error& e) {
    // Drops the package of an earlier check together with its version and notes, so a failed check
    // leaves no old offer behind.
    pack_.reset();
    state_.LatestVersion.clear();
    state_.ReleaseNotes.clear();
    state_.Stage = "failed";
    state_.ErrorCode = checkErrorCode(e);
    // The order matters: an unlisted package is not a failure and shows no code, and invalid
    // metadata comes before the configuration case. A current version that cannot be parsed is
    // therefore reported as invalid metadata, and other configuration errors as
    // "environment_mismatch".
    if (e.is(kNotListed)) {
        state_.Stage = "unavailable";
        state_.ErrorCode.clear();
    } else if (e.is(kInvalidMetadata)) {
        state_.ErrorCode = std::string(kInvalidMetadata);
    } else if (config_.ConfigError) {
        state_.ErrorCode = "environment_mismatch";
    }
}

// Lists the methods the desktop bridge can call by name. They are bound to this object, so it must
// outlive the returned value.
platform::desktop::BoundService Service::Bound() {
    using platform::desktop::Method;
    platform::desktop::BoundService s;
    s.qualified_type = "taskdeck-pro/pro/update.Service";
    s.methods = {
        Method("GetState", *this, &Service::GetState),
        Method("CheckForUpdates", *this, &Service::CheckForUpdates),
        Method("StartDownload", *this, &Service::StartDownload),
        Method("CancelDownload", *this, &Service::CancelDownload),
        Method("InstallUpdate", *this, &Service::InstallUpdate),
    };
    return s;
}

}  // namespace kyv::todo::pro::update
