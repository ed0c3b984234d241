#include "todo/pro/pro.h"

#include <cstdlib>

#include "todo/controller/controller.h"
#include "todo/pro/corehost/bindings.h"
#include "todo/pro/corehost/compiled.h"
#include "todo/db/init.h"
#include "todo/pro/ai/todos.h"
#include "todo/pro/store/identity.h"
#include "todo/pro/sync/source.h"
#include "todo/pro/account/client.h"
#include "todo/pro/update/access.h"
#include "todo/release/release.h"
#include "todo/utils/logger.h"

namespace kyv::todo::pro {

proExt::proExt(const app::Host& host, Options opts) : host_(host), opts_(std::move(opts)) {
    store_ = std::make_shared<store::Store>(host_.db, &host_.clock);
    todos_ = std::make_shared<ai::controllerTodoStore>(&host_.controller, host_.db);
    service_ = std::make_unique<service::ProService>(
        store_, [todos = todos_](std::string_view text) { return todos->Create(text); }, opts_.report);

    account::Manager::Options mo;
    mo.kv = std::make_shared<account::StoreKV>(store_);
    mo.secrets = opts_.secrets;
    mo.clock = &host_.clock;
    mo.timing = opts_.timing;
    accounts_ = account::NewBuildManager(std::move(mo), service_->networkTransport());
    // What every subsystem is made over.
    const Facilities f{service_.get(), store_, accounts_, &host_.controller, &host_.clock};
    account::Bridge::Options bo = opts_.bridge;
    bo.loadWait = opts_.accountLoadWait;
    account_ = std::make_unique<account::Bridge>(f, std::move(bo));
    sync::SyncService::Options so;
    so.secrets = opts_.secrets;
    so.tick = opts_.syncTick;
    so.clock = &host_.clock;
    sync_ = std::make_unique<sync::SyncService>(f, host_.db, std::move(so));

    // The timer's sessions belong to the account held in memory when they start.
    focus_ = std::make_unique<focus::FocusTimer>(
        focus::FocusDeps{[svc = service_.get()] { return svc->ready(); },
                         [accounts = accounts_] { return accounts->Current().scope; }, host_.db, &host_.application});
    statistics_ = std::make_unique<statistics::Statistics>(f);
    feedback_ = std::make_unique<feedback::Feedback>(f);
    launch_ = std::make_unique<launch::LaunchStatistic>(f);
    corehost::Launcher launcher{corehost::Pairing(std::string(corehost::CompiledManifest()))};
    catalog_ = std::make_unique<corehost::ModelCatalogCache>(
        [launcher](const Context& ctx) { return corehost::ReadModelCatalog(ctx, launcher); });

    // The assistant's calls: every model request goes out over the shared transport, hosted ones
    // with the account's token as the bridge hands it out.
    const std::string environment = release::Build().environment;
    auto client = [svc = service_.get()](std::chrono::milliseconds limit) { return svc->networkHTTPClient(limit); };
    auto token = [bridge = account_.get()](const Context& ctx) { return bridge->currentAccessToken(ctx); };
    auto gate = std::make_shared<ai::ExecutionGate>();
    hosted_ = std::make_unique<ai::Hosted>(accounts_, token, client);
    journal_ = std::make_unique<ai::RequestJournal>(f, *hosted_, gate, environment);
    runtime_ = std::make_unique<ai::Runtime>(ai::Runtime::Deps{
        store_, accounts_, gate,
        [journal = journal_.get()](const ai::coreRuntime& rt, const corehost::ModelFact& fact) {
            return journal->observeModel(rt, fact);
        },
        ai::LaunchStarter(launcher), client, environment,
        [this](std::weak_ptr<ai::coreRuntime> rt) -> std::shared_ptr<ai::coreDispatcher> {
            ai::coreDispatcher::Deps d{runtime_.get(), &store_->journal, todos_,
                                       [stats = statistics_.get()](const Context& ctx, std::string_view args) {
                                           return stats->assistantStatistics(ctx, args);
                                       },
                                       [previews = previews_.get()](const Context& ctx, std::string_view args) {
                                           return previews->breakdownTool(ctx, args);
                                       }};
            return std::make_shared<ai::coreDispatcher>(std::move(d), std::move(rt));
        }});
    connection_ = std::make_unique<ai::Connection>(f, opts_.keys ? *opts_.keys : keyring::Default(), *catalog_,
                                                   *hosted_, *runtime_, *journal_);
    oneShot_ = std::make_unique<ai::OneShot>(f, *connection_, *runtime_, *journal_);
    previews_ = std::make_unique<preview::Previews>(
        preview::Previews::Deps{f, todos_.get(), runtime_.get(), oneShot_.get()});
    chat_ = std::make_unique<ai::Chat>(ai::Chat::Deps{f, todos_.get(), connection_.get(), runtime_.get(),
                                                      journal_.get(), hosted_.get(), environment});
    briefs_ = std::make_unique<brief::Briefs>(brief::Briefs::Deps{f, runtime_.get(), oneShot_.get()});
    analyses_ = std::make_unique<analysis::Analyses>(analysis::Analyses::Deps{f, runtime_.get(), oneShot_.get()});
    voice_ = std::make_unique<voice::Voice>(voice::Voice::Deps{f, runtime_.get(), platform::audio::SoundServer(), token,
                                                               client, std::make_shared<voice::ThreadTimers>()});
    journal_->SetReconcilers(
        [todos = todos_, st = store_](store::AIRequest row) {
            return ai::reconcileTool(todos.get(), st->journal, std::move(row));
        },
        [chat = chat_.get()](const store::ChatSubmission& s) -> Status {
            auto r = chat->reconcileChatFacts(s);
            KYV_TRY(r);
            return ok();
        });
    runtime_->SetCloseHooks({.cancelVoice = [v = voice_.get()] { v->CancelTodoVoice(""); },
                             .cancelChatTurns = [chat = chat_.get()] { chat->cancelChatTurns(); }});
    updater_ = std::make_unique<update::Service>(updateConfig());

    // The subsystems' lifecycle: start-up in Startup, shutdown in stop, and the account change
    // here, the manager's only subscriber: the sync session ends, project analyses are cancelled,
    // then the assistant's close step (under the execution gate the account epoch moves on, voice
    // input is cancelled and every core revoked; then chat turns stop and the cores close). Of
    // these, only sync follows the account once it has changed.
    following_ = std::make_unique<account::Followers>(
        accounts_, std::vector<Lifecycle*>{sync_.get(), analyses_.get(), runtime_.get()});
}

proExt::~proExt() { stop(); }

// Background work ends before the application goes: events stop first, then the tasks.
void proExt::stop() {
    running_ = false;
    updater_->StopTasks();
    service_->Detach();
    sync_->Stop();
    account_->Stop();
    // Account work ends as on an account change: no assistant core outlives the application.
    following_->AccountChanging();
    launch_->Stop();
}

std::vector<platform::desktop::BoundService> proExt::Services() {
    platform::desktop::BoundService pro;
    pro.qualified_type = std::string(service::kQualifiedType);
    for (auto list : {service::ServiceMethods(*service_), account::AccountMethods(*account_),
                      statistics::StatisticsMethods(*statistics_), feedback::FeedbackMethods(*feedback_),
                      launch::LaunchMethods(*launch_), focus::FocusMethods(*focus_),
                      corehost::CatalogMethods(*catalog_), ai::ConnectionMethods(*connection_),
                      ai::HostedMethods(*hosted_), ai::JournalMethods(*journal_), ai::ChatMethods(*chat_), brief::BriefMethods(*briefs_),
                      analysis::AnalysisMethods(*analyses_), voice::VoiceMethods(*voice_),
                      sync::SyncMethods(*sync_), preview::PreviewMethods(*previews_)})
        for (auto& m : list) pro.methods.push_back(std::move(m));
    return {std::move(pro), updater_->Bound()};
}

update::Config proExt::updateConfig() {
    const auto& build = release::Build();
    update::Config c;
    c.Version = build.version;
    c.Environment = build.environment;
    if (auto base = account::EnvironmentBaseURL(build.environment, account::AccountOverride())) c.APIBase = *base;
    else c.ConfigError = base.error();
    // A transport of its own with the user's proxy setting and no failure reporter, plus the
    // access the update site asks of requests to its own origin.
    service::ProService* svc = service_.get();
    auto transport = std::make_shared<network::Transport>([svc] { return svc->GetNetworkConfig(); });
    auto access = update::UpdateAccess::ForBuild(build.environment, build.channel, c.APIBase);
    c.Transport = [transport, access](const network::Request& r) { return access.RoundTrip(*transport, r); };
    c.Quit = [this] {
        if (running_) host_.application.Quit();
    };
    return c;
}

Status proExt::Startup() {
    controller::Core& tasks = host_.controller.core;
    tasks.SetReminderScope(controller::MatchNoTask());
    tasks.SetMaterialScope(controller::MatchNoTask());
    running_ = true;
    host_.application.OnShutdown([this] { stop(); });

    KYV_TRY(store_->AutoMigrate());
    KYV_TRY(store::MigrateTaskOperationIdentities(host_.db));
    KYV_TRY(store_->chat.RecoverChatDeliveries());
    service_->Attach(&host_.application);
    // The launch statistic, the account, then task ownership (the focus timer, the owner table and
    // the real filters), then sync, whose failure is only a warning.
    for (Lifecycle* s : std::initializer_list<Lifecycle*>{launch_.get(), account_.get(), focus_.get(), statistics_.get()})
        KYV_TRY(s->Start());
    if (auto st = sync_->Start(); !st) utils::Warn("sync engine setup failed", {{"error", st.error().message}});
    return ok();
}

void proExt::SecondLaunch(const std::vector<std::string>& args) {
    if (app::isLoginReturn(args)) account_->ResumeBrowserLogin();
}

std::unique_ptr<app::Extension> New(const app::Host& host) { return std::make_unique<proExt>(host); }

Status MigrateSchema(db::Tx& tx) {
    KYV_TRY(store::Store::Migrate(tx));
    // A refusal here leaves the rest to be made; the extension's start runs it again and reports it.
    (void)tx.Savepoint([](db::Tx& t) { return store::MigrateTaskOperationIdentities(t); });
    KYV_TRY(db::Migrate(tx, focus::FocusRecordsTable()));
    KYV_TRY(db::MigrateStatisticsOwners(tx));
    if (sync::Available(release::Build().channel, release::Build().environment)) KYV_TRY(sync::MigrateOwnership(tx));
    return ok();
}

}  // namespace kyv::todo::pro
