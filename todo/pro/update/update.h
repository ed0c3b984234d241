#pragma once
// The updater: checks the release catalogue for this installation's package, downloads it
// resumably into the user's cache folder from up to two ranked sources, verifies it, and hands the
// verified package to the user (this platform never runs a downloaded file).
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "platform/desktop/binding.h"
#include "todo/pro/network/network.h"

namespace kyv::todo::pro::update {

using std::chrono::milliseconds;

// One request through the updater's transport chain; the answer's body is streamed.
using RoundTripFn = std::function<Result<network::Response>(const network::Request&)>;

struct Package {
    std::string Channel, Environment, BundleID, BuildID;
    int64_t VersionID = 0;
    std::string AppKey, Platform, ProductVersion, FileURL;
    int64_t FileSize = 0;
    std::string SHA256;
    std::vector<std::string> ReleaseNotes;

    Json ToJson() const;
    // Type errors and a missing object give nullopt; missing members stay empty.
    static std::optional<Package> FromJson(const Json& j);
};

// Hosts and the first origin fixed by the release; tests put their own fakes here.
struct ReleaseSettings {
    std::string Channel;              // "stable", "beta" or "dev"
    std::string Platform;             // "linux-amd64"
    std::string ProductionBase;       // the account service's fixed production base URL
    std::string SecondOrigin;         // the catalogue's second origin (production, stable and beta)
    std::string InstallerHost;        // the maker's download host for installers
    std::string MirrorHost;           // the release mirror's main host
    std::string MirrorAssetHosts[2];  // the release mirror's asset download hosts
    std::string CAFile;               // extra trust anchors of the default transport (tests)
};
// The settings this program was built with.
ReleaseSettings BuiltRelease();

// Limits of the check and the download. Tests scale the durations down.
struct transferPolicy {
    int attempts = 4;
    milliseconds idleTimeout{15000};
    milliseconds timeWindow{8000};
    milliseconds probeTimeout{3000};
    int64_t minimumBPS = 32768;
    int64_t probeBytes = 131072;
    milliseconds retryDelay{500};
    milliseconds downloadLimit{30 * 60 * 1000};
    milliseconds lookupLimit{35000};
    milliseconds catalogueRequestLimit{15000};
    milliseconds catalogueRetryPause{500};
    milliseconds quitDelay{800};
};

struct Config {
    std::string Version;
    std::string Environment;
    std::string APIBase;
    RoundTripFn Transport;  // none: a plain transport without proxy
    std::string CacheDir;   // empty: the user cache folder's default
    // Hands over the verified installer; "manual install" leaves the installation to the user.
    std::function<Status(const std::string& path, const Package&)> Install;
    std::function<void()> Quit;
    std::optional<Error> ConfigError;
    ReleaseSettings Release = BuiltRelease();
    transferPolicy Policy;
};

struct State {
    std::string Stage, Channel, CurrentVersion, LatestVersion, Environment, Platform, InstallMode;
    std::vector<std::string> ReleaseNotes;
    std::string DownloadSource;
    int RetryAttempt = 0;
    bool Resuming = false;
    int64_t ReceivedBytes = 0, TotalBytes = 0;
    std::string ErrorCode;
    // The folder of the verified package once it is handed to the user, else empty.
    std::string PackageFolder;

    Json ToJson() const;
};

// Error texts and their codes.
inline constexpr std::string_view kNotListed = "package_not_listed";
inline constexpr std::string_view kInvalidMetadata = "invalid_metadata";
inline constexpr std::string_view kReadInterrupted = "catalogue read interrupted";
inline constexpr std::string_view kRedirectsRefused = "catalogue redirects are not allowed";
inline constexpr std::string_view kIntegrity = "package integrity check failed";
inline constexpr std::string_view kStalled = "download source stalled or slow";
inline constexpr std::string_view kManualInstall = "manual install";
inline constexpr std::string_view kCatalogueStatusCode = "catalogue_status";
inline constexpr std::string_view kDownloadStatusCode = "download_status";
// The HTTP status of a catalogue or download status error, 0 for other errors.
int StatusOf(const Error& e);

std::string ApplicationKey(std::string_view channel);
std::string CatalogueURL(std::string_view base, std::string_view channel);

class Service {
public:
    explicit Service(Config cfg);
    ~Service();
    // Cancels the transfers under way and returns once their threads have ended.
    void StopTasks();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    State GetState();
    State CheckForUpdates();
    State StartDownload();
    State CancelDownload();
    State InstallUpdate();

    // "taskdeck-pro/pro/update.Service" with the five methods, each answering the state.
    platform::desktop::BoundService Bound();

    // The steps, open to tests.
    Result<Package> lookupPackage(const Context& ctx);
    Result<Package> fetchPackageFrom(const Context& ctx, const std::string& base);
    Status validatePackage(Package& p) const;
    bool allowedDownloadURL(std::string_view url) const;
    std::vector<std::string> packageSources(const Package& p) const;
    Result<std::string> cacheDir(const Package& p) const;
    Status verifyFile(const std::string& path, const Package& p) const;
    static std::string checkErrorCode(const Error& e);
    static bool temporaryCheckError(const Error& e);

private:
    State snapshot() const;  // under mu_
    bool busy() const;       // under mu_
    void selectPackage(const Package& p);   // under mu_
    void setCheckError(const Error& e);     // under mu_
    Result<Package> check();
    void download(Context ctx);
    void downloadReady(const std::string& path);
    void failDownload(const Context& ctx, std::string_view code);
    std::vector<std::string> rankedSources(const Context& ctx, const Package& p);
    double probeSource(const Context& ctx, const std::string& url);
    Result<network::Response> downloadGet(const network::Request& req);
    Status downloadFile(const Context& ctx, const Package& p, const std::string& part);
    Status transferOnce(const Context& ctx, const Package& p, const std::string& source, const std::string& part,
                        int64_t offset, int64_t minimum_bps);
    void install(std::string path, Package p);
    // Runs fn on a task that the destructor waits for.
    void spawn(std::function<void()> fn);

    Config config_;
    mutable std::mutex mu_;
    State state_;
    std::function<void()> cancel_;
    std::optional<Package> pack_;
    std::string file_;
    bool working_ = false;
    transferPolicy policy_;
    Context life_ = Context::WithCancel(Context::Background());  // ends with the service
    std::mutex tasks_mu_;
    std::vector<std::thread> tasks_;
};

}  // namespace kyv::todo::pro::update
