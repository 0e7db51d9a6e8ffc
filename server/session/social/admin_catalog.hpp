// The admin command catalogue: each command's description, as the client
// shows it in its menu, and the handler that runs it.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "protocol/identifiers.hpp"
#include "protocol/message_enums.hpp"
#include "protocol/player_values.hpp"
#include "protocol/server_events.hpp"

namespace vyr::server {

class Session;

// One run of a command: who called it, its description and the values.
struct AdminInvocation {
    protocol::PlayerId caller;
    const protocol::AdminCommandSpec& spec;
    const std::vector<protocol::AdminArgValue>& args;
};

// An event a command sends to one player.
struct AdminEffect {
    protocol::PlayerId target;
    protocol::ServerEvent event;
};

// Why a command did not run, as the caller is told.
struct AdminRefusal {
    protocol::AdminCommandStatus status = protocol::AdminCommandStatus::Failed;
    std::string detail;
};

using AdminHandlerResult = std::expected<std::vector<AdminEffect>, AdminRefusal>;
// Handlers only read the session.
using AdminHandler = AdminHandlerResult (*)(const Session&, const AdminInvocation&);

struct AdminCommandDef {
    protocol::AdminCommandSpec spec;
    AdminHandler handler = nullptr;
};

// The catalogue in its fixed order, built afresh on each call.
std::vector<AdminCommandDef> command_catalog();
// The descriptions alone, as `AdminCommandCatalog` carries them.
std::vector<protocol::AdminCommandSpec> command_catalog_specs();

// "name=value" per argument, joined with spaces: player ids in decimal, texts
// unchanged, numbers in the shortest plain decimal that reads back the same,
// toggles as "true" or "false".
std::string describe_invocation(const AdminInvocation& invocation);

}  // namespace vyr::server
