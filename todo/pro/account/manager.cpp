/*
 * Holds the signed-in account: it signs in through the browser, keeps the session in the secret
 * store, renews tokens, caches the profile and tells subscribers about changes. A sign-in runs
 * from StartBrowserLogin through the polling in WaitBrowserLogin to the ticket exchange, which
 * stores the session and publishes the account. mu_ guards changes to the stored session and its
 * generation, while stateMu_ guards the copies in memory. Requests run without mu_, so code that
 * acts on an answer notes the generation first and compares it afterwards. publish() is called
 * after mu_ is released.
 */
#include "todo/pro/account/manager.h"

#include <cctype>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/unicode.h"
#include "common/url.h"
#include "todo/pro/keyring/keyring.h"
#include "todo/release/release.h"
#include "todo/utils/logger.h"

namespace kyv::todo::pro::account {

using steady = std::chrono::steady_clock;

Error ErrBrowserLoginCancelled() {
    return Error(std::string(kBrowserLoginCancelled), std::string(kBrowserLoginCancelledCode));
}
bool IsBrowserLoginCancelled(const Error& e) { return e.is(kBrowserLoginCancelledCode); }

namespace {

// Both errors are raised here with Status 0, so RefreshRefused, which wants a 401, does not
// mistake them for the service's refusal and end the session.
Error SessionExpired() { return APIError("AUTH_INVALID_TOKEN", std::string(kSessionExpiredText)); }
Error SessionMoved() { return APIError("AUTH_INVALID_TOKEN", std::string(kSessionMovedText)); }

// One refresh of a session's tokens; an answer that lacks any of them counts as a failure.
Result<refreshResponse> RefreshTokens(const Client& client, const Context& ctx, std::string_view refresh_token) {
    auto r = client.refreshSession(ctx, refresh_token);
    // A session stored without a refresh token could not be renewed later, and a lifetime of zero
    // would be due again at once. The error has Status 0, so such an answer does not sign the user
    // out.
    if (r && (r->AccessToken.empty() || r->RefreshToken.empty() || r->AccessTokenExpiresIn <= 0))
        return fail(APIError("AUTH_REFRESH_INVALID", "登录续期失败，请重新登录"));
    return r;
}

// The service refused the refresh token itself: the session is over. Any other failure leaves it
// for a later try.
bool RefreshRefused(const Error& e) {
    const ErrAPI* api = AsAPI(e);
    // Status and code must both match. A 503, or a 401 with another code such as TOKEN_EXPIRED,
    // keeps the stored session.
    return api && api->Status == 401 && api->Code == "AUTH_INVALID_TOKEN";
}

// Device id and email are carried over unchanged, because they identify the session when it is
// compared before and after a request. A lifetime of 900 gives an expiry 900 seconds after `now`.
session Renewed(session s, const refreshResponse& r, Time now) {
    s.AccessToken = r.AccessToken;
    s.RefreshToken = r.RefreshToken;
    s.AccessExpiresAt = now.Add(std::chrono::seconds(r.AccessTokenExpiresIn));
    return s;
}

// Whether a token is refreshed before its use: it expires within the margin and can be refreshed.
bool RefreshDue(const session& s, Time now) {
    // A token already past its expiry gives a negative difference and is due too. Without a
    // refresh token the answer is false, so the access token is used as it is, even when expired.
    return !s.RefreshToken.empty() && s.AccessExpiresAt.Sub(now) <= kRefreshMargin;
}

// A child of `ctx` that also ends when `extra` ends; release() ends the link and the child.
class withExtraCancel {
public:
    withExtraCancel(const Context& ctx, const Context& extra) : child_(Context::WithCancel(ctx)) {
        reg_ = extra.on_done([c = child_] { c.cancel(); });
    }
    ~withExtraCancel() { release(); }
    const Context& ctx() const { return child_; }
    // The link to `extra` is dropped before the child is cancelled. Callers release explicitly and
    // the destructor does so again, so this has to stay harmless when run twice.
    void release() {
        reg_ = Context::Registration();
        child_.cancel();
    }

private:
    Context child_;
    Context::Registration reg_;
};

bool DeadlineExpired(const Error& e) {
    // A deadline arrives in two shapes: as the bare context error, recognised by its text, or
    // wrapped by the transport as a failure of kind "timeout".
    if (e.message == kDeadlineExceeded) return true;
    const network::Failure* f = network::AsFailure(e);
    return f && f->Kind == "timeout";
}

}  // namespace

// ---- records ----

Json Appearance::ToJson() const {
    Json j = Json::object();
    if (!Theme.empty()) j["theme"] = Theme;
    if (!Language.empty()) j["language"] = Language;
    return j;
}

Result<Appearance> Appearance::FromJson(const Json& j) {
    Appearance a;
    KYV_TRY(DecodeObject(j));
    KYV_TRY(DecodeString(j, "theme", a.Theme));
    KYV_TRY(DecodeString(j, "language", a.Language));
    return a;
}

// "online" is written even when false, so the receiver can tell an offline answer, which has no
// theme or language, from a preference that was really read.
Json AppearanceResult::ToJson() const {
    Json j = Json::object();
    if (!Theme.empty()) j["theme"] = Theme;
    if (!Language.empty()) j["language"] = Language;
    j["online"] = Online;
    return j;
}

Json State::ToJson() const {
    Json j = Json::object();
    auto opt = [&j](const char* key, const std::string& v) {
        if (!v.empty()) j[key] = v;
    };
    opt("environment", Environment);
    opt("userId", UserID);
    j["loggedIn"] = LoggedIn;
    opt("email", Email);
    opt("avatarUrl", AvatarURL);
    opt("displayName", DisplayName);
    opt("deviceId", DeviceID);
    return j;
}

Json cachedProfile::ToJson() const {
    Json j{{"fetched_at", FetchedAt.RFC3339Nano()}};
    if (Prof) j["profile"] = Prof->ToJson();
    if (!DeviceID.empty()) j["device_id"] = DeviceID;
    return j;
}

// A row that cannot be read counts as no cache and is not an error, since the profile can be
// fetched again. The empty row is also what clearSessionLocked writes on sign-out.
std::optional<cachedProfile> cachedProfile::FromRow(std::string_view row) {
    if (row.empty()) return std::nullopt;
    auto j = json::Parse(row);
    if (!j || !j->is_object()) return std::nullopt;
    cachedProfile c;
    std::string fetched;
    if (!DecodeString(*j, "fetched_at", fetched) || !DecodeString(*j, "device_id", c.DeviceID)) return std::nullopt;
    if (!fetched.empty()) {
        auto t = Time::ParseRFC3339(fetched);
        if (!t) return std::nullopt;
        c.FetchedAt = *t;
    }
    if (const Json* p = json::Member(*j, "profile"); p && !p->is_null()) {
        auto prof = Profile::FromJson(*p);
        if (!prof) return std::nullopt;
        c.Prof = std::move(*prof);
    }
    return c;
}

Json session::ToJson() const {
    return Json{{"access_token", AccessToken},
                {"access_expires_at", AccessExpiresAt.RFC3339Nano()},
                {"refresh_token", RefreshToken},
                {"device_id", DeviceID},
                {"email", Email}};
}

// Unreadable text means signed out. Absent members stay empty and are tolerated, except for the
// access token, without which there is no session to speak of.
std::optional<session> session::FromStored(std::string_view text) {
    if (text.empty()) return std::nullopt;
    auto j = json::Parse(text);
    if (!j || !j->is_object()) return std::nullopt;
    session s;
    std::string expires;
    if (!DecodeString(*j, "access_token", s.AccessToken) || !DecodeString(*j, "access_expires_at", expires) ||
        !DecodeString(*j, "refresh_token", s.RefreshToken) || !DecodeString(*j, "device_id", s.DeviceID) ||
        !DecodeString(*j, "email", s.Email))
        return std::nullopt;
    if (!expires.empty()) {
        auto t = Time::ParseRFC3339(expires);
        if (!t) return std::nullopt;
        s.AccessExpiresAt = *t;
    }
    if (s.AccessToken.empty()) return std::nullopt;
    return s;
}

// The NUL bytes keep the parts apart: without them "ab" followed by "c" would hash like "a"
// followed by "bc". An empty base URL yields no scope, so data is not filed under an unconfigured
// service.
std::string dataScopeFor(std::string_view environment, std::string_view base_url, std::string_view user_id) {
    if (base_url.empty()) return "";
    std::string material(environment);
    material.push_back('\0');
    material += base_url;
    material.push_back('\0');
    material += user_id;
    return Sha256Hex(material);
}

// Uses the same recipe as AccountOf, but takes environment and address from the build and its
// override. It matches a manager's scope only if that manager was created with the same two
// values.
std::string accountDataScope(std::string_view user_id) {
    return dataScopeFor(release::Build().environment, accountBaseURL(), user_id);
}

SecretOps DefaultSecretOps() {
    SecretOps o;
    o.save = [](std::string_view e, std::string_view v) { return keyring::Default().SaveAccount(e, v); };
    o.get = [](std::string_view e) { return keyring::Default().GetAccount(e); };
    o.del = [](std::string_view e) { return keyring::Default().DeleteAccount(e); };
    return o;
}

// ---- the manager ----

struct Manager::browserFlow {
    uint64_t number = 0;
    std::string flowID, deviceName;
    // Cancelling this context is how a flow is ended from outside. It interrupts a poll or
    // exchange that is under way and wakes the waiter between polls.
    Context ctx = Context::WithCancel(Context::Background());
    bool waiting = false;
    bool wake = false;  // a queue of one signal
};

struct Manager::flight {
    // One profile fetch, shared by the SyncNow callers that saw the same session generation. The
    // other fields are read and written under syncMu_, and a joined caller keeps the record alive
    // through its own pointer after the manager has dropped it.
    uint64_t generation = 0;
    int waiters = 0;
    bool done = false;
    Status result;
};

Manager::Manager(Client client, std::string scope, Options opts)
    : scope_(std::move(scope)),
      client_(std::move(client)),
      kv_(std::move(opts.kv)),
      now_(opts.clock),
      secrets_(std::move(opts.secrets)),
      channel_(opts.channel.empty() ? release::Build().channel : std::move(opts.channel)),
      timing_(std::move(opts.timing)) {}

// Creation does not fail on a bad address or access pair. The problem is kept as the client's
// ConfigError, which its requests then return, so the application gets a manager in either case.
std::shared_ptr<Manager> Manager::NewManagerForEnvironment(std::string_view override_url, std::string_view environment,
                                                           Options opts) {
    auto base = EnvironmentBaseURL(environment, override_url);
    Client client = Client::NewClient(base ? *base : "");
    // Worked out before `opts` is moved away, with the same default the constructor applies, so
    // that the scope and channel_ name the same channel. The secret operations are copied below
    // for the same reason.
    std::string channel = opts.channel.empty() ? release::Build().channel : opts.channel;
    std::string scope = storageScope(environment, client.BaseURL, channel);
    client.Environment = std::string(environment);
    if (!base) client.ConfigError = base.error();
    SecretOps secrets = opts.secrets;
    std::shared_ptr<Manager> m(new Manager(std::move(client), std::move(scope), std::move(opts)));
    std::weak_ptr<Manager> weak = m;
    // The hook is stored inside the manager's own client. A strong pointer in it would form a
    // cycle and keep the manager alive for good, so it holds a weak one and answers "not logged
    // in" once the manager is gone.
    m->client_.OnUnauthorized = [weak](const Context& ctx) -> Result<std::string> {
        auto self = weak.lock();
        if (!self) return fail(std::string(kNotLoggedIn));
        return self->refreshAfterUnauthorized(ctx);
    };
    if (base && environment == "sandbox") {
        // The environment variable wins, and the stored pair is read only when it is blank. Having
        // neither is no error, but a secret store that fails to answer is.
        const char* env = std::getenv("KYV_TEST_ACCESS_BASIC");
        std::string pair(unicode::TrimSpace(env ? env : ""));
        if (pair.empty()) {
            auto stored = secrets.get("test-site-access-" + Sha256Hex(m->client_.BaseURL));
            if (!stored) {
                m->client_.ConfigError = APIError("TEST_SITE_ACCESS_UNAVAILABLE", "test site access could not be loaded");
            } else {
                pair = std::string(unicode::TrimSpace(*stored));
            }
        }
        if (!pair.empty()) {
            std::size_t colon = pair.find(':');
            // Both sides of the first colon must be non-empty: "a:b" and "a:b:c" pass, while ":b",
            // "a:" and "ab" become a configuration error.
            if (colon != std::string::npos && colon > 0 && colon + 1 < pair.size()) {
                m->client_.SiteAccessBasic = pair;
            } else {
                m->client_.ConfigError = APIError("TEST_SITE_ACCESS_REQUIRED", "test site access is not configured");
            }
        }
    }
    return m;
}

void Manager::SetKV(std::shared_ptr<KV> kv) {
    // An operation that copied the old pointer under mu_ keeps that store alive until it is
    // finished, so the store can be swapped while a sign-in is running.
    std::lock_guard lk(mu_);
    kv_ = std::move(kv);
}

// ---- browser sign-in ----

Result<std::string> Manager::StartBrowserLogin(const Context& ctx, std::string_view device_name, uint64_t* flow) {
    // Subscribers hear of the coming change before the first request, so they are told even if the
    // flow then fails to start and the account stays as it was.
    announceChanging();
    auto names = release::NamesFor(channel_);
    if (!names) return fail(names.error());
    auto started = client_.StartDesktopFlow(ctx, names->app_key);
    if (!started) return fail(started.error());
    auto f = std::make_shared<browserFlow>();
    f->flowID = started->FlowID;
    f->deviceName = std::string(device_name);
    std::shared_ptr<browserFlow> old;
    {
        std::lock_guard lk(flowMu_);
        // Numbers only grow, so a caller that waits with the number of a replaced flow is turned
        // away instead of joining its successor.
        f->number = ++flows_;
        old = std::exchange(flow_, f);
    }
    if (flow) *flow = f->number;
    // Cancelled outside flowMu_: the context runs the waiter's wake-up, which takes it.
    if (old) old->ctx.cancel();
    flowCv_.notify_all();
    return started->LoginURL;
}

bool Manager::sameFlow(const std::shared_ptr<browserFlow>& f) {
    std::lock_guard lk(flowMu_);
    return flow_ == f;
}

// The flow is detached under the lock and cancelled outside it, since the waiter's callback takes
// flowMu_. A poll already under way then ends as cancelled, because sameFlow no longer holds.
void Manager::CancelBrowserLogin() {
    std::shared_ptr<browserFlow> old;
    {
        std::lock_guard lk(flowMu_);
        old = std::exchange(flow_, nullptr);
    }
    if (old) old->ctx.cancel();
    flowCv_.notify_all();
}

void Manager::ResumeBrowserLogin() {
    {
        std::lock_guard lk(flowMu_);
        // Nothing is polled here. The flag only lets the waiter bring its next poll forward, and
        // several calls made before it looks count as one.
        if (flow_) flow_->wake = true;
    }
    flowCv_.notify_all();
}

namespace {

bool flowPollRateLimited(const Error& e) {
    // An error object decides by its code alone. The text search is for answers without one, whose
    // message has the form "request failed: status 429".
    if (const ErrAPI* api = AsAPI(e)) return api->Code == "RATE_LIMIT_EXCEEDED" || api->Code == "RATE_LIMITED";
    return e.message.find("status 429") != std::string::npos;
}
bool retryableFlowPoll(const Error& e) { return IsNetwork(e) || flowPollRateLimited(e); }

}  // namespace

Result<State> Manager::WaitBrowserLogin(const Context& ctx, std::optional<uint64_t> flow) {
    std::shared_ptr<browserFlow> f;
    {
        std::lock_guard lk(flowMu_);
        // Without a number the current flow is waited for, whichever it is. With one, a flow that
        // is gone or replaced counts as cancelled. A second waiter on the same flow is refused
        // too, because two would both poll and spend the same ticket.
        if (flow && (!flow_ || flow_->number != *flow)) return fail(ErrBrowserLoginCancelled());
        if (!flow_) return fail("no browser login in progress");
        if (flow_->waiting) return fail(ErrBrowserLoginCancelled());
        f = flow_;
        f->waiting = true;
    }
    // Every way out ends the flow.
    struct Finish {
        Manager* m;
        std::shared_ptr<browserFlow> f;
        ~Finish() {
            bool current;
            {
                std::lock_guard lk(m->flowMu_);
                f->waiting = false;
                // The flow is removed only if it is still the current one. A newer flow started in
                // the meantime belongs to its own waiter and must stay.
                current = m->flow_ == f;
                if (current) m->flow_.reset();
            }
            if (current) f->ctx.cancel();
            m->flowCv_.notify_all();
        }
    } finish{this, f};

    // Either context ending wakes the wait below.
    std::weak_ptr<Manager> weak = weak_from_this();
    // Taking and dropping flowMu_ before the notification matters: otherwise it could fall between
    // the waiter's check and its going to sleep, and be missed until the next deadline. The weak
    // pointer lets the callback outlive the manager.
    auto wake = [weak] {
        if (auto self = weak.lock()) {
            { std::lock_guard lk(self->flowMu_); }
            self->flowCv_.notify_all();
        }
    };
    auto caller_reg = ctx.on_done(wake);
    auto flow_reg = f->ctx.on_done(wake);

    steady::time_point deadline = steady::now();  // the first poll runs at once
    int rateLimited = 0;
    std::optional<steady::time_point> lastStart;
    auto setTimer = [&](steady::time_point now, steady::time_point at) {
        deadline = at;
        if (timing_.trace) timing_.trace({FlowTiming::Event::Timer, now, at});
    };
    // A replaced flow ends silently even if the caller's context ended too (the bridge closing
    // while the old flow's poll was still out).
    auto ended = [&]() -> std::optional<Error> {
        if (f->ctx.done() || !sameFlow(f)) return ErrBrowserLoginCancelled();
        if (ctx.done()) return *ctx.err();
        return std::nullopt;
    };

    for (;;) {
        {
            std::unique_lock lk(flowMu_);
            for (;;) {
                if (f->ctx.done()) return fail(ErrBrowserLoginCancelled());
                if (ctx.done()) return fail(*ctx.err());
                if (f->wake) {
                    f->wake = false;
                    // The next poll moves to resume_gap after the start of the last one. With a
                    // gap of 2 s and a poll begun 1 s ago it runs in 1 s, and with one begun 5 s
                    // ago at once. While rate limited the signal is used up without effect, so
                    // returning to the window cannot defeat the backoff.
                    if (rateLimited == 0 && lastStart) setTimer(steady::now(), *lastStart + timing_.resume_gap);
                    continue;
                }
                if (steady::now() >= deadline) break;
                flowCv_.wait_until(lk, deadline);
            }
        }
        if (auto e = ended()) return fail(*e);
        lastStart = steady::now();
        if (timing_.trace) timing_.trace({FlowTiming::Event::Poll, *lastStart, {}});
        withExtraCancel poll(ctx, f->ctx);
        auto status = client_.DesktopFlowStatus(poll.ctx(), f->flowID);
        poll.release();
        // Asked before the answer is looked at, because a cancelled poll comes back as some
        // request error that would otherwise be retried or reported in place of the cancellation.
        if (auto e = ended()) return fail(*e);

        if (status) {
            if (status->Status == "consumed") return fail("login flow already used");
            if (status->Status == "expired") return fail("login flow expired, start again");
            // Other states, such as "pending", fall through to the next regular poll, which also
            // ends a run of rate limits.
            if (status->Status == "completed") return finishBrowserLogin(ctx, f, status->Ticket);
            rateLimited = 0;
            auto now = steady::now();
            setTimer(now, now + timing_.poll);
            continue;
        }
        if (!retryableFlowPoll(status.error())) return fail(status.error());
        rateLimited = flowPollRateLimited(status.error()) ? rateLimited + 1 : 0;
        auto gap = timing_.poll;
        // The first rate-limited answer keeps the normal interval and each further one in a row
        // doubles it. With a poll interval of 2 s and a limit of 30 s the gaps are 2, 4, 8, 16 and
        // then 30, as 32 is capped below. A plain network failure resets the count.
        for (int i = 1; i < rateLimited && gap < timing_.max_backoff; ++i) gap *= 2;
        auto now = steady::now();
        setTimer(now, now + std::min(gap, timing_.max_backoff));
    }
}

Result<State> Manager::finishBrowserLogin(const Context& ctx, const std::shared_ptr<browserFlow>& f,
                                          std::string_view ticket) {
    // Checked before the exchange, so that the ticket of a flow nobody waits for any more is not
    // turned into a session.
    if (f->ctx.done() || !sameFlow(f)) return fail(ErrBrowserLoginCancelled());
    withExtraCancel exchange(ctx, f->ctx);
    auto got = exchangeFlowTicket(exchange.ctx(), f, ticket);
    exchange.release();
    // A session the exchange stored stays stored.
    if (f->ctx.done() || !sameFlow(f)) return fail(ErrBrowserLoginCancelled());
    if (ctx.done()) return fail(*ctx.err());
    return got;
}

Result<State> Manager::exchangeFlowTicket(const Context& ctx, const std::shared_ptr<browserFlow>& f,
                                          std::string_view ticket) {
    if (ticket.empty()) return fail("login flow completed without ticket");
    std::shared_ptr<KV> kv;
    {
        // The pointer is copied and the lock released, because installationInfo takes mu_ itself
        // and must not be entered with it held.
        std::lock_guard lk(mu_);
        kv = kv_;
    }
    auto device = installationInfo(mu_, kv.get(), scope_);
    if (!device) return fail(device.error());
    auto t = client_.ExchangeTicket(ctx, f->flowID, ticket, f->deviceName, &*device);
    if (!t) return fail(t.error());
    session s{t->AccessToken, now_->Now().Add(std::chrono::seconds(t->AccessTokenExpiresIn)), t->RefreshToken,
              t->DeviceID, std::string(unicode::TrimSpace(t->Email))};
    // The profile comes first: the account turns signed in together with its data scope, so a task
    // written once anyone can see the sign-in belongs to the account. A 401 here is the new token's
    // own answer: nothing of the previous session is refreshed for it.
    Client once = client_;
    once.OnUnauthorized = nullptr;
    // Collects the first problem after the exchange without stopping there. The session is saved
    // and published regardless, and the error is returned at the end so the caller knows that the
    // profile is missing.
    Status refreshed = ok();
    // The new token follows the rule of every token: one about to expire is refreshed before use.
    if (RefreshDue(s, now_->Now())) {
        auto r = RefreshTokens(once, ctx, s.RefreshToken);
        if (r) {
            s = Renewed(std::move(s), *r, now_->Now());
        } else if (RefreshRefused(r.error())) {
            // The service ended the new session already: signed out, as after any refused refresh.
            {
                std::lock_guard lk(mu_);
                // Raised here as well as in clearSessionLocked, which does so only after a
                // successful deletion. Requests still running for the earlier session are thus
                // outdated even if the secret store fails.
                ++sessionGeneration_;
                (void)clearSessionLocked();
            }
            publish();
            return fail(r.error());
        } else {
            refreshed = fail(r.error());
        }
    }
    std::optional<Profile> profile;
    if (refreshed) {
        if (auto got = once.GetProfile(ctx, s.AccessToken)) profile = std::move(*got);
        else refreshed = fail(got.error());
    }
    // If the caller has given up, a profile that still arrived is not cached, but the session is
    // stored below all the same.
    if (ctx.done()) refreshed = fail(*ctx.err());
    {
        std::lock_guard lk(mu_);
        // From here on a token refresh or profile fetch begun for the previous session finds
        // another generation and discards its answer.
        ++sessionGeneration_;
        // Whatever the profile or a failed refresh gave, the exchanged session is kept.
        if (auto st = saveSession(s); !st) return fail(st.error());
        std::optional<cachedProfile> c;
        if (refreshed) {
            if (!kv_) refreshed = fail("account cache is unavailable");
            else {
                c = cachedProfile{now_->Now(), *profile, s.DeviceID};
                if (auto st = kv_->SetSetting(profileKey(), json::Write(c->ToJson())); !st) {
                    // A profile that could not be stored is not kept in memory either. The account
                    // is then signed in without user id or data scope unless the cached profile
                    // already matches this session.
                    refreshed = st;
                    c.reset();
                }
            }
        }
        if (c) setAccount(s, std::move(*c));
        else setSession(s);
    }
    publish();
    State st = GetState();
    if (!refreshed) return fail(refreshed.error());
    return st;
}

// ---- the account in memory ----

namespace {

Account AccountOf(const std::optional<session>& s, const std::optional<cachedProfile>& c, const Client& client) {
    Account a;
    if (!s) return a;
    State& st = a.state;
    st.Environment = client.Environment;
    st.LoggedIn = true;
    st.Email = s->Email;
    st.DeviceID = s->DeviceID;
    // A cached profile counts only for the same device and email. After a change of account the
    // old row can therefore not lend its user id to the new session, and without a user id the
    // data scope stays empty.
    if (c && c->Prof && c->DeviceID == s->DeviceID && c->Prof->Email == s->Email) {
        st.UserID = c->Prof->UserID;
        st.AvatarURL = c->Prof->AvatarURL;
        st.DisplayName = c->Prof->DisplayName;
    }
    if (!st.UserID.empty()) a.scope = dataScopeFor(client.Environment, client.BaseURL, st.UserID);
    return a;
}

}  // namespace

std::optional<session> Manager::currentSession() {
    std::lock_guard lk(stateMu_);
    return session_;
}

std::optional<cachedProfile> Manager::currentProfile() {
    std::lock_guard lk(stateMu_);
    return profile_;
}

void Manager::setSession(std::optional<session> s) {
    // Built before stateMu_ is taken, because currentProfile locks it too. The callers hold mu_,
    // so the profile cannot be replaced between this read and the assignment.
    Account a = AccountOf(s, currentProfile(), client_);
    std::lock_guard lk(stateMu_);
    session_ = std::move(s);
    account_ = std::move(a);
}

void Manager::setAccount(session s, cachedProfile c) {
    Account a = AccountOf(s, c, client_);
    // Session, profile and derived account change under one lock, so a reader cannot see the new
    // sign-in without its data scope.
    std::lock_guard lk(stateMu_);
    session_ = std::move(s);
    profile_ = std::move(c);
    account_ = std::move(a);
}

void Manager::setProfile(std::optional<cachedProfile> c) {
    Account a = AccountOf(currentSession(), c, client_);
    std::lock_guard lk(stateMu_);
    profile_ = std::move(c);
    account_ = std::move(a);
}

Account Manager::Current() {
    std::lock_guard lk(stateMu_);
    return account_;
}

State Manager::GetState() { return Current().state; }

Status Manager::Load() {
    Status result;
    {
        std::lock_guard lk(mu_);
        std::optional<session> s;
        // A store that cannot be read is reported to the caller, yet loading goes on and publishes
        // a signed-out account. Stored text that makes no session gives the same account without
        // an error.
        if (auto raw = secrets_.get(sessionEntry())) s = session::FromStored(*raw);
        else result = fail(raw.error());
        std::optional<cachedProfile> c;
        if (kv_)
            if (auto row = kv_->GetSetting(profileKey())) c = cachedProfile::FromRow(*row);
        ++sessionGeneration_;
        // The profile goes first: on a first load there is no session yet, so the account turns
        // signed in only in the next step, with its profile already in place.
        setProfile(std::move(c));
        setSession(std::move(s));
    }
    publish();
    return result;
}

// The pointer is not owned, and the current account is not replayed: the subscriber hears of
// changes published from now on.
void Manager::Subscribe(Subscriber* s) {
    std::lock_guard lk(subsMu_);
    subscribers_.push_back(s);
}

void Manager::Unsubscribe(Subscriber* s) {
    std::unique_lock lk(subsMu_);
    std::erase(subscribers_, s);
    // Announcements work on a copy of the list, so a removed subscriber may still be about to be
    // called. Waiting for the count to reach zero lets it be destroyed afterwards. Calling this
    // from inside a notification would wait for itself.
    subsCv_.wait(lk, [this]() KYV_REQUIRES(subsMu_) { return calling_ == 0; });
}

// One announcement at a time, in order: a change made while the subscribers are being told is
// told next, by the thread that is telling them.
void Manager::publish() {
    std::unique_lock lk(subsMu_);
    if (publishing_) {
        republish_ = true;
        return;
    }
    publishing_ = true;
    do {
        republish_ = false;
        Account now = Current();
        // `continue` goes to the loop condition, and as the lock is still held no new request can
        // have come in, so the loop ends. Renewed tokens alone are not announced, since the
        // account does not contain them.
        if (now == published_) continue;
        published_ = now;
        auto subs = subscribers_;
        ++calling_;
        // Released during the calls, so that a subscriber can use the manager or cause another
        // change. That change only sets republish_ and is passed on by the next round of this
        // loop.
        lk.unlock();
        for (Subscriber* sub : subs) sub->AccountChanged(now);
        lk.lock();
        --calling_;
    } while (republish_);
    publishing_ = false;
    subsCv_.notify_all();
}

void Manager::announceChanging() {
    std::vector<Subscriber*> subs;
    {
        std::lock_guard lk(subsMu_);
        subs = subscribers_;
        // Counted like publish(), so Unsubscribe waits for these calls too. They are not queued
        // behind publishing_ and promise nothing: no change need follow.
        ++calling_;
    }
    for (Subscriber* sub : subs) sub->AccountChanging();
    {
        std::lock_guard lk(subsMu_);
        --calling_;
    }
    subsCv_.notify_all();
}

// ---- the session ----

Status Manager::saveSession(const session& s) {
    if (auto st = secrets_.save(sessionEntry(), json::Write(s.ToJson())); !st)
        return fail(CodedWrap("ACCOUNT_SESSION_STORAGE_FAILED", st.error()));
    return ok();
}

Status Manager::persistSession(const session& s) {
    // The secret store comes first: if it refuses, memory keeps the earlier session and both still
    // agree. The generation is left alone, since renewed tokens belong to the same session and a
    // profile fetch in progress remains valid.
    KYV_TRY(saveSession(s));
    setSession(s);
    return ok();
}

Status Manager::clearSessionLocked() {
    // If the entry cannot be deleted, nothing else is touched. Reporting a sign-out here would be
    // undone by the next Load, which would find the session again. The caller holds mu_.
    if (auto st = secrets_.del(sessionEntry()); !st) return st;
    ++sessionGeneration_;
    // A failure is ignored, because a row left behind is used only by a session with the same
    // device and email.
    if (kv_) (void)kv_->SetSetting(profileKey(), "");
    setProfile(std::nullopt);
    setSession(std::nullopt);
    return ok();
}

Status Manager::Logout() {
    // Told before mu_ is taken, while the session still exists, so subscribers can call back into
    // the manager.
    announceChanging();
    Status st;
    {
        std::lock_guard lk(mu_);
        st = clearSessionLocked();
    }
    publish();
    return st;
}

Result<std::string> Manager::usableToken(const Context& ctx, const std::optional<session>& expected, bool force) {
    bool signedOut = false;
    auto token = [&]() -> Result<std::string> {
        // One refresh at a time. A caller that waited here without `force` then finds the renewed
        // token and returns it without a second request. The order is refreshMu_ first, then mu_.
        std::lock_guard refresh(refreshMu_);
        std::optional<session> s;
        uint64_t generation;
        {
            std::lock_guard lk(mu_);
            s = currentSession();
            generation = sessionGeneration_;
        }
        // Sessions are compared by device and email and not by token, because a refresh in between
        // replaces the tokens of the very same session.
        if (!s || (expected && (expected->DeviceID != s->DeviceID || expected->Email != s->Email)))
            return fail(SessionExpired());
        if (!force && !RefreshDue(*s, now_->Now())) return s->AccessToken;
        if (s->RefreshToken.empty()) return fail(SessionExpired());
        // mu_ is free during the request, so a logout need not wait for the network. The request
        // carries no access token, so a 401 does not run the client's hook, which would come back
        // here and block on refreshMu_.
        auto r = RefreshTokens(client_, ctx, s->RefreshToken);
        std::lock_guard lk(mu_);
        // Checked before the result is examined: a refusal of the old refresh token must not clear
        // a session that has since taken its place.
        if (generation != sessionGeneration_) return fail(SessionMoved());
        if (!r) {
            if (RefreshRefused(r.error())) signedOut = clearSessionLocked().has_value();
            return fail(r.error());
        }
        session next = Renewed(*s, *r, now_->Now());
        if (auto st = persistSession(next); !st) return fail(st.error());
        return next.AccessToken;
    }();
    // Published only after the lambda has let go of both locks, because a subscriber may ask for a
    // token in its callback.
    if (signedOut) publish();
    return token;
}

Result<std::string> Manager::AccessToken(const Context& ctx) {
    auto s = currentSession();
    if (!s) return fail(std::string(kNotLoggedIn));
    return usableToken(ctx, s, false);
}

// The service has rejected the token although its expiry may lie ahead, so the refresh is forced.
// No session is expected, which means that the current one is renewed, whichever it is.
Result<std::string> Manager::RefreshRejectedAccessToken(const Context& ctx) { return usableToken(ctx, std::nullopt, true); }
Result<std::string> Manager::refreshAfterUnauthorized(const Context& ctx) { return usableToken(ctx, std::nullopt, true); }

// ---- the profile ----

Status Manager::SyncNow(const Context& ctx) {
    std::optional<session> s;
    uint64_t generation;
    {
        std::lock_guard lk(mu_);
        s = currentSession();
        generation = sessionGeneration_;
    }
    if (!s) return fail(std::string(kNotLoggedIn));

    std::shared_ptr<flight> mine;
    {
        std::unique_lock lk(syncMu_);
        // A running fetch is joined only if it serves the same session generation. After a change
        // of account its result would be about somebody else, so a new fetch takes its place.
        if (syncFlight_ && syncFlight_->generation == generation) {
            auto running = syncFlight_;
            std::weak_ptr<Manager> weak = weak_from_this();
            // The callback takes syncMu_, so it is registered with the lock released. If the fetch
            // ends in that gap, the wait below sees `done` and returns at once.
            lk.unlock();
            auto reg = ctx.on_done([weak] {
                if (auto self = weak.lock()) {
                    { std::lock_guard g(self->syncMu_); }
                    self->syncCv_.notify_all();
                }
            });
            lk.lock();
            ++running->waiters;
            syncCv_.wait(lk, [&] { return running->done || ctx.done(); });
            --running->waiters;
            if (!running->done) return fail(*ctx.err());
            return running->result;
        }
        mine = std::make_shared<flight>();
        mine->generation = generation;
        syncFlight_ = mine;
    }
    Status result = refreshProfile(ctx, *s, generation);
    {
        std::lock_guard lk(syncMu_);
        mine->result = result;
        mine->done = true;
        // A fetch for a newer session may have replaced this one meanwhile and must stay in place
        // for its own callers.
        if (syncFlight_ == mine) syncFlight_.reset();
    }
    syncCv_.notify_all();
    return result;
}

int Manager::profileRefreshWaiters() {
    std::lock_guard lk(syncMu_);
    // Counts the callers that joined the fetch, without the one carrying it out.
    return syncFlight_ ? syncFlight_->waiters : 0;
}

Status Manager::refreshProfile(const Context& ctx, const session& s, uint64_t generation) {
    auto token = usableToken(ctx, s, false);
    if (!token) return fail(token.error());
    // This client has the 401 hook, so a rejected token is renewed and the request repeated once.
    // No lock of the manager is held here, as that renewal takes refreshMu_ and mu_.
    auto profile = client_.GetProfile(ctx, *token);
    if (ctx.done()) return fail(*ctx.err());
    if (!profile) return fail(profile.error());
    {
        std::lock_guard lk(mu_);
        auto now = currentSession();
        // The answer may arrive after a logout or a new sign-in, and storing it then would put one
        // account's profile beside another's session.
        if (generation != sessionGeneration_ || !now || now->Email != s.Email || now->DeviceID != s.DeviceID)
            return fail(SessionMoved());
        if (!kv_) return fail("account cache is unavailable");
        cachedProfile c{now_->Now(), *profile, s.DeviceID};
        KYV_TRY(kv_->SetSetting(profileKey(), json::Write(c.ToJson())));
        setProfile(std::move(c));
    }
    publish();
    return ok();
}

std::pair<State, Status> Manager::RefreshNow(const Context& ctx) {
    Status st = SyncNow(ctx);
    // The state is returned even when the sync failed, so the caller can go on showing the cached
    // account.
    return {GetState(), st};
}

void Manager::EnsureFresh(const Context& ctx) {
    if (!currentSession()) return;
    std::optional<cachedProfile> cached = currentProfile();
    // A profile of exactly the maximum age still counts as fresh. A failed sync below is only
    // logged, and the cached profile stays in use.
    if (cached && cached->Prof && now_->Now().Sub(cached->FetchedAt) <= kProfileMaxAge) return;
    if (auto st = SyncNow(ctx); !st) utils::Warn("account sync deferred", {{"error", st.error().message}});
}

// ---- appearance, account centre, support tickets ----

Result<AppearanceResult> Manager::AppearancePreference(const Context& ctx, std::string_view device_id,
                                                       const std::optional<Appearance>& update) {
    std::optional<session> s;
    uint64_t generation;
    {
        std::lock_guard lk(mu_);
        s = currentSession();
        generation = sessionGeneration_;
    }
    if (!s || device_id.empty() || device_id != s->DeviceID) return fail(std::string(kAccountChanged));
    auto token = usableToken(ctx, s, false);
    if (!token) return fail(token.error());
    Client once = client_;
    // Without the hook a 401 is returned as it is. A forced refresh would act on the current
    // session, which may no longer be the one the token was taken from.
    once.OnUnauthorized = nullptr;
    Appearance got;
    Json body = update ? update->ToJson() : Json();
    auto st = once.call(ctx, update ? "POST" : "GET", "/api/v1/products/todo/preferences", update ? &body : nullptr,
                        *token, [&](const Json& d) -> Status {
                            auto a = Appearance::FromJson(d);
                            if (!a) return fail(a.error());
                            got = std::move(*a);
                            return ok();
                        });
    {
        std::lock_guard lk(mu_);
        // Looked at before the result, so that an answer or error belonging to an earlier account
        // is reported as a change of account.
        if (generation != sessionGeneration_) return fail(std::string(kAccountChanged));
    }
    if (!st) {
        // A read that could not reach the service gives an empty result that is not marked online.
        // A failed update is reported as an error, because the caller's change was not confirmed.
        if (!update && (IsNetwork(st.error()) || DeadlineExpired(st.error()))) return AppearanceResult{};
        return fail(st.error());
    }
    if (got.Theme.empty() || got.Language.empty()) return fail("invalid appearance response");
    return AppearanceResult{got.Theme, got.Language, true};
}

// Keeps order and repeated keys. Empty parts, parts with ";" and parts with broken escapes are
// dropped singly: "a=1&&b;c=2&d" gives ("a", "1") and ("d", ""). Only the first "=" splits, so
// "a=b=c" has the value "b=c".
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!raw.empty()) {
        std::size_t amp = raw.find('&');
        std::string_view part = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
        if (part.empty() || part.find(';') != std::string_view::npos) continue;
        std::size_t eq = part.find('=');
        auto k = url::QueryUnescape(part.substr(0, eq));
        auto v = url::QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
        if (k && v) out.emplace_back(std::move(*k), std::move(*v));
    }
    return out;
}

