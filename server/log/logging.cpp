// `init_tracing`: the filter, the console, the log file writer thread and the
// forwarding of plain spdlog records into the same pipeline.
#include "log/logging.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "base/file_io.hpp"
#include "base/text_display.hpp"
#include "log/log_rotation.hpp"
#include "pipeline.hpp"

namespace vyr::server {
namespace {

using log::Level;

// Decides which log lines get through, how they look and how they reach the file. init_tracing
// builds a LogFilter from VYR_LOG, opens the log file, starts a writer thread and only then
// publishes the pipeline, so an error on the way leaves nothing installed. Lines for the file
// cross a LineQueue whose lock is not held while the disk is written; one thread drains it and
// alone uses the RotatingLogFile. That thread and the LogWriterGuard share one FileWriter record,
// and releasing the guard stops the queue, waits a bounded time, then joins or detaches the
// thread.
constexpr std::string_view target = "vyr_server";

// Strips spaces and tabs only; a newline stays and makes the level or target around it fail to
// parse.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Folds ASCII letters alone, so the result does not depend on the locale. The four-iterator
// std::equal also compares lengths, so "info" does not match "information".
bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

std::optional<Level> parse_level(std::string_view word) {
    static constexpr std::pair<std::string_view, Level> levels[] = {{"off", Level::Off},     {"error", Level::Error},
                                                                    {"warn", Level::Warn},   {"info", Level::Info},
                                                                    {"debug", Level::Debug}, {"trace", Level::Trace}};
    for (const auto& [name, level] : levels) {
        if (iequals(word, name)) return level;
    }
    return std::nullopt;
}

// Restricts the character set only; the position of the colons is not checked, so "a:b" passes as
// well as "a::b".
bool valid_target(std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
    });
}

// `module` is `prefix` or one of its submodules.
bool covers(std::string_view prefix, std::string_view module) {
    // The "::" test keeps the match on a module boundary: "vyr_server" covers "vyr_server::net"
    // but not "vyr_server2".
    return module.starts_with(prefix) &&
           (module.size() == prefix.size() || module.substr(prefix.size()).starts_with("::"));
}

}  // namespace

// ---- filter -------------------------------------------------------------------

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
    // For "info,vyr_server=debug" the loop sets default_ to Info and adds one directive at Debug,
    // and max_ ends as Debug.
    LogFilter filter;
    while (true) {
        const auto comma = text.find(',');
        const std::string_view piece = trim(text.substr(0, comma));
        // Empty pieces are skipped, so "info,,debug" and a trailing comma are accepted. Of several
        // bare levels the last one stands.
        if (!piece.empty()) {
            const auto eq = piece.find('=');
            if (eq == std::string_view::npos) {
                const auto level = parse_level(piece);
                // One bad piece rejects the whole text, so a half-understood filter is never
                // returned.
                if (!level) return std::nullopt;
                filter.default_ = level;
            } else {
                const std::string_view name = trim(piece.substr(0, eq));
                const auto level = parse_level(trim(piece.substr(eq + 1)));
                if (!level || !valid_target(name)) return std::nullopt;
                // A repeated target replaces its earlier entry: "a=info,a=trace" leaves a single
                // directive at Trace.
                std::erase_if(filter.targets_, [&](const Directive& d) { return d.target == name; });
                filter.targets_.push_back({std::string(name), *level});
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    // enabled() stops at the first directive that covers the event, so longer names must come
    // first for the most specific one to win.
    std::stable_sort(filter.targets_.begin(), filter.targets_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    // max_ is the most verbose level any directive admits. It lets enabled() refuse early and sets
    // the level of the spdlog logger.
    filter.max_ = filter.default_.value_or(Level::Off);
    for (const auto& d : filter.targets_) filter.max_ = std::max(filter.max_, d.level);
    return filter;
}

// The result is dereferenced unchecked, so default_text must stay a text that parse accepts.
LogFilter LogFilter::default_filter() { return *parse(default_text); }

LogFilter LogFilter::from_env_value(const char* value) {
    if (value == nullptr || !is_valid_utf8(value)) return default_filter();
    return parse(value).value_or(default_filter());
}

bool LogFilter::enabled(Level level, std::string_view event_target) const noexcept {
    // An event at Off is refused here, because it would otherwise pass the comparisons below as
    // the lowest level.
    if (level > max_ || level == Level::Off) return false;
    for (const auto& d : targets_) {
        // The first covering directive decides alone, even when it refuses: with
        // "a=debug,a::b=off" an event of "a::b" is dropped although "a" would admit it.
        if (covers(d.target, event_target)) return level <= d.level;
    }
    return default_ && level <= *default_;
}

namespace log_detail {

bool colour_from_env_value(const char* no_color) {
    return no_color == nullptr || *no_color == '\0' || !is_valid_utf8(no_color);
}

// ---- line format ------------------------------------------------------------------

void format_line(std::string& out, std::chrono::system_clock::time_point when, Level level, std::string_view target,
                 std::string_view message, std::string_view fields, bool colour) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
    // Division truncates toward zero, so times before 1970 need one second less. At -1 microsecond
    // this gives second -1, and the next line gives the fraction 999999.
    const std::time_t secs = static_cast<std::time_t>(micros / 1'000'000 - (micros % 1'000'000 < 0 ? 1 : 0));
    const auto frac = ((micros % 1'000'000) + 1'000'000) % 1'000'000;
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    const auto stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    // Appends to `out` and leaves what it already holds. `fields` follows the message directly, so
    // it must bring its own leading space.
    auto it = std::back_inserter(out);
    if (!colour) {
        fmt::format_to(it, "{} {:>5} {}: {}{}\n", stamp, log::to_string(level), target, message, fields);
        return;
    }
    std::string_view tint = "";
    switch (level) {
    case Level::Error: tint = "\x1b[31m"; break;
    case Level::Warn: tint = "\x1b[33m"; break;
    case Level::Info: tint = "\x1b[32m"; break;
    case Level::Debug: tint = "\x1b[34m"; break;
    default: tint = "\x1b[35m"; break;
    }
    // Time and target are dim, the level is tinted, and each part ends with a reset so that the
    // message keeps the terminal's own style.
    fmt::format_to(it, "\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m \x1b[2m{}:\x1b[0m {}{}\n", stamp, tint, log::to_string(level),
                   target, message, fields);
}

// ---- the file queue and its writer ------------------------------------------------

bool LineQueue::push(std::string line) {
    {
        const std::lock_guard lock(mutex_);
        // A full queue refuses the line instead of blocking, so a slow disk cannot stall the
        // threads that log.
        if (stopped_ || lines_.size() >= capacity_) return false;
        lines_.push_back(std::move(line));
    }
    ready_.notify_one();
    return true;
}

std::deque<std::string> LineQueue::pop_all() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return stopped_ || !lines_.empty(); });
    // Takes the whole backlog in one step, leaving the queue empty, so producers wait only for
    // this exchange and not for the writes. Lines queued before the stop are still returned; an
    // empty result therefore means stopped.
    return std::exchange(lines_, {});
}

