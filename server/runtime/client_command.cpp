// Names and debug forms of runtime commands.
#include "runtime/runtime_command.hpp"

namespace vyr::server {

namespace {

// The fields of a datagram payload worth a log line, without the transform.
struct SnapshotView {
    protocol::PlayerId player_id;
    protocol::CellId cell_id;
    std::uint32_t movement_sequence;
    std::uint32_t animation_sequence;
    std::uint32_t world_tick;
    VYR_DEBUG_FIELDS(PlayerSnapshot, player_id, cell_id, movement_sequence, animation_sequence, world_tick)
};
struct HeldObjectView {
    protocol::PlayerId holder;
    protocol::ReferenceIdentity reference;
    std::uint32_t sequence;
    VYR_DEBUG_FIELDS(HeldObjectTransform, holder, reference, sequence)
};
struct ObjectView {
    protocol::PlayerId authority;
    protocol::ReferenceIdentity reference;
    protocol::SyncCellId cell;
    std::uint32_t sequence;
    VYR_DEBUG_FIELDS(ObjectTransform, authority, reference, cell, sequence)
};
// The cell comes before the reference here, the reverse of ObjectView. The `view` overloads fill
// these structs by position, so a change of field order has to be made in both places.
struct ActorView {
    protocol::PlayerId authority;
    protocol::SyncCellId cell;
    protocol::ReferenceIdentity reference;
    std::uint32_t sequence;
    VYR_DEBUG_FIELDS(ActorTransform, authority, cell, reference, sequence)
};

// Flattens the nested movement and animation sequences to plain numbers.
SnapshotView view(const protocol::PlayerSnapshot& s) {
    return {s.player_id, s.cell_id, s.movement.sequence.value, s.animation.sequence.value, s.world_tick};
}
HeldObjectView view(const protocol::HeldObjectTransform& t) { return {t.holder, t.reference, t.sequence}; }
ObjectView view(const protocol::ObjectTransform& t) { return {t.authority, t.reference, t.cell, t.sequence}; }
ActorView view(const protocol::ActorTransform& t) { return {t.authority, t.cell, t.reference, t.sequence}; }
// Passes a reliable message through by reference, uncopied, so that `to_debug_string` can call
// `view` on every body alike. The result lives only as long as the message.
const protocol::ReliableClientMessage& view(const protocol::ReliableClientMessage& m) { return m; }

}  // namespace

std::string_view ClientCommand::kind_name() const {
    return std::visit(
        [](const auto& payload) -> std::string_view {
            using Payload = std::decay_t<decltype(payload)>;
            // A reliable message wraps a further choice of kinds and is asked for the inner one; a
            // datagram payload is itself the kind, so its type alone gives the name.
            if constexpr (std::is_same_v<Payload, protocol::ReliableClientMessage>) {
                return payload.kind_name();
            } else {
                return command_name<Payload>;
            }
        },
        body);
}

std::string to_debug_string(const ClientCommand& command) {
    std::string out = fmt::format("ClientCommand({}, ", command.actor.value);
    // Overload resolution picks the view by the body's type, so a new body alternative needs its
    // own `view`. For actor 7 the text is "ClientCommand(7, " followed by the view's form and the
    // closing parenthesis.
    std::visit([&out](const auto& body) { protocol::debug::write_value(out, view(body)); }, command.body);
    out += ')';
    return out;
}

std::string to_debug_string(const RuntimeCommand& command) {
    if (const auto* client = command.get_if<ClientCommand>()) return to_debug_string(*client);
    std::string out;
    // Whatever is not a client command is taken to be a disconnect; `std::get` would throw
    // std::bad_variant_access on a third alternative, which would need its own branch above.
    protocol::debug::write_value(out, std::get<RuntimeCommand::DisconnectPlayer>(command.value));
    return out;
}

}  // namespace vyr::server