// Pairs are written in the order given. Sorting is left to the caller, as the parameter's name
// says.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& sorted_pairs) {
    std::string out;
    for (const auto& [k, v] : sorted_pairs) {
        if (!out.empty()) out.push_back('&');
        out += url::QueryEscape(k) + "=" + url::QueryEscape(v);
    }
    return out;
}

Result<std::string> Manager::AccountCenterURL(const Context& ctx, std::string_view destination) {
    if (destination != "/" && destination != "/security#delete-account") return fail("invalid account destination");
    State before = GetState();
    auto token = AccessToken(ctx);
    if (!token) return fail(token.error());
    auto profile = client_.GetProfile(ctx, *token);
    if (!profile) return fail(profile.error());

    auto invalid = [] { return fail(Coded("ACCOUNT_ENDPOINT_INVALID")); };
    auto portal = network::ParseURL(profile->PortalURL);
    // The address comes from the service and will receive a sign-in ticket, so it is checked
    // before one is requested. A path is tolerated here but not used, as the result is rebuilt
    // from scheme, host and port.
    if (!portal || portal->host.empty() || portal->user || portal->query || portal->fragment) return invalid();
    if (client_.Environment == "sandbox") {
        auto base = network::ParseURL(client_.BaseURL);
        // In the sandbox the portal must share scheme, host and port with the API. Elsewhere it
        // must be https on one of the two hosts fixed by the release.
        if (!base || base->scheme != portal->scheme || base->HostPort() != portal->HostPort()) return invalid();
    } else {
        const auto& hosts = release::Hosts();
        std::string host = portal->HostPort();
        if (portal->scheme != "https" || (host != hosts.account_portal_host && host != hosts.main_domain)) return invalid();
    }

    auto flow = client_.StartDesktopFlow(ctx, "web-portal");
    if (!flow) return fail(flow.error());
    std::string ticket;
    auto st = client_.call(ctx, "POST", "/api/v1/auth/desktop/flows/" + PathEscape(flow->FlowID) + "/authorize",
                           nullptr, *token, [&](const Json& d) -> Status { return DecodeString(d, "ticket", ticket); });
    if (!st) return fail(st.error());
    if (ticket.empty() || flow->FlowID.empty()) return fail(Coded("GATEWAY_PAYLOAD_INVALID"));

    State after = GetState();
    // The account may have changed during the requests. The ticket belongs to the one that asked,
    // so the link is withheld if email or device differ.
    if (!before.LoggedIn || !after.LoggedIn || before.Email != after.Email || before.DeviceID != after.DeviceID)
        return fail(Coded("AUTH_INVALID_TOKEN"));
    std::string fragment = FormEncode(
        {{"portal_flow", flow->FlowID}, {"portal_target", std::string(destination)}, {"portal_ticket", ticket}});
    // Written out as a URL fragment: every "%" of the form encoding escaped once more.
    std::string escaped;
    // A "%2F" from the form encoding becomes "%252F", so undoing the escapes of the fragment once
    // gives back the form-encoded text, ready to be parsed.
    for (char c : fragment) escaped += c == '%' ? std::string("%25") : std::string(1, c);
    return portal->scheme + "://" + portal->HostPort() + "/desktop-session#" + escaped;
}

