// Saving the session's durable state and rebuilding a session from it.
#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>

#include "session/core/durable_state.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

namespace {

// Local identities before kernel ones, then the identity bytes compared as
// unsigned values from the first byte.
bool identity_before(const IdentitySessionRecord& a, const IdentitySessionRecord& b) {
    // The bytes are reached only when both kinds are equal, so they never move an identity across
    // the border between kinds.
    if (a.identity.kind() != b.identity.kind()) return a.identity.kind() < b.identity.kind();
    return std::ranges::lexicographical_compare(a.identity.bytes(), b.identity.bytes());
}

}  // namespace

// Keeps the records in two forms: the vector as given, duplicates included, which
// restore_identity_sessions passes on, and a map for `of`. With records (7, A) and then (7, B),
// `of(7)` gives B while `records()` still holds both.
PlayerBlocks::PlayerBlocks(const std::vector<PlayerBlockRecord>& records) : records_(records) {
    for (const PlayerBlockRecord& record : records) blocks_.insert_or_assign(record.player, record.block);
}

// A player without a record gets a default-constructed block, so callers need no separate check
// for a missing one.
AddressBlock PlayerBlocks::of(PlayerId player) const {
    const auto it = blocks_.find(player);
    return it == blocks_.end() ? AddressBlock{} : it->second;
}

// A single nonzero cost or count is enough, and the tests stop at the first one. Both kinds of
// reference answers and the committed container operations count too. A store that starts charging
// players needs its own term here, or a player holding only its records would look free of them.
bool holds_stored_records(const Session& session, PlayerId player) {
    return session.world_mutations.cost_of(player) != 0 || session.containers.container_cost_for(player) != 0 ||
           session.containers.answers_kept_for(player) != 0 ||
           session.containers.committed_operations().kept_for(player) != 0 ||
           session.world_reference_answers.kept_for(player) != 0 ||
           session.actor_reference_answers.kept_for(player) != 0;
}

// Builds on the legacy path and then replaces the four remaining stores. The quest store has to be
// in place before restore_identity_sessions runs, because that asks it which players hold quests.
Session with_interest_radius_and_durable_stores(float radius_meters, WorldMutationStore world_mutations,
                                                EnvironmentStateStore environment, ContainerStateStore containers,
                                                QuestStateStore quests, GlobalVariableStore global_variables,
                                                protocol::ServerRefId next_server_ref_id) {
    Session session =
        with_interest_radius_and_world_mutations(radius_meters, std::move(world_mutations), next_server_ref_id);
    session.environment = std::move(environment);
    session.containers = std::move(containers);
    session.quests = std::move(quests);
    session.global_variables = std::move(global_variables);
    return session;
}

Session with_interest_radius_and_world_mutations(float radius_meters, WorldMutationStore world_mutations,
                                                 protocol::ServerRefId next_server_ref_id) {
    Session session;
    session.interest.set_radius_meters(effective_interest_radius(radius_meters));
    session.world_mutations = std::move(world_mutations);
    // Reads the mutations from the session, so it must come after the move above: by then the
    // parameter has been moved from.
    session.world_objects.restore_server_references(session.world_mutations, next_server_ref_id);
    return session;
}

std::vector<IdentitySessionRecord> identity_session_records(const Session& session) {
    std::vector<IdentitySessionRecord> records;
    for (auto& [identity, player] : session.players.identities()) records.push_back({player, std::move(identity)});
    // Sorting keeps the saved order independent of the order in which the player table yields its
    // identities.
    std::ranges::sort(records, identity_before);
    return records;
}

// Collapses the records into a map first, so that each identity counts once, then works out the
// next player id from what is left. With restored ids 4 and 9, the candidate becomes 10: a saved
// next id of 7 is raised to 10, while a saved 20 stays.
void restore_identity_sessions(Session& session, std::vector<IdentitySessionRecord> records,
                               std::uint64_t saved_next_player_id, const PlayerBlocks& blocks) {
    std::unordered_map<IdentityKey, PlayerId> identities;
    // Starting at 1 means that an empty record list with a saved next id of 0 still gives 1.
    std::uint64_t candidate = 1;
    for (auto& record : records) {
        identities.insert_or_assign(record.identity, record.player_id);
    }
    for (const auto& [identity, player] : identities) {
        // Stays at the largest value instead of wrapping: adding one to it would give 0, and that
        // id would no longer hold the candidate up.
        const std::uint64_t above =
            player.value == std::numeric_limits<std::uint64_t>::max() ? player.value : player.value + 1;
        candidate = std::max(candidate, above);
    }
    // The quest test reads the session's quest store during the call, so the quests must already
    // be restored. `lookup()` refers to `blocks` itself, which outlives this call even when it is
    // the default argument.
    session.players.restore_identities(
        identities, std::max(saved_next_player_id, candidate),
        [&session](PlayerId player) { return session.quests.holds_quests(player); }, blocks.lookup());
    session.players.retain_blocks(blocks.records());
}

