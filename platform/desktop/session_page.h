#pragma once
// What a browser sees when it opens a page of the bridge without a valid session: after the
// program started again, an open tab still holds the old session and the old address; a tab that
// never got the session holds none.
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
};

// A short page, in Chinese when the browser's first language is Chinese and in English otherwise,
// saying why the tab has no session and where the address is: in `address_file` (when set) and on
// the KYV_UI_URL= line the program printed. No script, nothing of the application.
std::string NoSessionPage(NoSession why, std::string_view accept_language, std::string_view address_file);

}  // namespace kyv::platform::desktop
