#pragma once
// What a browser sees when it opens a page of the bridge without a valid session: after the
// program started again, an open tab still holds the old session and the old address; a tab that
// never got the session holds none; a tab opened in a way the bridge cannot tell the user made
// waits for a click in it. The page shows these in a frame of its own at their named routes.
#include <optional>
#include <string>
#include <string_view>

namespace kyv::platform::desktop {

// True for a browser loading a page into a tab or window, or into a frame of the page's own
// origin (the page shows this one over itself), not for a script's request: by the fetch metadata,
// or, from a browser that sends none, by an Accept that asks for HTML.
bool IsDocumentNavigation(std::string_view mode, std::string_view dest, std::string_view site, std::string_view accept);

enum class NoSession {
    kStartedAgain,  // the tab holds the session of an earlier run (its start URL, its stored secret)
    kNotInThisTab,  // the tab never got one
    kUnconfirmed,   // nothing shows the user opened the tab (no fetch metadata, no opener of the page)
};

// The route of each cause's page, below kSessionPages: "ended", "none", "unconfirmed".
inline constexpr std::string_view kSessionPages = "/_kyv/session/";
std::optional<NoSession> SessionPageCause(std::string_view name);

enum class PageTheme { kSystem, kLight, kDark };
// "light" and "dark" as the page asks; anything else follows the browser.
PageTheme PageThemeNamed(std::string_view name);

// A short page, in Chinese when `language` (a language tag, or an Accept-Language list) starts
// with Chinese and in English otherwise, saying why the tab has no session and how to get the
// address again: in `address_file` (when set), on the KYV_UI_URL= line the program printed, and
// by starting the program again. No script, nothing of the application.
std::string NoSessionPage(NoSession why, std::string_view language, PageTheme theme, std::string_view address_file);

}  // namespace kyv::platform::desktop