Result<std::string> Manager::CreateSupportTicket(const Context& ctx, const Json& fields) {
    auto s = currentSession();
    if (!s) return fail(Coded("AUTH_INVALID_TOKEN"));
    auto token = usableToken(ctx, s, false);
    if (!token) return fail(token.error());
    std::string id;
    auto st = client_.call(ctx, "POST", "/api/v1/me/support/tickets", &fields, *token, [&](const Json& d) -> Status {
        KYV_TRY(DecodeObject(d));
        const Json* t = json::Member(d, "ticket");
        // A missing ticket object is let through with `id` still empty, so it ends as
        // FEEDBACK_RESPONSE_INVALID below and not as a decoding error.
        if (!t || t->is_null()) return ok();
        KYV_TRY(DecodeObject(*t));
        return DecodeString(*t, "id", id);
    });
    if (!st) return fail(st.error());
    if (id.empty()) return fail(Coded("FEEDBACK_RESPONSE_INVALID"));
    auto after = currentSession();
    // The request has already succeeded at this point, but its id is not handed to a user who has
    // since signed out or changed account.
    if (!after || after->Email != s->Email || after->DeviceID != s->DeviceID) return fail(Coded("AUTH_INVALID_TOKEN"));
    return id;
}

}  // namespace kyv::todo::pro::account
