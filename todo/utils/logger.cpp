/*
 * Writes log lines to one file per local date and builds the one-line records meant for standard
 * error. Logger::Write does everything under one lock: it picks the output, formats the line and
 * writes it. It opens a file on the first line and again when the local date has changed; if that
 * fails, lines go to the fallback stream. The Format functions only return text, and Warn and
 * ErrorRecord write theirs straight to standard error, past the logger's lock and file.
 */
#include "todo/utils/logger.h"

#include <cerrno>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unicode.h"
#include "common/uuid.h"
#include "platform/paths/paths.h"
#include "todo/release/release.h"

namespace kyv::todo::utils {
namespace {

std::string SlashDate(const CivilTime& c) { return fmt::format("{:04d}/{:02d}/{:02d}", c.year, c.month, c.day); }

// A source file's name from the top of the source tree. The build maps the source folder away
// (-fmacro-prefix-map), but through ccache the compiler is given the name relative to the build
// folder beside it: "../todo/...".
std::string_view TreeName(std::string_view file) {
    for (;;) {
        if (file.starts_with("../")) file.remove_prefix(3);
        else if (file.starts_with("./")) file.remove_prefix(2);
        else return file;
    }
}

// Compares calendar fields, not elapsed time: 23:59:59.9 and 00:00:00.1 are 200 ms apart and still
// differ.
bool SameDate(const Time& a, const Time& b) {
    auto x = a.Civil(), y = b.Civil();
    return x.year == y.year && x.month == y.month && x.day == y.day;
}


}  // namespace

// Opens nothing yet. The clock and the fallback stream are borrowed: they must outlive the logger,
// which never closes them.
Logger::Logger(std::string dir, Clock* clock, std::FILE* fallback)
    : dir_(std::move(dir)), clock_(clock), fallback_(fallback) {}

Logger::~Logger() {
    if (file_ != nullptr) std::fclose(file_);
}

void Logger::Write(Level level, std::string_view message, const std::source_location& loc) {
    const char* prefix = level == Level::Info ? "[INFO] " : "[ERROR] ";
    std::lock_guard lk(mu_);
    Time now = clock_->Now().Local();
    // Any other date counts, so a clock set back reopens the earlier day's file and appends to it.
    if (!have_writer_ || !SameDate(now, date_)) {
        if (file_ != nullptr) {
            std::fclose(file_);
            file_ = nullptr;
        }
        have_writer_ = true;
        // Date and fallback are set before the attempt, so a failure holds for the rest of the day
        // and is not retried on each line.
        date_ = now;
        to_fallback_ = true;
        if (platform::paths::MkdirAll(dir_, 0755)) {
            std::string path = dir_ + "/" + now.Date() + ".log";
            // The mode is given to open itself: the umask is process-wide, and changing it here
            // would race with other threads creating files.
            int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) {
                file_ = ::fdopen(fd, "a");
                // Without a stream nothing else would close the descriptor.
                if (file_ == nullptr) ::close(fd);
            }
            if (file_ != nullptr) to_fallback_ = false;
        }
    }
    CivilTime c = now.Civil();
    std::string line = prefix;
    if (to_fallback_) {
        // The short form has neither a fraction of a second nor a source position.
        line += fmt::format("{} {:02d}:{:02d}:{:02d} ", SlashDate(c), c.hour, c.minute, c.second);
    } else {
        line += fmt::format("{} {:02d}:{:02d}:{:02d}.{:06d} {}:{}: ", SlashDate(c), c.hour, c.minute, c.second,
                            c.nanosecond / 1000, TreeName(loc.file_name()), loc.line());
    }
    line.append(message);
    // A message that brings its own newline does not get a second one.
    if (message.empty() || message.back() != '\n') line.push_back('\n');
    std::FILE* out = to_fallback_ ? fallback_ : file_;
    // The whole line goes out in one call and is flushed at once, so it does not sit in the buffer
    // if the process dies.
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

std::string DefaultLogDir() {
    auto cfg = platform::paths::UserConfigDir();
    std::string base = (cfg && !cfg->empty()) ? *cfg : platform::paths::TempDir();
    return base + "/" + release::Names().data_folder + "/log/server_log";
}

Logger& Log() {
    static Logger* logger = new Logger(DefaultLogDir());  // lives until exit; used by exit paths too
    return *logger;
}

std::string GenUUID() { return uuid::NewRandom(); }

namespace {

// True for text that would make a key=value record ambiguous or break its line.
bool NeedsQuotes(std::string_view s) {
    if (s.empty() || !unicode::IsValidUtf8(s)) return true;
    for (unsigned char c : s)
        if (c <= ' ' || c == 0x7f || c == '=' || c == '"') return true;
    return false;
}

}  // namespace

std::string FormatWarnLine(std::string_view message, WarnAttrs attrs) { return FormatRecordLine("WARN", message, attrs); }

std::string FormatRecordLine(std::string_view level, std::string_view message, WarnAttrs attrs) {
    std::string line = std::string(level) + " " + std::string(message);
    for (const auto& [key, value] : attrs) {
        line.append(" ").append(key).append("=");
        // Only plain text goes in bare. Other strings get JSON quotes and escapes, while numbers
        // and booleans come out of the same writer without quotes.
        if (value.is_string() && !NeedsQuotes(value.get_ref<const std::string&>()))
            line += value.get_ref<const std::string&>();
        else
            line += json::Write(value);
    }
    return line + "\n";
}

void Warn(std::string_view message, WarnAttrs attrs) {
    std::string line = FormatWarnLine(message, attrs);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void ErrorRecord(std::string_view message, WarnAttrs attrs) {
    std::string line = FormatRecordLine("ERROR", message, attrs);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string FormatNoticeLine(const Time& t, std::string_view message) {
    CivilTime c = t.Civil();
    return fmt::format("{} {:02d}:{:02d}:{:02d} {}\n", SlashDate(c), c.hour, c.minute, c.second, message);
}

std::string FormatCrashRecord(const Time& t, std::string_view failure, std::string_view stack) {
    CivilTime c = t.Civil();
    return fmt::format("{} {:02d}:{:02d}:{:02d} Program crashed with error: {}\nStack Trace:\n{}\n", SlashDate(c), c.hour,
                       c.minute, c.second, failure, stack);
}

}  // namespace kyv::todo::utils
