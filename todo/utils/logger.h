#pragma once
// The process-wide daily-file logger and random identifiers.
#include <concepts>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"

namespace kyv::todo::utils {

enum class Level { Info, Error };

// One file per local date in `dir`, named YYYY-MM-DD.log; standard error when the folder or
// file cannot be made (until the date changes).
class Logger {
public:
    explicit Logger(std::string dir, Clock* clock = &SystemClock::instance(), std::FILE* fallback = stderr);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void Write(Level level, std::string_view message, const std::source_location& loc);
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    Clock* clock_;
    std::FILE* fallback_;
    std::mutex mu_;
    std::FILE* file_ = nullptr;
    bool have_writer_ = false;
    bool to_fallback_ = false;
    Time date_;
};

// The one logger of the program: <config>/<data folder>/log/server_log, or the temp folder
// in place of the config folder when that cannot be found.
Logger& Log();
std::string DefaultLogDir();

namespace detail {
template <class T>
concept Texty = std::convertible_to<const T&, std::string_view>;

template <class T>
void AppendArg(std::string& out, const T& v) {
    if constexpr (Texty<T>) {
        out.append(std::string_view(v));
    } else if constexpr (std::same_as<T, kyv::Error>) {
        out.append(v.message);
    } else if constexpr (std::same_as<T, bool>) {
        out.append(v ? "true" : "false");
    } else {
        fmt::format_to(std::back_inserter(out), "{}", v);
    }
}

// Arguments joined without separators, except a space between two adjacent non-text values.
template <class... A>
std::string Sprint(const A&... args) {
    std::string out;
    bool prev_text = true;
    bool first = true;
    auto one = [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        bool is_text = Texty<T>;
        if (!first && !is_text && !prev_text) out.push_back(' ');
        AppendArg(out, a);
        prev_text = is_text;
        first = false;
    };
    (one(args), ...);
    return out;
}
}  // namespace detail

template <class... A>
struct Info {
    explicit Info(const A&... args, std::source_location loc = std::source_location::current()) {
        Log().Write(Level::Info, detail::Sprint(args...), loc);
    }
};
template <class... A>
Info(const A&...) -> Info<A...>;

template <class... A>
struct Error {
    explicit Error(const A&... args, std::source_location loc = std::source_location::current()) {
        Log().Write(Level::Error, detail::Sprint(args...), loc);
    }
};
template <class... A>
Error(const A&...) -> Error<A...>;

// Same line form as Error.
template <class... A>
struct Critical {
    explicit Critical(const A&... args, std::source_location loc = std::source_location::current()) {
        Log().Write(Level::Error, detail::Sprint(args...), loc);
    }
};
template <class... A>
Critical(const A&...) -> Critical<A...>;

// A warning outside the daily log: the key-value record "WARN <message> key=value ..." on standard
// error. A text value is quoted (as a JSON string) when it is empty or holds a space, a control
// character, "=" or a quote; numbers and booleans are written as they are.
using WarnAttrs = std::initializer_list<std::pair<std::string_view, Json>>;
std::string FormatWarnLine(std::string_view message, WarnAttrs attrs);
void Warn(std::string_view message, WarnAttrs attrs = {});
// The same record at another level ("ERROR ...").
std::string FormatRecordLine(std::string_view level, std::string_view message, WarnAttrs attrs);
void ErrorRecord(std::string_view message, WarnAttrs attrs = {});

// A random version-4 UUID, 36 lower-case characters.
std::string GenUUID();

// "YYYY/MM/DD HH:MM:SS Program crashed with error: <failure>\nStack Trace:\n<stack>\n"
std::string FormatCrashRecord(const Time& local_now, std::string_view failure, std::string_view stack);

// "YYYY/MM/DD HH:MM:SS <message>\n": the fatal and start-up notice line of standard error.
std::string FormatNoticeLine(const Time& local_now, std::string_view message);

}  // namespace kyv::todo::utils