// Collects the state in decoded form. Several stores hand out their records already encoded in
// chunks; those are decoded here one by one, and a record that does not decode is left out without
// failing the save. A part of the state added here belongs in save_game_source as well, since both
// describe the same save.
ServerSaveGame save_game(const Session& session) {
    ServerSaveGame save;
    save.world_mutations = session.world_mutations.records();
    save.next_world_mutation_sequence = session.world_mutations.next_sequence();
    save.containers = session.containers.saved_containers();
    save.container_operations = session.containers.saved_operations();
    save.environments = session.environment.snapshots();
    save.quests = session.quests.durable_records();
    save.globals = session.global_variables.records();
    save.identity_sessions = identity_session_records(session);
    save.next_player_id = session.players.next_player_id();
    // Held in a local so that the chunks stay alive for the whole loop over their records; the
    // other chunks below are held the same way.
    const SharedRecordChunks actor_chunks = session.world_objects.actor_records();
    std::vector<CreatedActorRecord> actors;
    for (const protocol::Bytes& record : records_of(actor_chunks)) {
        if (auto actor = decode_created_actor_record(record)) actors.push_back(std::move(*actor));
    }
    // Runs once after the loop, because it takes the complete list of decoded actors and puts them
    // into the save itself.
    take_created_actors(std::move(actors), save);
    save.container_payers = session.containers.saved_payers();
    const SharedRecordChunks blocks = session.players.block_save_records();
    for (const protocol::Bytes& record : records_of(blocks)) {
        if (auto block = decode_player_block_record(record)) save.player_blocks.push_back(*block);
    }
    save.new_identities = session.players.new_identity_window();
    save.next_quest_sequence = session.quests.next_sequence();
    const SharedRecordChunks cells = session.world_objects.actor_cell_records();
    for (const protocol::Bytes& record : records_of(cells)) {
        if (auto cell = decode_actor_cell_record(record)) save.actor_cells.push_back(*cell);
    }
    save.world_reference_answers = session.world_reference_answers.saved();
    save.actor_reference_answers = session.actor_reference_answers.saved();
    save.committed_container_operations = session.containers.committed_operations().saved();
    const WorldMutationChunks mutations = session.world_mutations.chunks();
    for (const protocol::Bytes& record : records_of(mutations.visitors)) {
        // A visitor record is read as one bare 64-bit number, so it needs no decoder of its own.
        protocol::ByteReader r(record);
        save.visitor_records.push_back(r.read_u64());
    }
    // Puts the numbers in ascending order, whatever order the chunks held them in.
    std::ranges::sort(save.visitor_records);
    save.next_server_ref_id = session.world_objects.next_server_ref_id();
    const SharedRecordChunks moved = session.world_objects.moved_reference_records();
    for (const protocol::Bytes& record : records_of(moved)) {
        if (auto entry = decode_moved_reference_record(record)) save.moved_references.push_back(*entry);
    }
    save.cell_names = session.cells.saved_cell_names();
    return save;
}

// Hands the chunks over still encoded, without the decoding loops of save_game. The values are
// matched to SaveGameSource by position, so their order must follow that type. Several neighbours
// are record chunks, and two of them swapped could compile without an error.
SaveGameSource save_game_source(const Session& session) {
    return SaveGameSource{session.world_mutations.chunks(),
                          session.containers.save_records(),
                          session.environment.snapshots(),
                          session.quests.save_records(),
                          session.global_variables.records(),
                          session.players.identity_save_records(),
                          session.players.next_player_id(),
                          session.world_objects.actor_records(),
                          session.players.block_save_records(),
                          session.players.new_identity_window(),
                          session.quests.next_sequence(),
                          session.world_objects.actor_cell_records(),
                          session.world_reference_answers.save_records(),
                          session.actor_reference_answers.save_records(),
                          session.world_objects.next_server_ref_id(),
                          session.world_objects.moved_reference_records(),
                          session.cells.saved_cell_names()};
}

}  // namespace vyr::server
