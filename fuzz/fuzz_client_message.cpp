// Feeds arbitrary bytes to the reliable client message decoder. Decoding must
// stay within its allocation budget, and every message whose payload is one
// value type with a writer must re-encode stably: writing the decoded value
// and decoding that again gives the same bytes.
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "allocation_budget.hpp"
#include "protocol/client_messages.hpp"

using namespace vyr::protocol;
using M = ReliableClientMessage;

namespace {

// Builds a whole message: the header with `kind`, then whatever `write` appends for `value`. Each
// caller passes the `wire_kind` of the alternative it holds, so the decoder picks the same
// alternative again. The result is returned by value, so a caller can append fields that follow
// the first one.
template <class T, class Write>
Bytes framed(std::uint8_t kind, const T& value, Write&& write) {
    Bytes out;
    // The header has to go in before the payload, because the writers append to the end of `out`.
    write_header(out, reliable_magic, kind);
    write(out, value);
    return out;
}

// Merges several lambdas into one callable by inheriting from each. The using-declaration brings
// all their call operators into one overload set; without it, a call would be ambiguous between
// the bases.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
// Lets `Overloaded{...}` deduce its base types from the lambdas, whose types cannot be written
// out.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// The client's encoding of the messages whose payload is a single value type
// the library can write; none for the rest.
std::optional<Bytes> reencode(const M& m) {
    // `std::visit` needs one return type from all the lambdas, so each spells out
    // `std::optional<Bytes>`, though `framed` gives plain `Bytes`. The generic lambda at the end
    // catches what has no overload of its own, since a non-template match wins over a template. A
    // message type without a lambda here therefore still compiles, but its round trip is skipped.
    return std::visit(Overloaded{
                          [](const M::ReportVitals& v) -> std::optional<Bytes> {
                              return framed(v.wire_kind, v.vitals, write_player_vitals);
                          },
                          [](const M::ReportPlayerLight& v) -> std::optional<Bytes> {
                              return framed(v.wire_kind, v.light, write_player_light_state);
                          },
                          [](const M::ReportEquipment& v) -> std::optional<Bytes> {
                              return framed(v.wire_kind, v.equipment, write_equipment_set);
                          },
                          [](const M::ReportAppearance& v) -> std::optional<Bytes> {
                              return framed(v.wire_kind, v.appearance, write_appearance_set);
                          },
                          [](const M::ReportWeaponFireInput& v) -> std::optional<Bytes> {
                              return framed(v.wire_kind, v.input, write_weapon_fire_input);
                          },
                          [](const M::ReportMeleeActionInput& v) -> std::optional<Bytes> {
                              return framed(v.wire_kind, v.input, write_melee_action_input);
                          },
                          [](const M::ReportProjectileLaunchInput& v) -> std::optional<Bytes> {
                              return framed(v.wire_kind, v.input, write_projectile_launch_input);
                          },
                          [](const M::ClaimFurniture& v) -> std::optional<Bytes> {
                              return framed(v.wire_kind, v.claim, write_furniture_claim);
                          },
                          [](const M::ReportHeldObjectGrabbed& v) -> std::optional<Bytes> {
                              return framed(v.wire_kind, v.grab, write_held_object_grab);
                          },
                          [](const M::ReportHeldObjectReleased& v) -> std::optional<Bytes> {
                              return framed(v.wire_kind, v.release, write_held_object_release);
                          },
                          [](const M::ReportObjectDisturbed& v) -> std::optional<Bytes> {
                              return framed(v.wire_kind, v.disturbance, write_object_disturbance);
                          },
                          [](const M::ReportReferenceStateObserved& v) -> std::optional<Bytes> {
                              return framed(v.wire_kind, v.observation, write_reference_state_observation);
                          },
                          [](const M::ReportScriptedInteractionIntent& v) -> std::optional<Bytes> {
                              return framed(v.wire_kind, v.intent, write_scripted_interaction_intent);
                          },
                          [](const M::SeedActorRoster& v) -> std::optional<Bytes> {
                              return framed(v.wire_kind, v.snapshot, write_actor_roster_snapshot);
                          },
                          [](const M::ReportEnvironmentSnapshot& v) -> std::optional<Bytes> {
                              return framed(v.wire_kind, v.snapshot, write_environment_snapshot);
                          },
                          [](const M::ReportQuestProgress& v) -> std::optional<Bytes> {
                              return framed(v.wire_kind, v.progress, write_quest_progress);
                          },
                          [](const M::ReportGlobalVariable& v) -> std::optional<Bytes> {
                              return framed(v.wire_kind, v.value, write_global_variable_value);
                          },
                          [](const M::ReportWorldMutation& v) -> std::optional<Bytes> {
                              Bytes out = framed(v.wire_kind, v.mutation, write_world_mutation);
                              // The generation is a second field after the mutation, so it is
                              // appended to the framed bytes. Left out or put first, the bytes
                              // would no longer match what the decoder reads.
                              write_u64(out, v.authority_generation);
                              return out;
                          },
                          [](const M::ReportActorRosterChange& v) -> std::optional<Bytes> {
                              Bytes out = framed(v.wire_kind, v.cell, write_sync_cell_id);
                              // The cell went in as the framed value; the change follows it, in
                              // that order.
                              write_actor_roster_change(out, v.change);
                              return out;
                          },
                          [](const auto&) -> std::optional<Bytes> { return std::nullopt; },
                      },
                      m.value);
}

}  // namespace

// One input takes up to two decodes and two encodes: data to `decoded`, to `first`, to `again`, to
// `second`. Any disagreement aborts, which the fuzzer records as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Starts as an error only so that the variable exists outside the lambda that assigns it.
    DecodeResult<M> decoded = vyr::unexpected(ProtocolDecodeError{});
    // Only the decode is counted, not the debug string or the re-encoding. The limit is 64 bytes
    // per input byte plus 64 KiB: a 100-byte input may allocate 6,400 + 65,536 = 71,936 bytes.
    vyr::fuzz::within_allocation_budget(
        size, [&] { decoded = decode_reliable_client_message(ByteSpan(data, size)); }, 64, 64 * 1024);
    // Rejecting malformed input is a normal outcome, not a failure.
    if (!decoded) return 0;
    (void)to_debug_string(*decoded);

    // `first` is not compared with the input, so a message the writer encodes differently from the
    // input still passes.
    const std::optional<Bytes> first = reencode(*decoded);
    if (!first) return 0;
    const DecodeResult<M> again = decode_reliable_client_message(*first);
    // Bytes from our own writer must decode, and to the same kind. The failure test comes first
    // because `again` has no value to read when decoding failed.
    if (!again || again->kind() != decoded->kind()) std::abort();
    const std::optional<Bytes> second = reencode(*again);
    // Comparing encodings rather than messages needs no equality operator on the message types.
    if (!second || *second != *first) std::abort();
    return 0;
}
