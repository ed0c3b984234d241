#pragma once
// The records of refused local changes as the page sees them: the list, one conflict beside the
// current record with a fingerprint of everything shown, and the identity of a restored copy.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/time.h"
#include "todo/model/model.h"

namespace kyv::todo::pro::sync {

inline constexpr std::string_view kConflictNotFound = "CONFLICT_NOT_FOUND";
inline constexpr std::string_view kConflictAlreadyResolved = "CONFLICT_ALREADY_RESOLVED";
inline constexpr std::string_view kConflictChanged = "CONFLICT_CHANGED";
// A refused deletion keeps no version of the record to copy.
inline constexpr std::string_view kDeletionNotRestorable =
    "a deletion has no local copy to restore; ignore the conflict instead";
inline constexpr std::string_view kRestoreAction = "restore";
inline constexpr std::string_view kIgnoreAction = "ignore";
inline constexpr int64_t kConflictListLimit = 100;

// One entry of the list; JSON {"id", "content", "operation", "createdAt"}.
struct ConflictCopy {
    uint64_t ID = 0;
    std::string Content;
    std::string Operation;
    Time CreatedAt;
    Json ToJson() const;
};

// One side of a conflict; every member always written, in this order.
struct ConflictVersion {
    std::string Kind, Content;
    bool Done = false, Deleted = false, Archived = false, CompletionTimeUnknown = false;
    std::string DueDate;
    std::optional<Time> Due;
    int64_t Priority = 0;
    std::string PlannedDate, FocusDate, ProjectName;
    bool HasProject = false;
    std::string ParentTitle;
    bool HasParent = false;
    std::optional<std::vector<std::string>> ImageKeys;
    int64_t ImageCount = 0;
    std::optional<std::vector<model::TaskMaterial>> Materials;
    std::string Goal;
    Json ToJson() const;
};

struct ConflictDetail {
    uint64_t ID = 0;
    std::string Operation;
    Time CreatedAt;
    ConflictVersion Local;
    std::optional<ConflictVersion> Current;
    std::string Fingerprint;
    Json ToJson() const;
};

// The uuid of the copy that restores a conflict: the same for the same account and conflict.
std::string conflictCopyUUID(std::string_view scope, uint64_t id);

// The status after a restore whose copy came without the named pictures, which neither this
// device nor the service held: 'restored copy lacks picture "a.png": neither this device nor the
// sync service holds it', or for several 'pictures "a.png", "b.png"' and 'them'.
std::string RestoredWithout(const std::vector<std::string>& pictures);

}  // namespace kyv::todo::pro::sync
