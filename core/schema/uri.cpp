/*
 * Resolves URI references by cutting them into views, taking missing parts from the base, folding
 * dot segments out of the path and joining the parts again. ResolveUri drives the helpers, and the
 * views point into its arguments, so text is copied only when a path is rebuilt or the result
 * composed. The functions for fragments and pointer tokens stand apart from that path and work on
 * plain text.
 */
#include "core/schema/uri.h"

#include <optional>

namespace kyv::core::schema::detail {
namespace {

// An unset optional means the part is absent; a set but empty one means its delimiter was there
// with nothing after it. Compose relies on this to keep "a?" distinct from "a".
struct UriParts {
    std::optional<std::string_view> scheme, authority, query, fragment;
    std::string_view path;
};

UriParts SplitUri(std::string_view s) {
    UriParts u;
    // The fragment is cut first and the query second, so a "?" after "#" stays in the fragment,
    // and a ":" or "/" in either is not taken for part of the scheme or path.
    if (auto hash = s.find('#'); hash != std::string_view::npos) {
        u.fragment = s.substr(hash + 1);
        s = s.substr(0, hash);
    }
    if (auto q = s.find('?'); q != std::string_view::npos) {
        u.query = s.substr(q + 1);
        s = s.substr(0, q);
    }
    auto colon = s.find(':');
    // A colon after the first slash belongs to the path, so "a/b:c" has no scheme. Without a
    // slash, find gives npos, which is greater than the colon's position.
    if (colon != std::string_view::npos && colon > 0 && s.find('/') > colon) {
        u.scheme = s.substr(0, colon);
        s = s.substr(colon + 1);
    }
    if (s.starts_with("//")) {
        s.remove_prefix(2);
        auto slash = s.find('/');
        u.authority = s.substr(0, slash);
        s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
    }
    u.path = s;
    return u;
}

std::string RemoveDotSegments(std::string_view in) {
    std::string out;
    while (!in.empty()) {
        if (in.starts_with("../")) in.remove_prefix(3);
        else if (in.starts_with("./")) in.remove_prefix(2);
        else if (in.starts_with("/./")) in.remove_prefix(2);
        else if (in == "/.") in = "/";
        else if (in.starts_with("/../") || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            auto last = out.rfind('/');
            // Drops the last segment already written. For "/a/b/../c", out is "/a/b" here and
            // becomes "/a", and the remaining "/c" then gives "/a/c". With no slash left in out,
            // everything goes, so ".." cannot climb above the root.
            out.erase(last == std::string::npos ? 0 : last);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            auto next = in.find('/', in[0] == '/' ? 1 : 0);
            out.append(in.substr(0, next));
            in = next == std::string_view::npos ? std::string_view() : in.substr(next);
        }
    }
    return out;
}

std::string Compose(const std::optional<std::string_view>& scheme, const std::optional<std::string_view>& authority,
                    std::string_view path, const std::optional<std::string_view>& query,
                    const std::optional<std::string_view>& fragment) {
    std::string r;
    if (scheme) r.append(*scheme).append(":");
    if (authority) r.append("//").append(*authority);
    r.append(path);
    if (query) r.append("?").append(*query);
    if (fragment) r.append("#").append(*fragment);
    return r;
}

}  // namespace

std::string ResolveUri(std::string_view base, std::string_view ref) {
    UriParts r = SplitUri(ref);
    if (r.scheme) return Compose(r.scheme, r.authority, RemoveDotSegments(r.path), r.query, r.fragment);
    UriParts b = SplitUri(base);
    if (r.authority) return Compose(b.scheme, r.authority, RemoveDotSegments(r.path), r.query, r.fragment);
    // A reference without a path keeps the base's path, and the base's query too unless it brings
    // its own. The base's fragment is never carried over.
    if (r.path.empty()) return Compose(b.scheme, b.authority, b.path, r.query ? r.query : b.query, r.fragment);
    std::string merged;
    if (r.path.starts_with("/")) {
        merged = std::string(r.path);
    } else if (b.authority && b.path.empty()) {
        merged = "/" + std::string(r.path);
    } else {
        // The reference replaces what follows the base's last slash: "/a/b" with "c" gives "/a/c".
        auto slash = b.path.rfind('/');
        merged = std::string(slash == std::string_view::npos ? std::string_view() : b.path.substr(0, slash + 1));
        merged.append(r.path);
    }
    // With neither scheme nor authority in the base, dot segments stay, so "../x" against an empty
    // base remains "../x".
    return Compose(b.scheme, b.authority, b.scheme || b.authority ? RemoveDotSegments(merged) : merged, r.query,
                   r.fragment);
}

std::pair<std::string, std::string> SplitFragment(std::string_view uri) {
    auto hash = uri.find('#');
    if (hash == std::string_view::npos) return {std::string(uri), ""};
    return {std::string(uri.substr(0, hash)), std::string(uri.substr(hash + 1))};
}

std::string EscapePointerToken(std::string_view token) {
    std::string s;
    for (char c : token) {
        if (c == '~') s += "~0";
        else if (c == '/') s += "~1";
        else s += c;
    }
    return s;
}

std::string UnescapePointerToken(std::string_view token) {
    std::string out;
    // One pass over the input keeps decoded text from being decoded again: "~01" becomes "~1", not
    // "/".
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
            out += token[i + 1] == '0' ? '~' : '/';
            ++i;
        } else {
            out += token[i];
        }
    }
    return out;
}

}  // namespace kyv::core::schema::detail
