/*
 * Turns the reason a tab has no session into a complete HTML page with its style inline. Route and
 * theme names are first mapped to enums; NoSessionPage then picks a constant text table by
 * language, a cause within it, and a colour rule, and formats them into one template. The tables
 * go into the markup as they are. The address file's path is the one piece of caller text that
 * reaches the page, and it passes through Escape.
 */
#include "platform/desktop/session_page.h"

#include <cctype>

#include <fmt/format.h>

namespace kyv::platform::desktop {
namespace {

// Works in a single pass over the input, so the ampersands it inserts are not escaped again. Both
// kinds of quote are replaced too, which makes the result usable inside attribute values.
std::string Escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// The primary subtag of the first language listed, lower-cased.
std::string FirstLanguage(std::string_view accept_language) {
    // Stops at the first character that is not a letter after skipping leading spaces:
    // "zh-CN,en;q=0.8" gives "zh", while "*" or an empty header gives an empty string, which the
    // caller treats as English.
    std::string out;
    for (char c : accept_language) {
        if (c == ' ' && out.empty()) continue;
        if (!std::isalpha(static_cast<unsigned char>(c))) break;
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// What one page says: why this tab has no session, and what to do.
struct Cause {
    // The last field opens the closing paragraph. NoSessionPage appends the address sentence
    // straight after it, so a language that separates sentences with a space must end this text
    // with one.
    std::string_view title, heading, cause, open;
    bool address = true;  // says where the address is
};

// The placeholders {line} and {file} are named fmt arguments, so a translation may put them in any
// order. They are parsed at run time: a misspelt name throws when the page is built instead of
// failing to compile.
struct Texts {
    std::string_view lang;
    Cause started_again, not_in_tab, unconfirmed;
    std::string_view in_file, on_line, start_again;  // where the address is, and how to get it again
};

constexpr Texts kEnglish{
    "en",
    {"Session ended", "This session has ended",
     "The program was started again. This page belongs to its earlier run, and its address has changed.",
     "Open the new address. "},
    {"No session in this tab", "This tab has no session",
     "The program is running, but this tab holds no session: it was not opened at the program's address, and no "
     "open tab of the program gave it one.",
     "Open the program's address, or open a tab of the program and reload this one. "},
    {"Open this tab?", "This tab has not asked for the session",
     "Your browser does not say which page opened this tab, so it may have been another site. It asks the "
     "program's open tabs for the session only when you click here.",
     "If you opened this tab, click \u201cOpen here\u201d; otherwise close it.", false},
    "The program printed it when it started, on the line beginning with {line}, and keeps it in this file:{file}",
    "The program printed it when it started, on the line beginning with {line}.",
    "Starting kyv-todo again prints its address again, or brings its window forward.",
};

// Members are initialised by position, so the order must match the English table.
constexpr Texts kChinese{
    "zh",
    {"会话已结束", "此会话已结束", "程序已重新启动。此页面属于它上一次的运行，地址已经改变。", "请打开新地址。"},
    {"此标签页没有会话", "此标签页没有会话",
     "程序正在运行，但此标签页没有会话：它不是在程序的地址打开的，也没有已打开的程序标签页把会话交给它。",
     "请打开程序的地址，或打开程序的一个标签页后重新加载此页。"},
    {"打开此标签页？", "此标签页尚未索取会话",
     "浏览器没有说明是哪个页面打开了此标签页，它可能来自其他网站。只有你在此点击后，它才会向程序已打开的标签页索取会话。",
     "如果此标签页是你打开的，请点击“在此打开”；否则请关闭它。", false},
    "程序启动时已把它打印在以 {line} 开头的那一行，并保存在这个文件中：{file}",
    "程序启动时已把它打印在以 {line} 开头的那一行。",
    "再次启动 kyv-todo 会再次打印它的地址，或把它的窗口带到前面。",
};

// Both colour strings start in the middle of a body rule: the caller writes the opening "body{"
// and the first closing brace here ends it.
constexpr std::string_view kLight = "color:#303133;background:#fff}code{background:#f2f3f5}";
constexpr std::string_view kDark = "color:#e5eaf3;background:#141414}code{background:#262727}";

}  // namespace

bool IsDocumentNavigation(std::string_view mode, std::string_view dest, std::string_view site, std::string_view accept) {
    // When the browser sends a mode, Accept is not consulted: "cors" is refused even if HTML is
    // accepted. A "navigate" into an iframe counts for "same-origin" but not for "cross-site".
    if (!mode.empty()) return mode == "navigate" && (dest.empty() || dest == "document" || (dest == "iframe" && site == "same-origin"));
    return accept.find("text/html") != std::string_view::npos;
}

// Names match exactly, case included; an unknown one yields no value, so the caller can tell it
// from a real cause.
std::optional<NoSession> SessionPageCause(std::string_view name) {
    if (name == "ended") return NoSession::kStartedAgain;
    if (name == "none") return NoSession::kNotInThisTab;
    if (name == "unconfirmed") return NoSession::kUnconfirmed;
    return std::nullopt;
}

PageTheme PageThemeNamed(std::string_view name) {
    if (name == "light") return PageTheme::kLight;
    if (name == "dark") return PageTheme::kDark;
    return PageTheme::kSystem;
}

std::string NoSessionPage(NoSession why, std::string_view language, PageTheme theme, std::string_view address_file) {
    const Texts& t = FirstLanguage(language) == "zh" ? kChinese : kEnglish;
    // Any cause other than the two tested here falls back to the text for a tab without a session.
    const Cause& c = why == NoSession::kStartedAgain ? t.started_again : why == NoSession::kUnconfirmed ? t.unconfirmed : t.not_in_tab;
    std::string line = "<code>KYV_UI_URL=</code>";
    // This ends up inside the template's last paragraph. The address branch closes that paragraph
    // and opens another for the restart hint, which the template then closes.
    std::string where = std::string(c.open);
    if (c.address) {
        where += address_file.empty()
                     ? fmt::format(fmt::runtime(t.on_line), fmt::arg("line", line))
                     : fmt::format(fmt::runtime(t.in_file), fmt::arg("file", "<code class=\"file\">" + Escape(address_file) + "</code>"),
                                   fmt::arg("line", line));
        where += fmt::format("</p>\n<p>{}", t.start_again);
    }
    // The browser's light or dark scheme, or the one the page that frames it shows.
    std::string colours = theme == PageTheme::kDark    ? fmt::format("body{{{}", kDark)
                          : theme == PageTheme::kLight ? fmt::format("body{{{}", kLight)
                                                       : fmt::format(":root{{color-scheme:light dark}}body{{{}@media (prefers-color-scheme:dark){{body{{{}}}", kLight, kDark);
    // Tells the browser to draw its own parts, such as scroll bars, dark as well. The system theme
    // instead declares both schemes and puts its dark rule after the light one, so that it wins
    // when the media query matches.
    if (theme == PageTheme::kDark) colours = ":root{color-scheme:dark}" + colours;
    // Doubled braces become single ones in the output. The colour rules are inserted as an
    // argument and not parsed again, so their braces are already single.
    return fmt::format(
        "<!doctype html>\n<html lang=\"{}\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>{}</title>\n"
        "<style>body{{font:15px/1.6 system-ui,sans-serif;max-width:38em;margin:12vh auto;padding:0 20px}}"
        "h1{{font-size:22px}}code{{padding:1px 5px;border-radius:4px;overflow-wrap:anywhere}}"
        "code.file{{display:block;margin:8px 0;padding:6px 10px}}{}</style>\n</head>\n<body>\n<h1>{}</h1>\n<p>{}</p>\n<p>{}</p>\n"
        "</body>\n</html>\n",
        t.lang, c.title, colours, c.heading, c.cause, where);
}

}  // namespace kyv::platform::desktop
