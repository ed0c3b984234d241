#pragma once
// The first-launch statistic: with the user's consent, one anonymous record of this installation's
// first launch, sent at most once per data folder and never retried. The consent and the once-only
// mark are one settings row; the row is claimed ("enabled_attempted") before the send, so neither a
// restart nor a failed send ever sends again.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/desktop/binding.h"
#include "todo/pro/service/facilities.h"
#include "todo/pro/service/lifecycle.h"
#include "todo/pro/service/service.h"
#include "todo/pro/service/tasks.h"

namespace kyv::todo::pro::launch {

// The settings row of the statistic and its values.
inline constexpr std::string_view kLaunchStatisticKey = "anonymous_first_launch_v1";
inline constexpr std::string_view kLaunchEnabled = "enabled";
inline constexpr std::string_view kLaunchEnabledAttempted = "enabled_attempted";
inline constexpr std::string_view kLaunchDisabledAttempted = "disabled_attempted";
inline constexpr std::string_view kReleaseVersionPattern =
    R"(^(0|[1-9][0-9]{0,3})\.(0|[1-9][0-9]{0,3})\.(0|[1-9][0-9]{0,3})(-(beta|dev|rc)(\.(0|[1-9][0-9]{0,7})){0,2})?$)";
// The build version without its build metadata when the statistic may carry it, else nullopt.
std::optional<std::string> launchVersion(std::string_view build_version);

class LaunchStatistic final : public Lifecycle {
public:
    // Its row is in the facilities' store; the service outlives the subsystem.
    explicit LaunchStatistic(const Facilities& f);
    ~LaunchStatistic() override;
    LaunchStatistic(const LaunchStatistic&) = delete;
    LaunchStatistic& operator=(const LaunchStatistic&) = delete;

    // Start-up hook once the service is attached: a statistic switched on and not yet sent goes.
    Status Start() override;
    // Shutdown hook: cancels the send and returns once it has ended.
    void StopTasks();
    void Stop() override { StopTasks(); }

    Result<bool> LaunchStatisticsEnabled();
    Status SetLaunchStatistics(bool on);
    // The build version the statistic reports; tests give other versions before Start.
    void SetLaunchBuildVersion(std::string version);

private:
    void observeLocked(std::string_view value);
    bool claim(const Context& ctx, std::string_view base_url);
    void send(const Context& ctx, std::string_view base_url, std::string_view version);

    service::ProService& svc_;
    std::shared_ptr<store::Store> store_;
    std::mutex mu_;  // over the row's read-modify-write, cancel_ and buildVersion_
    // The running or finished statistic task's context in this process; cancelling it is the
    // task's cancel operation.
    std::optional<Context> cancel_;
    std::string buildVersion_;
    service::BackgroundTasks tasks_;  // last: the task ends before the fields above go
};

// The statistic's bound methods; `l` must outlive them.
std::vector<platform::desktop::BoundMethod> LaunchMethods(LaunchStatistic& l);

}  // namespace kyv::todo::pro::launch
