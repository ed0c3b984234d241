#pragma once
// The brief history of the assistant's daily and weekly briefs, per data scope (pro_brief_history).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "common/time.h"
#include "todo/db/db.h"
#include "todo/pro/store/area.h"

namespace kyv::todo::pro::store {

struct BriefHistory {
    std::string ID;
    std::string Scope;
    std::string RequestID;
    std::string Intent;
    std::string State;
    std::string Kind;
    std::string Day;
    std::string PeriodEnd;
    std::string Language;
    std::string Text;
    std::string AsOf;
    std::string PayloadJSON;
    std::string SourceJSON;
    Time GeneratedAt;
    Time CreatedAt;
    Time UpdatedAt;
    std::optional<Time> DeletedAt;
    Json ToJson() const;
};

struct BriefHistoryQuery {
    std::string Kind;
    std::string From;
    std::string To;
    int64_t Page = 0;
    int64_t PageSize = 0;
    static Result<BriefHistoryQuery> FromJson(const Json& j);
};

struct BriefHistorySummary {
    std::string ID;
    std::string Kind;
    std::string Day;
    std::string PeriodEnd;
    std::string Language;
    Time GeneratedAt;
    std::string Excerpt;
    Json ToJson() const;
};

struct BriefHistoryPage {
    std::vector<BriefHistorySummary> Items;
    int64_t Total = 0;
    int64_t Page = 0;
    int64_t PageSize = 0;
    Json ToJson() const;
};

// Lower-case hexadecimal SHA-256 of the text.
std::string BriefIntent(std::string_view text);
Status ValidateBriefQuery(const BriefHistoryQuery& q);

class Briefs : detail::Area {
public:
    explicit Briefs(std::shared_ptr<db::DB> db, Clock* clock = &SystemClock::instance()) : Area(std::move(db), clock) {}
    // The area's table and its index, inside the caller's transaction.
    static Status Migrate(db::Tx& tx);

    // Brief history.
    struct BegunBrief {
        BriefHistory brief;
        bool created = false;
    };
    Result<BegunBrief> BeginBrief(BriefHistory b);
    Status CompleteBrief(const BriefHistory& b);
    Status FailBrief(std::string_view scope, std::string_view id);
    Result<BriefHistory> GetBrief(std::string_view scope, std::string_view id);
    Result<std::optional<BriefHistory>> LatestBrief(std::string_view scope, std::string_view kind,
                                                    std::string_view day, std::string_view language);
    // The page record echoes the query's page and size and has a list, also on failure.
    BriefHistoryPage ListBriefs(std::string_view scope, const BriefHistoryQuery& q, Status* status);
    Status DeleteBriefs(std::string_view scope, const std::vector<std::string>& ids);
    Status ClearBriefs(std::string_view scope);
};

// Inside the caller's transaction: every live brief row of the scope (only those ids, when given)
// becomes "deleted", scrubbed of its text, payload and source.
Status eraseBriefs(db::Tx& tx, std::string_view scope, const std::vector<std::string>* ids, const Time& now);

}  // namespace kyv::todo::pro::store
