// The outbox: how an operation turns a server event into outbound messages.
//
// Each call numbers one event in its domain and addresses it to its
// recipients in one step, so the two never drift apart:
//
//   number_global  a Global number, not logged: replies, relays and the
//                  catch-up copies a player is sent when it arrives or meets
//                  a peer
//   commit_global  a Global number, kept in the event log
//   commit_cell    the cell's next number, kept in the event log
//
// One call takes one number, whoever and however many the recipients: every
// recipient's message shares the one payload (outbound.hpp). An event whose
// every copy takes its own number is one call per recipient. A call numbers
// its event even when nobody is to be told; an operation that must not draw a
// number for an empty audience checks the audience first, which also says
// why at the place that knows.
//
// Each numbering comes in two forms: one appends to the caller's messages and
// returns the number the event took (for the log lines that name it), the
// other returns the messages.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "protocol/identifiers.hpp"
#include "protocol/server_events.hpp"
#include "session/core/event_log_store.hpp"
#include "session/core/id_sets.hpp"
#include "session/core/outbound.hpp"

namespace vyr::server {

// Who one event goes to, in order: one player, a list in its own order (a
// player listed twice is told twice), or a set in ascending id order. A view:
// it names the caller's players and lives no longer than the call it is
// passed to. Implicit, so a call names its recipients as it holds them.
class Recipients {
public:
    Recipients(protocol::PlayerId one) : one_(one), single_(true) {}
    Recipients(std::span<const protocol::PlayerId> list) : many_(list) {}
    Recipients(const std::vector<protocol::PlayerId>& list) : many_(list) {}
    // The set keeps its players in one sorted vector, so it is viewed in place.
    Recipients(const PlayerSet& set) : many_(set.begin(), set.end()) {}

    std::span<const protocol::PlayerId> players() const {
        return single_ ? std::span<const protocol::PlayerId>(&one_, 1) : many_;
    }

private:
    protocol::PlayerId one_{};
    std::span<const protocol::PlayerId> many_;
    bool single_ = false;
};

namespace outbox {

std::uint64_t number_global(Messages& out, EventLog& log, Recipients to, protocol::ServerEvent event);
Messages number_global(EventLog& log, Recipients to, protocol::ServerEvent event);

std::uint64_t commit_global(Messages& out, EventLog& log, Recipients to, protocol::ServerEvent event);
Messages commit_global(EventLog& log, Recipients to, protocol::ServerEvent event);

std::uint64_t commit_cell(Messages& out, EventLog& log, const protocol::CellId& cell, Recipients to,
                          protocol::ServerEvent event);
Messages commit_cell(EventLog& log, const protocol::CellId& cell, Recipients to, protocol::ServerEvent event);

}  // namespace outbox

}  // namespace vyr::server
