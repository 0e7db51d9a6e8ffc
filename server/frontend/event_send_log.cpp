#include "frontend/event_send_log.hpp"

#include "frontend/send_failure_log.hpp"
#include "log/deferred.hpp"
#include "log/line_limiter.hpp"
#include "protocol/debug_format.hpp"
#include "protocol/primitives.hpp"

namespace vyr::server {

namespace {
constexpr std::string_view log_target = "vyr_server::transport";
}

void add_sent_event_fields(log::Line& line, protocol::PlayerId target, const protocol::CommittedEvent& event,
                           std::size_t bytes) {
    line.field("target", target.value)
        .field("protocol_version", protocol::protocol_version)
        .field("event", protocol::to_debug_string(event))
        .field("bytes", bytes);
}

void log_sent_event(const SharedMessage& message, protocol::PlayerId target, std::size_t bytes) {
    // Held to the bytes of the client whose doing the event is: one report
    // is a line for every player who hears of it. The line is formatted on
    // another thread, so it is charged what it comes to about: its debug
    // form runs to about twice the encoded event, beside some 200 bytes of
    // time, target, recipient and size.
    if (!log::enabled(log::Level::Debug, log_target)) return;
    if (!log::CausedBy::admit_bytes(log::CausedBytes::SentEvent)) return;
    log::CausedBy::charge_bytes(log::CausedBytes::SentEvent, 200 + 2 * bytes);
    log::defer(log::Level::Debug, log_target, "sent reliable server event", [message, target, bytes](log::Line& line) {
        add_sent_event_fields(line, target, committed_event(message), bytes);
    });
}

void log_unsent_event(protocol::PlayerId target, net::SendError error) {
    send_failure_log().unsent(UnsentMessage::Event, "failed to open reliable server event stream", target, error);
}

}  // namespace vyr::server
