// The admin family: a command from the catalogue. The password attempt is
// answered on the client's stream, around a verification off the runtime
// lock, and never becomes a command.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/session.hpp"
#include "session/social/admin_catalog.hpp"

namespace vyr::server {

void set_admin_policy(Session& session, AdminPolicy policy);

// The address is the remote IP of the player's connection, without port.
std::expected<AdminAuthStep, SessionError> begin_admin_authentication(Session& session, PlayerId player,
                                                                      const std::optional<std::string>& address);

Messages finish_admin_authentication(Session& session, PlayerId player, const std::optional<std::string>& address,
                                     bool verified);

protocol::AdminStatus admin_status_for(const Session& session, PlayerId player);

// Tells the player its admin status.
void push_admin_status(Session& session, Messages& out, PlayerId player, const protocol::AdminStatus& status);

SessionResult admin_invoke_command(Session& session, PlayerId caller,
                                   const protocol::ReliableClientMessage::AdminInvokeCommand& m);

// Where an admin teleport to the player lands, or why there is no such place.
std::expected<protocol::AdminTeleportTarget, AdminRefusal> admin_destination_for(const Session& session,
                                                                                 PlayerId player, std::string reason);

// Tells the caller how its command went.
void push_admin_result(Session& session, Messages& out, PlayerId player, const std::string& command,
                       protocol::AdminCommandStatus status, std::string detail);

struct AdminCommands {
    using serves = handlers<&admin_invoke_command>;
};

}  // namespace vyr::server
