// The first-launch statistic: with the user's consent, one anonymous record of this installation's
// first launch, sent at most once per data folder and never retried. The consent and the
// once-only mark are one settings row; the row is claimed ("enabled_attempted") before the send,
// so neither a restart nor a failed send ever sends again.
#include <re2/re2.h>

#include "todo/pro/service/service.h"
#include "todo/release/release.h"

namespace kyv::todo::pro::service {

namespace {

constexpr auto kSendLimit = std::chrono::seconds(4);

}  // namespace

std::optional<std::string> launchVersion(std::string_view build_version) {
    static const RE2 pattern{std::string(kReleaseVersionPattern)};
    std::string v(build_version.substr(0, build_version.find('+')));
    if (!RE2::FullMatch(v, pattern)) return std::nullopt;
    return v;
}

void ProService::SetLaunchBuildVersion(std::string version) {
    std::lock_guard lk(launchMu_);
    launchBuildVersion_ = std::move(version);
}

Result<bool> ProService::LaunchStatisticsEnabled() {
    KYV_TRY(ready());
    auto v = Store()->GetSetting(kLaunchStatisticKey);
    if (!v) return fail(v.error());
    return *v == kLaunchEnabled || *v == kLaunchEnabledAttempted;
}

Status ProService::SetLaunchStatistics(bool on) {
    KYV_TRY(ready());
    auto st = Store();
    std::lock_guard lk(launchMu_);
    auto row = st->GetSetting(kLaunchStatisticKey);
    KYV_TRY(row);
    bool attempted = *row == kLaunchEnabledAttempted || *row == kLaunchDisabledAttempted;
    std::string_view next = on ? (attempted ? kLaunchEnabledAttempted : kLaunchEnabled)
                               : (attempted ? kLaunchDisabledAttempted : std::string_view());
    if (*row != next) KYV_TRY(st->SetSetting(kLaunchStatisticKey, next));
    if (on) {
        observeLaunchLocked(next);
    } else if (launchCancel_) {
        launchCancel_->cancel();
        launchCancel_.reset();
    }
    return ok();
}

void ProService::startLaunchStatistics() {
    if (!ready()) return;
    auto st = Store();
    std::lock_guard lk(launchMu_);
    if (auto row = st->GetSetting(kLaunchStatisticKey)) observeLaunchLocked(*row);
}

void ProService::observeLaunchLocked(std::string_view value) {
    if (value != kLaunchEnabled || launchCancel_) return;
    std::string build = launchBuildVersion_.empty() ? release::Build().version : launchBuildVersion_;
    auto version = launchVersion(build);
    if (!version) return;
    Context ctx = Context::WithCancel(life_);
    launchCancel_ = ctx;
    spawn([this, ctx, version = *version](const Context&) {
        std::string base = accountBaseURL();
        if (!claimLaunchStatistic(ctx, base)) {
            ctx.cancel();
            return;
        }
        sendLaunchStatistic(Context::WithTimeout(ctx, kSendLimit), base, "first_launch", "todo", release::kPlatform,
                            release::Build().channel, version);
        // launchCancel_ stays set: no second statistic in this process.
        ctx.cancel();
    });
}

bool ProService::claimLaunchStatistic(const Context& ctx, std::string_view base_url) {
    std::lock_guard lk(launchMu_);
    // Switched off meanwhile: that already cleared launchCancel_.
    if (ctx.done()) return false;
    if (!base_url.empty()) {
        if (auto st = Store()) {
            auto changed = st->ReplaceSetting(kLaunchStatisticKey, kLaunchEnabled, kLaunchEnabledAttempted);
            if (changed && *changed) return true;
        }
    }
    // The row keeps its value: a later start or a new switch-on tries again.
    launchCancel_.reset();
    return false;
}

void ProService::sendLaunchStatistic(const Context& ctx, std::string_view base_url, std::string_view event,
                                     std::string_view product, std::string_view platform, std::string_view channel,
                                     std::string_view version) {
    Json record{{"event", event}, {"product", product}, {"platform", platform}, {"channel", channel}, {"version", version}};
    network::Request req;
    req.Method = "POST";
    req.URL = std::string(base_url) + "/api/v1/public/product-journey";
    req.Set("Content-Type", "application/json");
    req.Body = json::Write(record, {.escaping = json::Escaping::Html});
    req.Ctx = ctx;
    // A plain client of its own: no proxy setting, no failure report, no redirect followed (a
    // redirect answer is the final answer).
    network::Client client(std::make_shared<network::Transport>(), kSendLimit);
    if (auto res = client.Do(std::move(req)); res && res->body) res->body->Close();
}

void ProService::bindLaunchStatistics(platform::desktop::BoundService& s) {
    using platform::desktop::Args;
    s.methods.push_back({"LaunchStatisticsEnabled", [this](const Args&) -> Result<Json> {
                             auto on = LaunchStatisticsEnabled();
                             KYV_TRY(on);
                             return *on;
                         }});
    s.methods.push_back({"SetLaunchStatistics", [this](const Args& a) -> Result<Json> {
                             auto on = a.Bool(0);
                             KYV_TRY(on);
                             KYV_TRY(SetLaunchStatistics(*on));
                             return nullptr;
                         }});
}

}  // namespace kyv::todo::pro::service
