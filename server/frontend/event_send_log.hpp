// The lines of one event sent to one target on a stream of its own.
//
// "sent reliable server event" is written once per event and recipient, so
// on the network thread it costs only the filter test and a deferred line
// holding the shared event; the event's debug form is formatted on the log
// formatting thread (log/deferred.hpp), into the same text.
//
// A target whose connection has ended is still registered until its
// clean-up runs, and the events meanwhile (the others leaving, under
// overload every event for a while) find its connection gone: that echoes
// the end its task logs, and "failed to open reliable server event stream"
// is DEBUG. Any other failure to hand the event over is WARN. Both are
// limited server-wide (send_failure_log.hpp).
#pragma once

#include <cstddef>

#include "log/log.hpp"
#include "net/endpoint.hpp"
#include "protocol/identifiers.hpp"
#include "protocol/server_events.hpp"
#include "session/core/outbound.hpp"

namespace vyr::server {

void log_sent_event(const SharedMessage& message, protocol::PlayerId target, std::size_t bytes);
void log_unsent_event(protocol::PlayerId target, net::SendError error);

// The fields of "sent reliable server event", in their order.
void add_sent_event_fields(log::Line& line, protocol::PlayerId target, const protocol::CommittedEvent& event,
                           std::size_t bytes);

}  // namespace vyr::server
