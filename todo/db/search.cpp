#include "todo/db/search.h"

#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "common/unicode.h"

namespace kyv::todo::db {
namespace {

// At most this many trigrams of a needle go into the expression; todo_contains checks the rest.
constexpr std::size_t kMaxTrigrams = 6;

// The trigram tokenizer ends a text at its first NUL character: a content holding one is indexed
// as this trigram (U+10FFFF three times) instead, which every expression admits.
constexpr char kUnindexed[] = "\xF4\x8F\xBF\xBF\xF4\x8F\xBF\xBF\xF4\x8F\xBF\xBF";
constexpr char kIndexedContent[] =
    "CASE WHEN instr(CAST({0}.content AS BLOB), x'00') > 0 THEN CAST(x'F48FBFBFF48FBFBFF48FBFBF' AS TEXT) ELSE "
    "{0}.content END";

// For each code point, the other code points that lower to it (LowerSimple's mapping reversed).
const std::unordered_map<char32_t, std::vector<char32_t>>& LoweredFrom() {
    static const auto map = [] {
        std::unordered_map<char32_t, std::vector<char32_t>> m;
        for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
            if (c >= 0xD800 && c <= 0xDFFF) continue;
            UChar32 lower = u_tolower(c);
            if (lower != c) m[static_cast<char32_t>(lower)].push_back(static_cast<char32_t>(c));
        }
        return m;
    }();
    return map;
}

// The characters of a content that stand for `c` once lowered.
std::vector<char32_t> Spellings(char32_t c) {
    std::vector<char32_t> out;
    if (u_tolower(static_cast<UChar32>(c)) == static_cast<UChar32>(c)) out.push_back(c);
    if (auto it = LoweredFrom().find(c); it != LoweredFrom().end()) out.insert(out.end(), it->second.begin(), it->second.end());
    return out;
}

// One trigram as an FTS5 string.
void AppendTrigram(std::string& q, char32_t a, char32_t b, char32_t c) {
    std::string text;
    for (char32_t cp : {a, b, c}) unicode::AppendUtf8(text, cp);
    q.push_back('"');
    for (char ch : text) {
        if (ch == '"') q.push_back('"');
        q.push_back(ch);
    }
    q.push_back('"');
}

}  // namespace

Status MigrateContentSearch(Tx& tx) {
    // The triggers belong to `todos`: a migration that rebuilds that table drops them, and rows
    // written without them are not in the index. Then it is filled again, as when it is new.
    int64_t present = 0;
    KYV_TRY(tx.QueryRow("SELECT COUNT(*) FROM sqlite_master WHERE (type = 'table' AND name = 'todo_content_search') "
                        "OR (type = 'trigger' AND tbl_name = 'todos' AND name IN ('todo_content_search_insert', "
                        "'todo_content_search_update', 'todo_content_search_delete'))",
                        {}, [&](const Row& r) {
                            present = r.Int(0);
                            return ok();
                        }));
    if (present == 4) return ok();
    // Only whether a row may match is asked of it: no positions, no sizes.
    KYV_TRY(tx.Exec("CREATE VIRTUAL TABLE IF NOT EXISTS todo_content_search USING fts5(content, tokenize = 'trigram "
                    "case_sensitive 1', detail = none, columnsize = 0)"));
    KYV_TRY(tx.Exec("DELETE FROM todo_content_search"));
    KYV_TRY(tx.Exec(fmt::format("INSERT INTO todo_content_search (rowid, content) SELECT id, {} FROM todos",
                                fmt::format(kIndexedContent, "todos"))));
    std::string indexed = fmt::format(kIndexedContent, "new");
    for (const std::string& trigger : {
             fmt::format("CREATE TRIGGER IF NOT EXISTS todo_content_search_insert AFTER INSERT ON todos BEGIN "
                         "INSERT OR REPLACE INTO todo_content_search (rowid, content) VALUES (new.id, {}); END",
                         indexed),
             fmt::format("CREATE TRIGGER IF NOT EXISTS todo_content_search_update AFTER UPDATE OF id, content ON todos "
                         "BEGIN DELETE FROM todo_content_search WHERE rowid = old.id; INSERT OR REPLACE INTO "
                         "todo_content_search (rowid, content) VALUES (new.id, {}); END",
                         indexed),
             std::string("CREATE TRIGGER IF NOT EXISTS todo_content_search_delete AFTER DELETE ON todos BEGIN "
                         "DELETE FROM todo_content_search WHERE rowid = old.id; END"),
         })
        KYV_TRY(tx.Exec(trigger));
    return ok();
}

std::optional<std::string> ContentSearchMatch(std::string_view needle) {
    std::vector<std::vector<char32_t>> at;  // per code point of the needle, its spellings in a content
    for (std::size_t i = 0; i < needle.size();) {
        auto d = unicode::DecodeAt(needle, i);
        bool invalid = d.cp == unicode::kReplacement && needle.substr(i, 3) != "\xEF\xBF\xBD";
        // Invalid bytes and NUL stay with the scan, which compares bytes.
        if (invalid || d.cp == 0) return std::nullopt;
        auto spellings = Spellings(d.cp);
        if (spellings.empty()) return std::nullopt;
        at.push_back(std::move(spellings));
        i += d.width;
    }
    if (at.size() < 3) return std::nullopt;
    // Trigrams from 0 on, every third, and the last one; each as the choice of its spellings.
    std::vector<std::size_t> starts;
    for (std::size_t s = 0; s + 3 <= at.size() && starts.size() + 1 < kMaxTrigrams; s += 3) starts.push_back(s);
    if (starts.back() != at.size() - 3) starts.push_back(at.size() - 3);
    std::string q = "(";
    for (std::size_t s : starts) {
        if (q.size() > 1) q += " AND ";
        q += '(';
        bool first = true;
        for (char32_t a : at[s])
            for (char32_t b : at[s + 1])
                for (char32_t c : at[s + 2]) {
                    if (!first) q += " OR ";
                    first = false;
                    AppendTrigram(q, a, b, c);
                }
        q += ')';
    }
    q += ") OR \"";
    q += kUnindexed;
    q += '"';
    return q;
}

}  // namespace kyv::todo::db
