// The admin family: a command from the catalogue. The password attempt is
// answered on the client's stream, around a verification off the runtime
// lock, and never becomes a command.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

struct AdminCommands {
    using M = protocol::ReliableClientMessage;
    using serves = kinds<M::AdminInvokeCommand>;

    static SessionResult on(Session& session, PlayerId actor, const M::AdminInvokeCommand& m) {
        return session.admin_invoke_command(actor, m.command, m.args);
    }
};

}  // namespace vyr::server
