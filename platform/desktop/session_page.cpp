#include "platform/desktop/session_page.h"

#include <cctype>

#include <fmt/format.h>

namespace kyv::platform::desktop {
namespace {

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
    std::string out;
    for (char c : accept_language) {
        if (c == ' ' && out.empty()) continue;
        if (!std::isalpha(static_cast<unsigned char>(c))) break;
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// What one page says: why this tab has no session, and which address to open.
struct Cause {
    std::string_view title, heading, cause, open;
};

struct Texts {
    std::string_view lang;
    Cause started_again, not_in_tab;
    std::string_view in_file, on_line;  // where the address is
};

constexpr Texts kEnglish{
    "en",
    {"Session ended", "This session has ended",
     "The program was started again. This page belongs to its earlier run, and its address has changed.",
     "Open the new address. "},
    {"No session in this tab", "This tab has no session",
     "The program is running, but this tab holds no session: it was not opened at the program's address, and no "
     "open tab of the program gave it one.",
     "Open the program's address. "},
    "The program printed it when it started, on the line beginning with {line}, and keeps it in this file:{file}",
    "The program printed it when it started, on the line beginning with {line}.",
};

constexpr Texts kChinese{
    "zh",
    {"会话已结束", "此会话已结束", "程序已重新启动。此页面属于它上一次的运行，地址已经改变。", "请打开新地址。"},
    {"此标签页没有会话", "此标签页没有会话",
     "程序正在运行，但此标签页没有会话：它不是在程序的地址打开的，也没有已打开的程序标签页把会话交给它。",
     "请打开程序的地址。"},
    "程序启动时已把它打印在以 {line} 开头的那一行，并保存在这个文件中：{file}",
    "程序启动时已把它打印在以 {line} 开头的那一行。",
};

}  // namespace

bool IsDocumentNavigation(std::string_view mode, std::string_view dest, std::string_view site, std::string_view accept) {
    if (!mode.empty()) return mode == "navigate" && (dest.empty() || dest == "document" || (dest == "iframe" && site == "same-origin"));
    return accept.find("text/html") != std::string_view::npos;
}

std::string NoSessionPage(NoSession why, std::string_view accept_language, std::string_view address_file) {
    const Texts& t = FirstLanguage(accept_language) == "zh" ? kChinese : kEnglish;
    const Cause& c = why == NoSession::kStartedAgain ? t.started_again : t.not_in_tab;
    std::string line = "<code>KYV_UI_URL=</code>";
    std::string where = std::string(c.open) +
                        (address_file.empty()
                             ? fmt::format(fmt::runtime(t.on_line), fmt::arg("line", line))
                             : fmt::format(fmt::runtime(t.in_file), fmt::arg("file", "<code class=\"file\">" + Escape(address_file) + "</code>"),
                                           fmt::arg("line", line)));
    return fmt::format(
        "<!doctype html>\n<html lang=\"{}\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>{}</title>\n"
        "<style>body{{font:15px/1.6 system-ui,sans-serif;max-width:38em;margin:12vh auto;padding:0 20px;"
        "color:#303133;background:#fff}}h1{{font-size:22px}}code{{background:#f2f3f5;padding:1px 5px;"
        "border-radius:4px;overflow-wrap:anywhere}}code.file{{display:block;margin:8px 0;padding:6px 10px}}</style>\n</head>\n<body>\n<h1>{}</h1>\n<p>{}</p>\n<p>{}</p>\n"
        "</body>\n</html>\n",
        t.lang, c.title, c.heading, c.cause, where);
}

}  // namespace kyv::platform::desktop
