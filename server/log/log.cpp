/*
 * Delivers finished log lines to the outputs of whichever pipeline is installed at that moment.
 * The logging path reads one atomic pointer without a lock, while installing a pipeline stores it
 * in a retained list before publishing its address, so a thread still using a replaced pipeline
 * keeps a valid pointer. `Line::emit` feeds the capture store first, then the console and the
 * file. `Capture` installs a pipeline of its own, puts the earlier one back when destroyed, and
 * drains the deferred queue before it reads or clears its records.
 */
#include "log/log.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <iterator>

#include <unistd.h>

#include "log/deferred.hpp"
#include "pipeline.hpp"

namespace vyr::server {
namespace log_detail {
namespace {

std::atomic<const Pipeline*> current{nullptr};

std::mutex& retained_mutex() {
    static std::mutex m;
    return m;
}
// Entries are only added: `emit` may still hold a raw pointer to a pipeline that has since been
// replaced.
std::vector<std::unique_ptr<Pipeline>>& retained() {
    static std::vector<std::unique_ptr<Pipeline>> pipelines;
    return pipelines;
}

// The lock covers the whole loop, because one line may take several partial writes and another
// thread's text must not land between them.
void write_console(Console& console, std::string_view line) {
    const std::lock_guard lock(console.mutex);
    while (!line.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
        if (n > 0) {
            line.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;  // nowhere to report a console failure
        }
    }
}

}  // namespace

const Pipeline* current_pipeline() noexcept { return current.load(std::memory_order_acquire); }

// The raw pointer is taken before the move empties `pipeline`, and published only after the list
// owns it. Returns the pipeline replaced, null on the first install.
const Pipeline* install_pipeline(std::unique_ptr<Pipeline> pipeline) {
    const std::lock_guard lock(retained_mutex());
    const Pipeline* installed = pipeline.get();
    retained().push_back(std::move(pipeline));
    return current.exchange(installed, std::memory_order_acq_rel);
}

void restore_pipeline(const Pipeline* previous) { current.store(previous, std::memory_order_release); }

}  // namespace log_detail

namespace log {

std::string shortened(std::string text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    const std::size_t whole = text.size();
    // `text[cut]` is the first byte dropped. With "abcé" (5 bytes) and a limit of 4, it is the
    // second byte of "é", so the cut moves to 3 and the result is "abc... (5 bytes in all)". The
    // marker comes on top of `max_bytes`.
    std::size_t cut = max_bytes;
    // Back over continuation bytes, so no character is cut in two.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    fmt::format_to(std::back_inserter(text), "... ({} bytes in all)", whole);
    return text;
}

std::string_view to_string(Level level) {
    switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
    }
    return "OFF";
}

bool enabled(Level level, std::string_view target) noexcept {
    const auto* pipeline = log_detail::current_pipeline();
    return pipeline != nullptr && pipeline->filter.enabled(level, target);
}

void Line::emit() noexcept {
    const auto* pipeline = log_detail::current_pipeline();
    if (pipeline == nullptr) return;
    try {
        fmt::memory_buffer message;
        append_escaped(message, message_);
        const std::string_view message_text(message.data(), message.size());
        const std::string_view fields(fields_.data(), fields_.size());

        if (pipeline->capture) {
            Record record{level_, std::string(target_), std::string(message_text), {}};
            // `bounds_` holds two offsets per field. For " player_id=7" they are 0 and 11: the
            // name starts at 1 and has 11 - 1 - 1 = 9 bytes, and the value runs from 11 to the
            // next field or the end.
            for (std::size_t i = 0; i < bounds_.size(); i += 2) {
                const std::size_t name_at = bounds_[i] + 1, value_at = bounds_[i + 1];
                const std::size_t end = i + 2 < bounds_.size() ? bounds_[i + 2] : fields.size();
                record.fields.emplace_back(std::string(fields.substr(name_at, value_at - 1 - name_at)),
                                           std::string(fields.substr(value_at, end - value_at)));
            }
            const std::lock_guard lock(pipeline->capture->mutex);
            pipeline->capture->records.push_back(std::move(record));
        }
        if (!pipeline->console && !pipeline->file) return;
        const auto now = when_ ? *when_ : std::chrono::system_clock::now();
        std::string line;
        if (pipeline->console) {
            log_detail::format_line(line, now, level_, target_, message_text, fields, pipeline->console->colour);
            log_detail::write_console(*pipeline->console, line);
        }
        if (pipeline->file) {
            // Text formatted for a console without colour is reused for the file; otherwise the
            // line is formatted again without colour.
            if (!pipeline->console || pipeline->console->colour) {
                line.clear();
                log_detail::format_line(line, now, level_, target_, message_text, fields, false);
            }
            pipeline->file->push(std::move(line));
        }
    } catch (...) {
        // Out of memory while logging: the line is lost, the caller goes on.
    }
}

std::string Record::text() const {
    std::string out = fmt::format("{} {}: {}", to_string(level), target, message);
    for (const auto& [name, value] : fields) fmt::format_to(std::back_inserter(out), " {}={}", name, value);
    return out;
}

std::optional<std::string> Record::field(std::string_view name) const {
    for (const auto& [n, value] : fields) {
        if (n == name) return value;
    }
    return std::nullopt;
}

Capture::Capture(std::string_view filter) : store_(std::make_shared<detail::CaptureStore>()) {
    auto pipeline = std::make_unique<log_detail::Pipeline>();
    pipeline->filter = LogFilter::parse(filter).value_or(*LogFilter::parse("trace"));
    // Shared ownership keeps the store alive for a line still being emitted after the `Capture` is
    // gone.
    pipeline->capture = store_;
    previous_ = log_detail::install_pipeline(std::move(pipeline));
}

// Nested captures must end in reverse order, since each reinstates the pointer it found.
Capture::~Capture() { log_detail::restore_pipeline(static_cast<const log_detail::Pipeline*>(previous_)); }

std::vector<Record> Capture::records() const {
    // Must come before the lock: the deferred thread takes the same mutex to store its records, so
    // waiting for it while holding the mutex would deadlock.
    flush_deferred();
    const std::lock_guard lock(store_->mutex);
    return store_->records;
}

std::vector<std::string> Capture::lines() const {
    std::vector<std::string> out;
    for (const auto& record : records()) out.push_back(record.text());
    return out;
}

void Capture::clear() {
    flush_deferred();
    const std::lock_guard lock(store_->mutex);
    store_->records.clear();
}

}  // namespace log
}  // namespace vyr::server
