#pragma once
// What a browser sees when it opens a page of the bridge without a valid session: after the
// program started again, an open tab still holds the old session and the old address.
#include <string>
#include <string_view>

namespace kyv::platform::desktop {

// True for a browser loading a page into a tab or window (not a frame, not a script's request):
// by the fetch metadata, or, from a browser that sends none, by an Accept that asks for HTML.
bool IsDocumentNavigation(std::string_view mode, std::string_view dest, std::string_view accept);

// A short page, in Chinese when the browser's first language is Chinese and in English otherwise,
// saying that the session ended and where the new address is: in `address_file` (when set) and on
// the KYV_UI_URL= line the program printed. No script, nothing of the application.
std::string SessionEndedPage(std::string_view accept_language, std::string_view address_file);

}  // namespace kyv::platform::desktop
