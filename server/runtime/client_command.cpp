// Names and debug forms of runtime commands.
#include "runtime/runtime_command.hpp"

namespace vyr::server {

namespace command_debug {

PlayerSnapshot view(const protocol::PlayerSnapshot& s) {
    return {s.player_id, s.cell_id, s.movement.sequence.value, s.animation.sequence.value, s.world_tick};
}
HeldObjectTransform view(const protocol::HeldObjectTransform& t) { return {t.holder, t.reference, t.sequence}; }
ObjectTransform view(const protocol::ObjectTransform& t) { return {t.authority, t.reference, t.cell, t.sequence}; }
ActorTransform view(const protocol::ActorTransform& t) { return {t.authority, t.cell, t.reference, t.sequence}; }

}  // namespace command_debug

std::string_view ClientCommand::kind_name() const {
    return std::visit([](const auto& kind) -> std::string_view { return std::decay_t<decltype(kind)>::type_name; },
                      value);
}

std::string to_debug_string(const ClientCommand& command) {
    std::string out;
    protocol::debug::write_value(out, command.value);
    return out;
}

std::string to_debug_string(const RuntimeCommand& command) {
    if (const auto* client = command.get_if<ClientCommand>()) return "ClientCommand(" + to_debug_string(*client) + ")";
    std::string out;
    protocol::debug::write_value(out, std::get<RuntimeCommand::DisconnectPlayer>(command.value));
    return out;
}

}  // namespace vyr::server
