/*
 * The event log gives an event its number and returns it as a shared payload, which is then
 * appended once for each recipient; the forms that return messages start an empty list, pass it to
 * the appending form and drop the number.
 */
#include "session/core/outbox.hpp"

namespace vyr::server::outbox {

namespace {

// The number is read from the payload the log returned rather than from the messages, so it is
// right even when there are no recipients and nothing is appended.
std::uint64_t address(Messages& out, Recipients to, const SharedMessage& numbered) {
    push_message_per_recipient(out, to.players(), numbered);
    return committed_event(numbered).sequence;
}

}  // namespace

std::uint64_t number_global(Messages& out, EventLog& log, Recipients to, protocol::ServerEvent event) {
    return address(out, to, log.number_global(std::move(event)));
}

Messages number_global(EventLog& log, Recipients to, protocol::ServerEvent event) {
    Messages out;
    number_global(out, log, to, std::move(event));
    return out;
}

std::uint64_t commit_global(Messages& out, EventLog& log, Recipients to, protocol::ServerEvent event) {
    return address(out, to, log.commit_global(std::move(event)));
}

Messages commit_global(EventLog& log, Recipients to, protocol::ServerEvent event) {
    Messages out;
    commit_global(out, log, to, std::move(event));
    return out;
}

std::uint64_t commit_cell(Messages& out, EventLog& log, const protocol::CellId& cell, Recipients to,
                          protocol::ServerEvent event) {
    return address(out, to, log.commit_cell(cell, std::move(event)));
}

Messages commit_cell(EventLog& log, const protocol::CellId& cell, Recipients to, protocol::ServerEvent event) {
    Messages out;
    commit_cell(out, log, cell, to, std::move(event));
    return out;
}

}  // namespace vyr::server::outbox
