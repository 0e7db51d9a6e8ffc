/*
 * Finds the highest server reference id in use by passing records, containers, actors and answers
 * through the note overloads into one optional, then derives the next id to hand out. The
 * overloads unpack a compound value until a bare id is left, and only the one taking a bare id
 * changes the running maximum.
 */
#include "persistence/server_ref_ids.hpp"

#include <algorithm>
#include <limits>

namespace vyr::server {

namespace {

using protocol::ReferenceIdentity;
using protocol::ServerRefId;

void note(std::optional<ServerRefId>& highest, ServerRefId id) {
    if (!highest || *highest < id) highest = id;
}

void note(std::optional<ServerRefId>& highest, const ReferenceIdentity& reference) {
    // Identities that are not server-created are left out of the maximum.
    if (reference.is_server_created()) note(highest, reference.id);
}

void note(std::optional<ServerRefId>& highest, const protocol::ContainerIdentity& container) {
    // A static reference still passes the is_server_created filter; a runtime reference's id
    // counts as it stands.
    if (const auto* placed = container.get_if<protocol::ContainerIdentity::StaticReference>()) {
        note(highest, placed->reference);
    } else if (const auto* runtime = container.get_if<protocol::ContainerIdentity::RuntimeReference>()) {
        note(highest, runtime->id);
    }
}

void note(std::optional<ServerRefId>& highest, const protocol::WorldMutationRecord& record) {
    note(highest, record.mutation.reference);
    if (const auto* spline = record.mutation.kind.get_if<protocol::WorldMutationKind::SplineConnected>()) {
        note(highest, spline->endpoint_a);
        note(highest, spline->endpoint_b);
    }
}

}  // namespace

std::optional<ServerRefId> highest_server_ref_id(std::span<const protocol::WorldMutationRecord> records) {
    std::optional<ServerRefId> highest;
    for (const auto& record : records) note(highest, record);
    return highest;
}

std::optional<ServerRefId> highest_server_ref_id(const ServerSaveGame& save) {
    std::optional<ServerRefId> highest = highest_server_ref_id(save.world_mutations);
    for (const auto& snapshot : save.containers) note(highest, snapshot.container);
    for (const auto& operation : save.container_operations) note(highest, operation.result.snapshot.container);
    for (const auto& actor : save.created_actors) note(highest, actor);
    // An id answered to a creation is never handed out again, even when its
    // reference is gone.
    for (const auto* answers : {&save.world_reference_answers, &save.actor_reference_answers}) {
        for (const auto& answer : *answers) note(highest, ServerRefId{answer.value});
    }
    // Nor is one whose records a full store gave up.
    if (save.next_server_ref_id > 1) note(highest, ServerRefId{save.next_server_ref_id - 1});
    // With 40 the highest id in the records, 45 in the answers and a stored counter of 50, this
    // returns 49, and next_server_ref_id_after gives 50 again. A stored counter of 0 or 1 adds
    // nothing; subtracting from 0 would wrap to the largest id.
    return highest;
}

ServerRefId next_server_ref_id_after(std::optional<ServerRefId> highest) {
    if (!highest) return ServerRefId{1};
    if (highest->value == std::numeric_limits<std::uint64_t>::max()) return *highest;
    return ServerRefId{highest->value + 1};
}

}  // namespace vyr::server
