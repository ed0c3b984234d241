#include "todo/pro/pro.h"

#include <cstdlib>

#include "todo/controller/controller.h"
#include "todo/pro/corehost/bindings.h"
#include "todo/pro/corehost/compiled.h"
#include "todo/db/init.h"
#include "todo/pro/service/identity.h"
#include "todo/pro/sync/source.h"
#include "todo/pro/service/todos.h"
#include "todo/pro/account/client.h"
#include "todo/pro/update/access.h"
#include "todo/release/release.h"
#include "todo/utils/logger.h"

namespace kyv::todo::pro {

proExt::proExt(const app::Host& host, Options opts) : host_(host), opts_(std::move(opts)) {
    store_ = std::make_shared<store::Store>(host_.db, &host_.clock);
    service_ = std::make_unique<service::ProService>(
        store_, std::make_shared<service::controllerTodoStore>(&host_.controller, host_.db), opts_.report);

    account::Manager::Options mo;
    mo.kv = std::make_shared<account::StoreKV>(store_);
    mo.secrets = opts_.secrets;
    mo.clock = &host_.clock;
    mo.timing = opts_.timing;
    accounts_ = account::NewBuildManager(std::move(mo), service_->networkTransport());
    account_ = std::make_unique<account::Bridge>(*service_, accounts_, opts_.bridge);
    sync::SyncService::Options so;
    so.secrets = opts_.secrets;
    so.tick = opts_.syncTick;
    so.clock = &host_.clock;
    sync_ = std::make_unique<sync::SyncService>(*service_, accounts_, host_.db, std::move(so));

    // The timer's sessions belong to the account held in memory when they start.
    focus_ = std::make_unique<focus::FocusTimer>(
        focus::FocusDeps{[svc = service_.get()] { return svc->ready(); },
                         [accounts = accounts_] { return accounts->Current().scope; }});
    statistics_ = std::make_unique<statistics::Statistics>(*service_, host_.controller, accounts_, host_.clock);
    feedback_ = std::make_unique<feedback::Feedback>(*service_, accounts_);
    launch_ = std::make_unique<launch::LaunchStatistic>(*service_);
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
    journal_ = std::make_unique<ai::RequestJournal>(*service_, accounts_, *hosted_, gate, environment);
    runtime_ = std::make_unique<ai::Runtime>(ai::Runtime::Deps{
        store_, accounts_, gate,
        [journal = journal_.get()](const ai::coreRuntime& rt, const corehost::ModelFact& fact) {
            return journal->observeModel(rt, fact);
        },
        ai::LaunchStarter(launcher), client, environment,
        [this](std::weak_ptr<ai::coreRuntime> rt) -> std::shared_ptr<corehost::ToolDispatcher> {
            ai::coreDispatcher::Deps d{runtime_.get(), &store_->journal, service_->todos(),
                                       [stats = statistics_.get()](const Context& ctx, std::string_view args) {
                                           return stats->assistantStatistics(ctx, args);
                                       },
                                       [previews = previews_.get()](const Context& ctx, std::string_view args) {
                                           return previews->breakdownTool(ctx, args);
                                       }};
            return std::make_shared<ai::coreDispatcher>(std::move(d), std::move(rt));
        }});
    connection_ = std::make_unique<ai::Connection>(*service_, accounts_, opts_.keys ? *opts_.keys : keyring::Default(),
                                                   *catalog_, *hosted_, *runtime_, *journal_);
    oneShot_ = std::make_unique<ai::OneShot>(*service_, *connection_, *runtime_, *journal_, host_.clock);
    previews_ = std::make_unique<preview::Previews>(preview::Previews::Deps{
        service_.get(), accounts_, runtime_.get(), oneShot_.get(), &host_.controller, &host_.clock});
    chat_ = std::make_unique<ai::Chat>(ai::Chat::Deps{service_.get(), accounts_, connection_.get(), runtime_.get(),
                                                      journal_.get(), hosted_.get(), environment, &host_.clock});
    briefs_ = std::make_unique<brief::Briefs>(
        brief::Briefs::Deps{service_.get(), accounts_, runtime_.get(), oneShot_.get(), &host_.controller});
    analyses_ = std::make_unique<analysis::Analyses>(analysis::Analyses::Deps{
        service_.get(), accounts_, runtime_.get(), oneShot_.get(), &host_.controller, &host_.clock});
    voice_ = std::make_unique<voice::Voice>(voice::Voice::Deps{service_.get(), accounts_, runtime_.get(),
                                                               platform::audio::SoundServer(), token, client,
                                                               std::make_shared<voice::ThreadTimers>()});
    journal_->SetReconcilers(
        [todos = service_->todos(), st = store_](store::AIRequest row) {
            return ai::reconcileTool(todos.get(), st->journal, std::move(row));
        },
        [chat = chat_.get()](const store::ChatSubmission& s) -> Status {
            auto r = chat->reconcileChatFacts(s);
            KYV_TRY(r);
            return ok();
        });
    runtime_->SetCloseHooks({.cancelAnalyses = [a = analyses_.get()] { a->cancelProjectAnalyses(); },
                            .stopSyncSession = [sync = sync_.get()] { sync->stopSyncSession(); },
                            .cancelVoice = [v = voice_.get()] { v->CancelTodoVoice(""); },
                             .cancelChatTurns = [chat = chat_.get()] { chat->cancelChatTurns(); }});
    updater_ = std::make_unique<update::Service>(updateConfig());
}

proExt::~proExt() { stop(); }

// Background work ends before the application goes: events stop first, then the tasks.
void proExt::stop() {
    running_ = false;
    updater_->StopTasks();
    service_->Detach();
    sync_->stopSync();
    account_->StopTasks();
    // No assistant core outlives the application.
    runtime_->closeCoreRuntime();
    launch_->StopTasks();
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
    KYV_TRY(service::MigrateTaskOperationIdentities(host_.db));
    KYV_TRY(store_->chat.RecoverChatDeliveries());
    service_->Attach(&host_.application);
    launch_->Start();
    account_->Start(opts_.accountLoadWait);
    // Task ownership: the focus timer, then the owner table and the real filters.
    KYV_TRY(focus_->initFocus(host_.db, &host_.application));
    KYV_TRY(statistics_->Attach());
    if (auto st = sync_->AttachSync(); !st) utils::Warn("sync engine setup failed", {{"error", st.error().message}});
    return ok();
}

void proExt::SecondLaunch(const std::vector<std::string>& args) {
    if (app::isLoginReturn(args)) account_->ResumeBrowserLogin();
}

std::unique_ptr<app::Extension> New(const app::Host& host) { return std::make_unique<proExt>(host); }

Status MigrateSchema(db::Tx& tx) {
    KYV_TRY(store::Store::Migrate(tx));
    // A refusal here leaves the rest to be made; the extension's start runs it again and reports it.
    (void)tx.Savepoint([](db::Tx& t) { return service::MigrateTaskOperationIdentities(t); });
    KYV_TRY(db::Migrate(tx, focus::FocusRecordsTable()));
    KYV_TRY(db::MigrateStatisticsOwners(tx));
    if (sync::Available(release::Build().channel, release::Build().environment)) KYV_TRY(sync::MigrateOwnership(tx));
    return ok();
}

}  // namespace kyv::todo::pro
