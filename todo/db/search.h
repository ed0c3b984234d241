#pragma once
// An index of the tasks' content for searches by todo_contains: a full-text table of every row's
// content split into trigrams (three code points, case kept), which finds the rows that may hold a
// needle; todo_contains then decides on those. Triggers on `todos` keep it in step with every
// write to the table.
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "todo/db/db.h"

namespace kyv::todo::db {

inline constexpr std::string_view kContentSearchTable = "todo_content_search";

// Creates the table and its triggers when missing, and fills it from the rows already there in the
// same transaction, so a database gets it whole, once; again only when a trigger went missing.
Status MigrateContentSearch(Tx& tx);

// The MATCH expression for kContentSearchTable that every row whose lowered content holds `needle`
// (lowered as LowerSimple lowers, as todo_contains takes it) satisfies; nullopt when the index cannot
// narrow the search: fewer than three code points, or text no lowered content can hold.
std::optional<std::string> ContentSearchMatch(std::string_view needle);

}  // namespace kyv::todo::db
