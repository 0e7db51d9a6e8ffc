/*
 * Turns a batch of messages into one line for test output, in batch order and separated by spaces;
 * a message without a committed event shows as a datagram.
 */
#include "session_fixture.hpp"

#include <fmt/format.h>

namespace vyr::server::testing {

std::string describe(const Messages& messages) {
    std::string out;
    for (const OutboundMessage& m : messages) {
        if (!out.empty()) out += ' ';
        if (const protocol::CommittedEvent* committed = m.event()) {
            out += fmt::format("{}:{}", m.target.value, committed->event.kind_name());
        } else {
            out += fmt::format("{}:datagram", m.target.value);
        }
    }
    return out;
}

}  // namespace vyr::server::testing