bool LineQueue::stop(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_, std::defer_lock);
    // The timed attempt keeps shutdown from hanging on the lock. On false stopped_ is unchanged
    // and the consumer has not been told.
    if (!lock.try_lock_for(wait)) return false;
    stopped_ = true;
    lock.unlock();
    ready_.notify_all();
    return true;
}

// Shared between the guard and the writer thread. `done` is guarded by done_mutex and set as the
// thread's last step, which allows a wait with a time limit that join() does not offer.
struct FileWriter {
    std::shared_ptr<LineQueue> queue;
    std::thread thread;
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;
};

namespace {

// Writes the whole line, repeating the file's write; a line that fails is lost.
void write_line(RotatingLogFile& file, std::string_view line) {
    while (!line.empty()) {
        const auto n = file.write(line);
        if (!n) {
            // An interrupted write is repeated with the same remainder; any other error gives up
            // this line, and the next line tries the file afresh.
            if (n.error().os_code == EINTR) continue;
            return;
        }
        // Without this a write that makes no progress would loop forever.
        if (*n == 0) return;
        line.remove_prefix(*n);
    }
}

// Both parameters are taken by value: the thread owns the file and keeps the record and its queue
// alive even after the guard has let go.
void run_writer(std::shared_ptr<FileWriter> writer, RotatingLogFile file) {
    for (;;) {
        auto lines = writer->queue->pop_all();
        if (lines.empty()) break;  // stopped and drained
        for (const auto& line : lines) write_line(file, line);
    }
    const std::lock_guard lock(writer->done_mutex);
    writer->done = true;
    writer->done_cv.notify_all();
}

}  // namespace

// ---- installation -------------------------------------------------------------------

