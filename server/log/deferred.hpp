// Lines whose fields are formatted on a thread of their own, for a line that
// must be written often from a busy thread (one per event and recipient on
// the network thread) and whose fields are expensive to format, such as the
// debug form of an event.
//
//   log::defer(log::Level::Debug, "vyr_server::transport", "sent reliable server event",
//              [event = shared_event, target](log::Line& line) {
//                  line.field("target", target).field("event", to_debug_string(*event));
//              });
//
// The caller pays for the filter test, one small allocation and the copies the
// closure captures; the closure runs later on the formatting thread and adds
// the fields exactly as the same calls on an ordinary `Line` would, and the
// line keeps the time of the `defer` call. So what the closure captures must
// be values, or shared pointers to data nobody changes any more. `target`
// and `message` must be string literals (they are kept as views).
//
// The lines wait in a bounded queue: 16,384 lines (about four of the largest
// bursts of event fan-out a 64-player session makes at once, 64 x 63); a line
// that finds it full is lost, as a line that finds the log file's queue full
// is. A deferred line can be written after lines the same thread emitted
// later; its time stamp still tells when it happened.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include "log/log.hpp"

namespace vyr::server::log {

class DeferredFields {
public:
    virtual ~DeferredFields() = default;
    virtual void add_to(Line& line) const = 0;
};

namespace detail {
void defer(Level level, std::string_view target, std::string_view message,
           std::unique_ptr<DeferredFields> fields) noexcept;
}

template <class Fill>
void defer(Level level, std::string_view target, std::string_view message, Fill fill) {
    if (!enabled(level, target)) return;
    struct Model final : DeferredFields {
        explicit Model(Fill f) : fill(std::move(f)) {}
        void add_to(Line& line) const override { fill(line); }
        Fill fill;
    };
    detail::defer(level, target, message, std::make_unique<Model>(std::move(fill)));
}

// Waits until every line deferred before the call has been emitted.
void flush_deferred();

}  // namespace vyr::server::log
