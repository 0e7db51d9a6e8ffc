/*
 * Turns a committed server event into the bytes of one reliable message. The encoder writes a
 * header, the event's domain, its sequence number and its kind byte, then visits the variant and
 * passes the active event's field tuple, one field at a time, to an overloaded `write_field`.
 * Lists of records re-enter the same overload set through `write_record`, so nested data follows
 * the same path as top-level fields. The field lists declared beside the structs therefore decide
 * the wire layout, and a reordered list changes the bytes sent.
 */
#include "protocol/server_events.hpp"

#include <tuple>
#include <type_traits>

#include "message_kinds.hpp"

namespace vyr::protocol {
namespace {

// Each field type of an event has exactly one way onto the wire. The deleted
// template makes a field type without its own overload a compile error
// rather than a silent conversion to some other overload.
template <class T>
void write_field(Bytes& out, const T&) = delete;

// A non-template overload beats the deleted template when both match a type exactly. A plain `int`
// field would need a conversion to reach any of these integer overloads, so the template fits it
// better and the build stops. Fields must have one of exactly these widths.
void write_field(Bytes& out, std::uint8_t v) { write_u8(out, v); }
void write_field(Bytes& out, std::int16_t v) { write_i16(out, v); }
void write_field(Bytes& out, std::uint32_t v) { write_u32(out, v); }
void write_field(Bytes& out, std::uint64_t v) { write_u64(out, v); }
void write_field(Bytes& out, PlayerId v) { write_player_id(out, v); }
void write_field(Bytes& out, const std::string& v) { write_string(out, v); }
void write_field(Bytes& out, const Vec3& v) { write_vec3(out, v); }
void write_field(Bytes& out, const CellId& v) { write_cell_id(out, v); }
void write_field(Bytes& out, const SyncFormId& v) { write_sync_form_id(out, v); }
void write_field(Bytes& out, const SyncCellId& v) { write_sync_cell_id(out, v); }
void write_field(Bytes& out, const ReferenceIdentity& v) { write_reference_identity(out, v); }
void write_field(Bytes& out, const std::optional<ReferenceIdentity>& v) { write_optional_reference_identity(out, v); }

// These enums share one conversion, `one_based_byte`, and take a single byte each.
// `WorldMutationAxis` and the two quest and global-variable reject reasons further down go through
// writers of their own instead.
void write_field(Bytes& out, PlayerAttention v) { write_u8(out, one_based_byte(v)); }
void write_field(Bytes& out, ChatChannel v) { write_u8(out, one_based_byte(v)); }
void write_field(Bytes& out, ChatRejectReason v) { write_u8(out, one_based_byte(v)); }
void write_field(Bytes& out, AuthorityReason v) { write_u8(out, one_based_byte(v)); }
void write_field(Bytes& out, AdminArgKind v) { write_u8(out, one_based_byte(v)); }
void write_field(Bytes& out, AdminCommandStatus v) { write_u8(out, one_based_byte(v)); }

void write_field(Bytes& out, const GameplayRules& v) { write_gameplay_rules(out, v); }
void write_field(Bytes& out, const PlayerVitals& v) { write_player_vitals(out, v); }
void write_field(Bytes& out, const PlayerLightState& v) { write_player_light_state(out, v); }
void write_field(Bytes& out, const AdminStatus& v) { write_admin_status(out, v); }
void write_field(Bytes& out, const AdminTeleportTarget& v) { write_admin_teleport_target(out, v); }
void write_field(Bytes& out, const ActivePing& v) { write_active_ping(out, v); }
void write_field(Bytes& out, const DamageSource& v) { write_damage_source(out, v); }
void write_field(Bytes& out, const DamageInfo& v) { write_damage_info(out, v); }
void write_field(Bytes& out, const WeaponEvent& v) { write_weapon_event(out, v); }
void write_field(Bytes& out, const WeaponFireInput& v) { write_weapon_fire_input(out, v); }
void write_field(Bytes& out, const MeleeActionInput& v) { write_melee_action_input(out, v); }
void write_field(Bytes& out, const ProjectileLaunchInput& v) { write_projectile_launch_input(out, v); }
// An optional needs its own overload because it is a different type from its content: without this
// one, the deleted template would match. `RemoteProjectileLaunch` holds a plain launch and so
// picks the overload above.
void write_field(Bytes& out, const std::optional<ProjectileLaunchInput>& v) {
    write_optional(out, v, write_projectile_launch_input);
}
void write_field(Bytes& out, const EquipmentSet& v) { write_equipment_set(out, v); }
void write_field(Bytes& out, const AppearanceSet& v) { write_appearance_set(out, v); }

void write_field(Bytes& out, const ScriptedInteractionIntent& v) { write_scripted_interaction_intent(out, v); }
void write_field(Bytes& out, const ObjectDisturbance& v) { write_object_disturbance(out, v); }
void write_field(Bytes& out, const ObservedReferenceState& v) { write_observed_reference_state(out, v); }
void write_field(Bytes& out, WorldMutationAxis v) { write_world_mutation_axis(out, v); }
void write_field(Bytes& out, const WorldMutationRecord& v) { write_world_mutation_record(out, v); }
void write_field(Bytes& out, const HeldObjectGrab& v) { write_held_object_grab(out, v); }
void write_field(Bytes& out, const HeldObjectRelease& v) { write_held_object_release(out, v); }
void write_field(Bytes& out, const FurnitureClaim& v) { write_furniture_claim(out, v); }
void write_field(Bytes& out, const ContainerSnapshot& v) { write_container_snapshot(out, v); }
void write_field(Bytes& out, const ActorRosterChange& v) { write_actor_roster_change(out, v); }

void write_field(Bytes& out, const EnvironmentScope& v) { write_environment_scope(out, v); }
void write_field(Bytes& out, const EnvironmentSnapshot& v) { write_environment_snapshot(out, v); }
void write_field(Bytes& out, const QuestRecord& v) { write_quest_record(out, v); }
void write_field(Bytes& out, QuestRejectReason v) { write_quest_reject_reason(out, v); }
void write_field(Bytes& out, const GlobalVariableRecord& v) { write_global_variable_record(out, v); }
void write_field(Bytes& out, GlobalVariableRejectReason v) { write_global_variable_reject_reason(out, v); }

// The records and lists only events carry. Their counts are clamped by
// `write_list`, so a count never disagrees with the elements that follow.
void write_field(Bytes& out, const std::vector<PartyMember>& v);
// These declarations must stay ahead of `write_record`. When that template is instantiated,
// argument-dependent lookup searches `vyr::protocol` but not the unnamed namespace inside it, so
// overloads first declared further down would not be found and the deleted template would be
// chosen.
void write_field(Bytes& out, const std::vector<AdminArgSpec>& v);
void write_field(Bytes& out, const std::vector<AdminCommandSpec>& v);

// Expands the record's field tuple with a comma fold, which runs strictly left to right, so the
// fields land in `out` in the order that `fields()` gives them.
template <class T>
void write_record(Bytes& out, const T& record) {
    std::apply([&](const auto&... f) { (write_field(out, f), ...); }, record.fields());
}
void write_field(Bytes& out, const std::vector<PartyMember>& v) {
    write_list(out, v, [](Bytes& o, const PartyMember& m) { write_record(o, m); });
}
void write_field(Bytes& out, const std::vector<AdminArgSpec>& v) {
    write_list(out, v, [](Bytes& o, const AdminArgSpec& a) { write_record(o, a); });
}
// Nests two levels deep: each command's `args` field selects the `AdminArgSpec` list overload. A
// command with two arguments becomes name, label, description, then a list of two name, label and
// kind groups.
void write_field(Bytes& out, const std::vector<AdminCommandSpec>& v) {
    write_list(out, v, [](Bytes& o, const AdminCommandSpec& c) { write_record(o, c); });
}

// Chooses the field order at compile time: an event that defines `wire_fields()` overrides its
// declared order, and the others use `fields()`. `wire_fields()` returns references made by
// `std::tie`, so the tuple must be used while the event is still alive.
template <class E>
auto wire_view(const E& e) {
    if constexpr (requires { e.wire_fields(); }) {
        return e.wire_fields();
    } else {
        return e.fields();
    }
}

// A global domain is the single byte 1. A cell domain is the byte 2 followed by the cell id, so a
// reader has to look at the first byte to know where the sequence number starts.
void write_domain(Bytes& out, const EventDomain& domain) {
    write_u8(out, static_cast<std::uint8_t>(domain.kind));
    if (domain.is_cell()) write_cell_id(out, domain.cell);
}

// `type_identity` hands over the variant type without building an event. The check covers the
// alternatives of the variant, so a struct left out of that list is not compared.
static_assert(kinds_are_distinct(std::type_identity<ServerEvent::Variant>{}), "two events share a kind byte");

}  // namespace

std::uint8_t ServerEvent::kind() const { return wire_kind_of(value); }

std::string_view ServerEvent::kind_name() const { return type_name_of(value); }

std::string to_string(const EventDomain& domain) {
    if (domain.is_global()) return "Global";
    return fmt::format("Cell({})", to_string(domain.cell));
}

void encode_reliable_server_event_into(Bytes& out, const CommittedEvent& committed) {
    write_header(out, reliable_magic, server_event_message_kind);
    write_domain(out, committed.domain);
    write_u64(out, committed.sequence);
    std::visit(
        [&](const auto& e) {
            // `decltype(e)` is a const reference, and a static member cannot be named through a
            // reference type, hence the decay. The kind byte goes first because it tells a reader
            // which fields follow.
            write_u8(out, std::decay_t<decltype(e)>::wire_kind);
            std::apply([&](const auto&... f) { (write_field(out, f), ...); }, wire_view(e));
        },
        committed.event.value);
}

Bytes encode_reliable_server_event(const CommittedEvent& event) {
    Bytes out;
    // 64 bytes is a starting capacity, not a limit; longer events make the buffer grow. A caller
    // with many events to encode can avoid an allocation per event by reusing a buffer with the
    // function above.
    out.reserve(64);
    encode_reliable_server_event_into(out, event);
    return out;
}

std::string to_debug_string(const ServerEvent& event) { return debug::to_debug_string(event); }
std::string to_debug_string(const CommittedEvent& event) { return debug::to_debug_string(event); }

VYR_PROTOCOL_VARIANT_MEMBERS(ServerEvent)

}  // namespace vyr::protocol