namespace {

std::atomic<bool> installed{false};

// Records sent through spdlog (by any component that uses it) pass the same
// filter and reach the same outputs; the logger name is the target.
class ForwardingSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
protected:
    // The base sink's null_mutex locks nothing, so several threads may be in here at once; the
    // method keeps no state of its own.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        Level level = Level::Trace;
        switch (msg.level) {
        case spdlog::level::trace: level = Level::Trace; break;
        case spdlog::level::debug: level = Level::Debug; break;
        case spdlog::level::info: level = Level::Info; break;
        case spdlog::level::warn: level = Level::Warn; break;
        case spdlog::level::err:
        // Critical records are logged as errors, the most severe level this mapping uses.
        case spdlog::level::critical: level = Level::Error; break;
        default: return;
        }
        const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
        const std::string_view record_target = name.empty() ? target : name;
        log::Line(level, record_target, std::string_view(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
};

spdlog::level::level_enum spdlog_level(Level max) {
    switch (max) {
    case Level::Off: return spdlog::level::off;
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    }
    return spdlog::level::trace;
}

void install_spdlog_forwarding(Level max) {
    auto logger = std::make_shared<spdlog::logger>(std::string(target), std::make_shared<ForwardingSink>());
    // Lets spdlog drop records that no directive could admit before they reach the sink. The level
    // is the maximum over all targets, so it is coarser than the filter itself.
    logger->set_level(spdlog_level(max));
    spdlog::set_default_logger(std::move(logger));
}

}  // namespace

void uninstall_for_tests() {
    restore_pipeline(nullptr);
    installed.store(false);
    // A logger without sinks discards its records, so nothing is forwarded between two tests.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("null"));
}

}  // namespace log_detail

// ---- guard ----------------------------------------------------------------------------

LogWriterGuard& LogWriterGuard::operator=(LogWriterGuard&& other) noexcept {
    if (this != &other) {
        // The writer held so far is stopped first, which can block for about a second. The
        // self-assignment test keeps a guard from stopping its own writer.
        release();
        writer_ = std::move(other.writer_);
    }
    return *this;
}

LogWriterGuard::~LogWriterGuard() { release(); }

void LogWriterGuard::release() {
    // Emptying writer_ first makes a second release, or that of a moved-from guard, do nothing.
    auto writer = std::move(writer_);
    if (!writer) return;
    using namespace std::chrono_literals;
    writer->queue->stop(100ms);
    bool finished = false;
    {
        std::unique_lock lock(writer->done_mutex);
        // The predicate covers a thread that finished before the wait began. With the 100 ms for
        // the lock, the wait totals at most about 1.1 seconds.
        finished = writer->done_cv.wait_for(lock, 1s, [&] { return writer->done; });
    }
    // A writer stuck on the disk is left behind; it owns what it uses.
    if (finished) {
        writer->thread.join();
    } else {
        // A std::thread destroyed while still joinable ends the process, so it must be detached
        // when it is not joined.
        writer->thread.detach();
    }
}

std::expected<LogWriterGuard, ErrorChain> init_tracing(const LoggingConfig& logging) {
    using log_detail::FileWriter;
    auto pipeline = std::make_unique<log_detail::Pipeline>();
    pipeline->filter = LogFilter::from_env_value(std::getenv("VYR_LOG"));
    pipeline->console = std::make_shared<log_detail::Console>();
    pipeline->console->colour = log_detail::colour_from_env_value(std::getenv("NO_COLOR"));

    std::shared_ptr<FileWriter> writer;
    if (logging.file_path) {
        const std::string& path = *logging.file_path;
        // A bare file name has no directory to create, so this step is skipped for it.
        if (const auto dir = config_detail::parent_directory(path); dir && !dir->empty()) {
            if (auto r = config_detail::create_directories(*dir); !r) {
                return std::unexpected(ErrorChain(r.error().message)
                                           .context(fmt::format("creating server log directory {}", lossy_utf8(*dir))));
            }
        }
        auto file = RotatingLogFile::open(path, logging.max_file_megabytes, logging.max_files);
        if (!file) {
            return std::unexpected(
                ErrorChain(file.error().message).context(fmt::format("opening server log file {}", lossy_utf8(path))));
        }
        writer = std::make_shared<FileWriter>();
        // The queue must exist before the thread starts, since run_writer uses it at once.
        writer->queue = std::make_shared<log_detail::LineQueue>();
        writer->thread = std::thread(log_detail::run_writer, writer, std::move(*file));
        pipeline->file = writer->queue;
    }

    // The exchange is atomic, so of two concurrent calls exactly one sees false and goes on.
    if (log_detail::installed.exchange(true)) {
        std::fputs("failed to set global default subscriber: a global default subscriber has already been set\n",
                   stderr);
        std::abort();
    }
    // Read before the pipeline is moved away on the next line.
    const log::Level max = pipeline->filter.max_level();
    log_detail::install_pipeline(std::move(pipeline));
    // Comes after the pipeline is installed, so that the first forwarded record already finds it.
    log_detail::install_spdlog_forwarding(max);

    if (logging.file_path) {
        VYR_LOG_INFO(target, "server file logging enabled")
            .field("path", lossy_utf8(*logging.file_path))
            .field("max_file_megabytes", logging.max_file_megabytes)
            .field("max_files", logging.max_files);
    } else {
        VYR_LOG_INFO(target, "server file logging disabled");
    }
    // Without a file path the writer is null and the guard tests false. With one, the caller must
    // keep the guard, because dropping it ends file logging.
    return LogWriterGuard(std::move(writer));
}

}  // namespace vyr::server
