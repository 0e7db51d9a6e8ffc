#include "frontend/event_send_log.hpp"

#include "frontend/send_failure_log.hpp"
#include "log/deferred.hpp"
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
    log::defer(log::Level::Debug, log_target, "sent reliable server event", [message, target, bytes](log::Line& line) {
        add_sent_event_fields(line, target, committed_event(message), bytes);
    });
}

void log_unsent_event(protocol::PlayerId target, net::SendError error) {
    send_failure_log().unsent(UnsentMessage::Event, "failed to open reliable server event stream", target, error);
}

}  // namespace vyr::server
