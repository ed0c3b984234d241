/*
 * Parses semantic versions into digit strings, ranks two of them and decides channel membership.
 * Both newer and versionInChannel go through parseVersion first and answer false when it rejects
 * the text, so their later steps can rely on well-formed identifiers. Numbers stay strings
 * throughout, so no integer type limits their length.
 */
#include "todo/pro/update/version.h"

#include <vector>

#include <re2/re2.h>

namespace kyv::todo::pro::update {
namespace {

bool AllDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Returns at least one piece and keeps empty ones. The views point into s, which must outlive
// them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
        if (p == std::string_view::npos) return out;
        start = p + 1;
    }
}

}  // namespace

std::optional<Version> parseVersion(std::string_view text) {
    static const RE2 kSemver(
        R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(?:-([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?(?:\+([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?$)");
    if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    std::string major, minor, patch, pre, build;
    if (!RE2::FullMatch(text, kSemver, &major, &minor, &patch, &pre, &build)) return std::nullopt;
    if (!pre.empty()) {
        // The pattern lets leading zeros through after the dash, so beta.01 is turned away here
        // while beta.0 and 01a pass.
        for (auto id : Split(pre, '.'))
            if (AllDigits(id) && id.size() > 1 && id.front() == '0') return std::nullopt;
    }
    return Version{major, minor, patch, pre};
}

int compareNumber(std::string_view a, std::string_view b) {
    // Without leading zeros the longer number is larger, so 10 beats 9; at equal length text order
    // is numeric order.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool newer(std::string_view current, std::string_view candidate) {
    auto cur = parseVersion(current);
    auto cand = parseVersion(candidate);
    if (!cur || !cand) return false;
    for (auto [x, y] : {std::pair{&cur->major, &cand->major}, {&cur->minor, &cand->minor}, {&cur->patch, &cand->patch}}) {
        int c = compareNumber(*y, *x);
        if (c != 0) return c > 0;
    }
    if (cur->prerelease == cand->prerelease) return false;
    // A release ranks above its own prereleases.
    if (cur->prerelease.empty()) return false;
    if (cand->prerelease.empty()) return true;
    auto a = Split(cur->prerelease, '.');
    auto b = Split(cand->prerelease, '.');
    for (std::size_t i = 0;; ++i) {
        // Every shared identifier matched, so the longer list wins: beta.2.1 is above beta.2.
        if (i == a.size() || i == b.size()) return b.size() > a.size();
        if (a[i] == b[i]) continue;
        bool da = AllDigits(a[i]), db = AllDigits(b[i]);
        if (da && db) return compareNumber(b[i], a[i]) > 0;
        // A number ranks below text, so beta.2 to beta.x is newer.
        if (da != db) return da;
        return b[i] > a[i];
    }
}

bool versionInChannel(std::string_view version, std::string_view channel) {
    auto v = parseVersion(version);
    if (!v) return false;
    if (channel == "stable") return v->prerelease.empty();
    if (channel != "beta" && channel != "dev") return false;
    auto ids = Split(v->prerelease, '.');
    return v->prerelease.size() > 0 && ids.size() >= 2 && ids[0] == channel && AllDigits(ids[1]);
}

}  // namespace kyv::todo::pro::update
