/*
 * Encodes the answer to a client request as one reliable message. The encoder writes the header,
 * the request id and the response's kind byte, then visits the variant so that overload resolution
 * picks the matching `write_payload`. Unlike events, payloads are written by hand for each
 * response rather than from their field lists, so a field added to a response struct is not sent
 * until its overload here writes it too.
 */
#include "protocol/server_responses.hpp"

#include <array>
#include <limits>
#include <type_traits>

#include "message_kinds.hpp"

namespace vyr::protocol {
namespace {

using R = ServerResponse;

// Has the shape `write_list` expects of an element writer. The cell goes last and through
// `write_optional`, so a player in no cell still produces a complete entry.
void write_player_info(Bytes& out, const PlayerInfo& p) {
    write_player_id(out, p.player_id);
    write_string(out, p.username);
    write_string(out, p.avatar_url);
    write_optional(out, p.cell_id, write_cell_id);
}

// The quest and global-variable answers count with a u32. A longer list is
// clamped like every other list, so the count always matches the records.
template <class T, class F>
void write_u32_list(Bytes& out, const std::vector<T>& items, F&& write_element) {
    // The bound is fixed before anything is written, and the loop uses the same `n`. Three records
    // give the count 3 and three elements; an empty list gives just the count 0.
    const std::size_t n = std::min<std::size_t>(items.size(), std::numeric_limits<std::uint32_t>::max());
    write_u32(out, static_cast<std::uint32_t>(n));
    for (std::size_t i = 0; i < n; ++i) write_element(out, items[i]);
}

void write_payload(Bytes& out, const R::PlayerList& r) { write_list(out, r.players, write_player_info); }
void write_payload(Bytes& out, const R::WorldMutationsForCell& r) {
    write_list(out, r.records, write_world_mutation_record);
}
// `R::` matters here, since `vyr::protocol` has value types of the same name as some responses.
void write_payload(Bytes& out, const R::ContainerSnapshot& r) { write_container_snapshot(out, r.snapshot); }
void write_payload(Bytes& out, const R::ContainerTransaction& r) { write_container_transaction_result(out, r.result); }
void write_payload(Bytes& out, const R::SeedContainerSnapshot& r) { write_container_seed_result(out, r.result); }
void write_payload(Bytes& out, const R::CreatedReference& r) {
    write_u64(out, r.operation_id);
    // Needs no offset, as the enum itself starts at 1: `Created` is sent as 1 and `Replayed` as 2.
    write_u8(out, static_cast<std::uint8_t>(r.outcome));
    write_reference_identity(out, r.reference);
}
void write_payload(Bytes& out, const R::ActorRosterSnapshot& r) { write_actor_roster_snapshot(out, r.snapshot); }
void write_payload(Bytes& out, const R::EnvironmentSnapshot& r) {
    // No presence byte is written, so a reader detects the empty case by the message ending here.
    // Nothing may be appended after this field.
    if (r.snapshot) write_environment_snapshot(out, *r.snapshot);
}
void write_payload(Bytes& out, const R::QuestState& r) { write_u32_list(out, r.records, write_quest_record); }
void write_payload(Bytes& out, const R::GlobalVariableState& r) {
    write_u32_list(out, r.records, write_global_variable_record);
}
void write_payload(Bytes& out, const R::IdentityChallenge& r) { write_raw(out, r.challenge); }
void write_payload(Bytes& out, const R::Rejected& r) {
    // The enum starts at 0, so `Unauthorized` is sent as 1 and `Rejected` as 5. The sum is an
    // `int`, hence the outer cast back to a byte.
    write_u8(out, static_cast<std::uint8_t>(static_cast<std::uint8_t>(r.status) + 1));
    write_string(out, r.message);
}

static_assert(kinds_are_distinct(std::type_identity<R::Variant>{}), "two responses share a kind byte");

}  // namespace

std::string_view to_string(ReferenceCreateOutcome v) {
    return v == ReferenceCreateOutcome::Replayed ? "Replayed" : "Created";
}

std::string_view to_string(RequestRejectStatus v) {
    // Indexed by enum position, so the names must stay in the enum's order. A value outside the
    // five yields "?" instead of reading past the array.
    static constexpr std::array<std::string_view, 5> names{"Unauthorized", "PlayerNotConnected", "PlayerNotInCell",
                                                           "UnknownCell", "Rejected"};
    const auto i = static_cast<std::size_t>(v);
    return i < names.size() ? names[i] : "?";
}

std::uint8_t ServerResponse::kind() const { return wire_kind_of(value); }

void encode_reliable_server_response_into(Bytes& out, std::uint64_t request_id, const ServerResponse& response) {
    write_header(out, reliable_magic, server_response_message_kind);
    write_u64(out, request_id);
    std::visit(
        [&](const auto& r) {
            write_u8(out, std::decay_t<decltype(r)>::wire_kind);
            write_payload(out, r);
        },
        response.value);
}

Bytes encode_reliable_server_response(std::uint64_t request_id, const ServerResponse& response) {
    Bytes out;
    out.reserve(64);
    encode_reliable_server_response_into(out, request_id, response);
    return out;
}

std::string to_debug_string(const ServerResponse& response) { return debug::to_debug_string(response); }

VYR_PROTOCOL_VARIANT_MEMBERS(ServerResponse)

}  // namespace vyr::protocol
