// Feeds arbitrary bytes to the readers of world, player, roster and container
// values. The first byte picks the reader (its high bit sets the older save
// layout); the rest is the input. A value that decodes must encode, decode
// again and re-encode to the same bytes.
#include <cstdint>
#include <cstdlib>

#include "protocol/container_values.hpp"
#include "protocol/player_values.hpp"
#include "protocol/roster_values.hpp"
#include "protocol/world_values.hpp"

using namespace vyr::protocol;

namespace {

// Read and Write are template arguments rather than parameters, so each instantiation has the same
// plain signature and its address fits the table of Check pointers below.
template <auto Read, auto Write>
void check_stable(ByteSpan input, bool legacy) {
    // Only this first decode honours the legacy flag. Refused input is a normal outcome and ends
    // the check without an abort.
    const auto decoded = decode_value(input, Read, legacy);
    if (!decoded) return;

    // The comparison base is this encoding, not the input, because older-layout input need not
    // match what the writer produces.
    const Bytes first = encode_value(0, *decoded, Write);
    const auto redecoded = decode_value(first, Read);  // writers always produce the current layout
    if (!redecoded) std::abort();
    // Comparing bytes needs no equality operator on the value types, and it catches a field that
    // the writer and reader treat differently.
    if (encode_value(0, *redecoded, Write) != first) std::abort();
}

using Check = void (*)(ByteSpan, bool);

// The position in this table is what the selector byte picks, so inserting or reordering entries
// sends existing inputs to other readers. Seven selector bits reach at most 128 entries.
constexpr Check checks[] = {
    check_stable<read_world_mutation_kind, write_world_mutation_kind>,
    check_stable<read_world_mutation, write_world_mutation>,
    check_stable<read_observed_reference_state, write_observed_reference_state>,
    check_stable<read_reference_state_observation, write_reference_state_observation>,
    check_stable<read_object_mods, write_object_mods>,
    check_stable<read_optional_workshop_membership, write_optional_workshop_membership>,
    check_stable<read_scripted_interaction_intent, write_scripted_interaction_intent>,
    check_stable<read_held_object_grab, write_held_object_grab>,
    check_stable<read_held_object_release, write_held_object_release>,
    check_stable<read_object_disturbance, write_object_disturbance>,
    check_stable<read_furniture_claim, write_furniture_claim>,
    check_stable<read_player_vitals, write_player_vitals>,
    check_stable<read_player_light_state, write_player_light_state>,
    check_stable<read_equipment_set, write_equipment_set>,
    check_stable<read_appearance_set, write_appearance_set>,
    check_stable<read_damage_info, write_damage_info>,
    check_stable<read_damage_source, write_damage_source>,
    check_stable<read_weapon_event, write_weapon_event>,
    check_stable<read_weapon_fire_input, write_weapon_fire_input>,
    check_stable<read_melee_action_input, write_melee_action_input>,
    check_stable<read_projectile_launch_input, write_projectile_launch_input>,
    check_stable<read_optional_projectile_launch_input, write_optional_projectile_launch_input>,
    check_stable<read_ping_anchor, write_ping_anchor>,
    check_stable<read_admin_arg_value, write_admin_arg_value>,
    check_stable<read_actor_roster_entry, write_actor_roster_entry>,
    check_stable<read_actor_roster_change, write_actor_roster_change>,
    check_stable<read_actor_roster_snapshot, write_actor_roster_snapshot>,
    check_stable<read_container_identity, write_container_identity>,
    check_stable<read_container_stack_identity, write_container_stack_identity>,
    check_stable<read_container_snapshot, write_container_snapshot>,
    check_stable<read_container_transaction, write_container_transaction>,
    check_stable<read_container_transaction_result, write_container_transaction_result>,
    check_stable<read_container_seed_result, write_container_seed_result>,
};
constexpr std::size_t check_count = sizeof(checks) / sizeof(checks[0]);

}  // namespace

// For example, a first byte of 0xA3 has its high bit set, so legacy is true; the low seven bits
// give 35, and 35 % 33 = 2 picks the observed reference state check.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a selector byte there is nothing to pick, and size - 1 below would wrap round.
    if (size == 0) return 0;
    const bool legacy = (data[0] & 0x80) != 0;
    checks[(data[0] & 0x7F) % check_count](ByteSpan(data + 1, size - 1), legacy);
    return 0;
}
