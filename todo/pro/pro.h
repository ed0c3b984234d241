#pragma once
// The extension, as a composition root: it makes each subsystem of todo/pro over the facilities
// (service/facilities.h: the service shell, the extension's store, the account manager as the
// source of the current account, the Controller, the application's clock) and what else it needs,
// runs their lifecycle (service/lifecycle.h) in the orders it states, and binds their method lists
// as the one "ProService" of the page, plus the updater's service.
//
//   service/     ProService: readiness, events, network settings, the shared transport; the
//                facilities and the subsystem lifecycle
//   account/     the account manager (the account in memory), its bridge, and the followers that
//                pass its changes on
//   statistics/  task ownership and the statistics page
//   focus/       the focus timer
//   feedback/    feedback and its attachments
//   launch/      the first-launch statistic
//   update/      the updater
//   sync/        cloud sync: the signed-in account's engine, its loop and the page's methods
//   store/       the extension's records, one store per area, and the tasks' operation identities
//   corehost/    the assistant core: pairing, the process, sessions, egress, the model catalogue
//   ai/          the assistant's calls: the runtime of one call and the close step, the journal,
//                the hosted model service, the connection settings, the one-shot completion, the
//                task tools, their task store and their dispatcher, the chat and its events
//   preview/     task previews of the assistant and their adoption
//   brief/       the daily and weekly briefs and their history
//   analysis/    project analysis in the background
//   voice/       voice input into the task input
//
// A new subsystem is a class of its own in its own folder: made here over the facilities and what
// else it needs, it implements Lifecycle for what it does at start, at shutdown and on an account
// change, takes its place in the orders stated here, and adds its method list to Services.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "todo/app/app.h"
#include "todo/pro/account/bridge.h"
#include "todo/pro/account/followers.h"
#include "todo/pro/ai/chat.h"
#include "todo/pro/ai/connection.h"
#include "todo/pro/ai/hosted.h"
#include "todo/pro/ai/journal.h"
#include "todo/pro/ai/oneshot.h"
#include "todo/pro/ai/runtime.h"
#include "todo/pro/ai/todos.h"
#include "todo/pro/account/manager.h"
#include "todo/pro/analysis/analysis.h"
#include "todo/pro/brief/brief.h"
#include "todo/pro/voice/voice.h"
#include "todo/pro/feedback/feedback.h"
#include "todo/pro/focus/focus.h"
#include "todo/pro/keyring/keyring.h"
#include "todo/pro/launch/launch.h"
#include "todo/pro/preview/previews.h"
#include "todo/pro/corehost/session.h"
#include "todo/pro/service/service.h"
#include "todo/pro/statistics/statistics.h"
#include "todo/pro/store/store.h"
#include "todo/pro/sync/service.h"
#include "todo/pro/update/update.h"

namespace kyv::todo::pro {

// What tests replace; the defaults are the program's.
struct Options {
    account::SecretOps secrets = account::DefaultSecretOps();
    account::FlowTiming timing;
    account::Bridge::Options bridge;
    network::Transport::Reporter report = service::networkReport;
    // The loop's tick; the channel and environment of sync's availability ("": the build's).
    std::chrono::nanoseconds syncTick = std::chrono::seconds(3);
    // How long the start waits for the credential store before it goes on signed out.
    std::chrono::nanoseconds accountLoadWait = std::chrono::seconds(3);
    // Where the assistant's own key is kept (the desktop's credential store when null).
    keyring::Keyring* keys = nullptr;
};

class proExt final : public app::Extension {
public:
    explicit proExt(const app::Host& host, Options opts = {});
    ~proExt() override;

    // The ProService (every subsystem's methods under its one qualified name) and the updater.
    std::vector<platform::desktop::BoundService> Services() override;
    // The extension's start-up, in order: the Controller's reminder and material filters match no
    // task; the store is migrated, tasks of the assistant's older identity form get their operation
    // uuids, and the chat deliveries of the last run are brought in line; the
    // service is attached (and the first-launch statistic resumed); the account is read from the
    // credential store (waited for a few seconds at most) and then refreshed in the background;
    // task ownership sets up the focus timer (segments a previous run left "running" become
    // "interrupted") and installs the real filters; sync is attached (a failure is a warning). The first failure ends it (the application
    // logs it and runs on, with every ProService call but Ping answering "pro service is not
    // initialized" when the service never got attached).
    Status Startup() override;
    // A later launch with the sign-in return link resumes the browser sign-in.
    void SecondLaunch(const std::vector<std::string>& args) override;

    service::ProService& service() { return *service_; }
    account::Manager& accounts() { return *accounts_; }
    account::Bridge& account() { return *account_; }
    statistics::Statistics& statistics() { return *statistics_; }
    ai::Runtime& runtime() { return *runtime_; }
    ai::Connection& connection() { return *connection_; }
    ai::OneShot& oneShot() { return *oneShot_; }
    ai::Chat& chat() { return *chat_; }
    preview::Previews& previews() { return *previews_; }
    sync::SyncService& sync() { return *sync_; }

private:
    update::Config updateConfig();
    void stop();

    app::Host host_;
    Options opts_;
    std::shared_ptr<store::Store> store_;
    std::shared_ptr<ai::controllerTodoStore> todos_;  // the assistant's task store
    std::unique_ptr<service::ProService> service_;
    std::shared_ptr<account::Manager> accounts_;
    std::unique_ptr<account::Bridge> account_;
    std::unique_ptr<sync::SyncService> sync_;
    std::unique_ptr<focus::FocusTimer> focus_;
    std::unique_ptr<statistics::Statistics> statistics_;
    std::unique_ptr<feedback::Feedback> feedback_;
    std::unique_ptr<launch::LaunchStatistic> launch_;
    std::unique_ptr<corehost::ModelCatalogCache> catalog_;
    std::unique_ptr<ai::Hosted> hosted_;
    std::unique_ptr<ai::RequestJournal> journal_;
    std::unique_ptr<ai::Runtime> runtime_;
    std::unique_ptr<ai::Connection> connection_;
    std::unique_ptr<ai::OneShot> oneShot_;
    std::unique_ptr<ai::Chat> chat_;
    std::unique_ptr<preview::Previews> previews_;
    std::unique_ptr<brief::Briefs> briefs_;
    std::unique_ptr<analysis::Analyses> analyses_;
    std::unique_ptr<voice::Voice> voice_;
    std::unique_ptr<update::Service> updater_;
    std::atomic<bool> running_{false};  // the application may be asked to quit
    std::unique_ptr<account::Followers> following_;  // last: unsubscribed before the subsystems go
};

// The extension of this build over the host.
std::unique_ptr<app::Extension> New(const app::Host& host);

// The extension's tables, made in the transaction that makes the database (app::Run's `schema`),
// so a new database is made with one sync. Startup repeats each step, then with nothing to do.
Status MigrateSchema(db::Tx& tx);

}  // namespace kyv::todo::pro
