/*
 * Sends the first-launch record from a background task and keeps its progress in one settings row.
 * Start and SetLaunchStatistics both lead to observeLocked, which spawns the task; the task must
 * win claim before it calls send. The mutex covers the row changes and cancel_, but is not held
 * during the send, so switching off can interrupt a slow request.
 */
#include "todo/pro/launch/launch.h"

#include <memory>

#include <re2/re2.h>

#include "platform/desktop/bind.h"
#include "todo/pro/account/client.h"
#include "todo/release/release.h"

namespace kyv::todo::pro::launch {

namespace {

constexpr auto kSendLimit = std::chrono::seconds(4);

}  // namespace

// Everything from the first '+' is dropped before matching: "1.4.11+build.7" gives "1.4.11", while
// "+1.2.3" leaves an empty string and gives nullopt.
std::optional<std::string> launchVersion(std::string_view build_version) {
    static const RE2 pattern{std::string(kReleaseVersionPattern)};
    std::string v(build_version.substr(0, build_version.find('+')));
    if (!RE2::FullMatch(v, pattern)) return std::nullopt;
    return v;
}

LaunchStatistic::LaunchStatistic(const Facilities& f) : svc_(*f.service), store_(f.store) {}

LaunchStatistic::~LaunchStatistic() { StopTasks(); }

void LaunchStatistic::StopTasks() { tasks_.Stop(); }

void LaunchStatistic::SetLaunchBuildVersion(std::string version) {
    std::lock_guard lk(mu_);
    buildVersion_ = std::move(version);
}

Result<bool> LaunchStatistic::LaunchStatisticsEnabled() {
    KYV_TRY(svc_.ready());
    auto v = store_->settings.GetSetting(kLaunchStatisticKey);
    KYV_TRY(v);
    return *v == kLaunchEnabled || *v == kLaunchEnabledAttempted;
}

// The attempted mark survives both directions. Without it, on writes "enabled" and off writes an
// empty value; with it, the row moves between "enabled_attempted" and "disabled_attempted", and
// neither starts a task.
Status LaunchStatistic::SetLaunchStatistics(bool on) {
    KYV_TRY(svc_.ready());
    store::Settings& settings = store_->settings;
    std::lock_guard lk(mu_);
    auto row = settings.GetSetting(kLaunchStatisticKey);
    KYV_TRY(row);
    bool attempted = *row == kLaunchEnabledAttempted || *row == kLaunchDisabledAttempted;
    std::string_view next = on ? (attempted ? kLaunchEnabledAttempted : kLaunchEnabled)
                               : (attempted ? kLaunchDisabledAttempted : std::string_view());
    if (*row != next) KYV_TRY(settings.SetSetting(kLaunchStatisticKey, next));
    if (on) {
        observeLocked(next);
    } else if (cancel_) {
        // Cancelling stops a task that has not claimed yet or cuts off its send. Clearing cancel_
        // lets a later switch-on spawn a new task if the row is "enabled" again.
        cancel_->cancel();
        cancel_.reset();
    }
    return ok();
}

Status LaunchStatistic::Start() {
    if (!svc_.ready()) return ok();
    std::lock_guard lk(mu_);
    // A row that cannot be read is passed over, so the statistic does not hold up the program's
    // start.
    if (auto row = store_->settings.GetSetting(kLaunchStatisticKey)) observeLocked(*row);
    return ok();
}

// The caller holds mu_. The spawned task's claim takes the same mutex, so it waits until that
// caller has let go.
void LaunchStatistic::observeLocked(std::string_view value) {
    if (value != kLaunchEnabled || cancel_) return;
    std::string build = buildVersion_.empty() ? release::Build().version : buildVersion_;
    auto version = launchVersion(build);
    if (!version) return;
    Context ctx = Context::WithCancel(tasks_.life());
    cancel_ = ctx;
    tasks_.Spawn([this, ctx, version = *version](const Context&) {
        std::string base = account::accountBaseURL();
        if (!claim(ctx, base)) {
            ctx.cancel();
            return;
        }
        send(Context::WithTimeout(ctx, kSendLimit), base, version);
        // cancel_ stays set: no second statistic in this process.
        ctx.cancel();
    });
}

bool LaunchStatistic::claim(const Context& ctx, std::string_view base_url) {
    // A cancelled task must return without touching cancel_: after a quick off and on, it may
    // already hold the context of a newer task.
    std::lock_guard lk(mu_);
    // Switched off meanwhile: that already cleared cancel_.
    if (ctx.done()) return false;
    if (!base_url.empty()) {
        auto changed = store_->settings.ReplaceSetting(kLaunchStatisticKey, kLaunchEnabled, kLaunchEnabledAttempted);
        if (changed && *changed) return true;
    }
    // The row keeps its value: a later start or a new switch-on tries again.
    cancel_.reset();
    return false;
}

void LaunchStatistic::send(const Context& ctx, std::string_view base_url, std::string_view version) {
    Json record{{"event", "first_launch"},
                {"product", "todo"},
                {"platform", release::kPlatform},
                {"channel", release::Build().channel},
                {"version", version}};
    network::Request req;
    req.Method = "POST";
    req.URL = std::string(base_url) + "/api/v1/public/product-journey";
    req.Set("Content-Type", "application/json");
    req.Body = json::Write(record, {.escaping = json::Escaping::Html});
    req.Ctx = ctx;
    // A plain client of its own: no proxy setting, no failure report, no redirect followed (a
    // redirect answer is the final answer).
    network::Client client(std::make_shared<network::Transport>(), kSendLimit);
    // The status and any error are dropped, because the row was claimed before the send and no
    // outcome changes it.
    if (auto res = client.Do(std::move(req)); res && res->body) res->body->Close();
}

std::vector<platform::desktop::BoundMethod> LaunchMethods(LaunchStatistic& l) {
    using platform::desktop::Method;
    return {
        Method("LaunchStatisticsEnabled", l, &LaunchStatistic::LaunchStatisticsEnabled),
        Method("SetLaunchStatistics", l, &LaunchStatistic::SetLaunchStatistics),
    };
}

}  // namespace kyv::todo::pro::launch
