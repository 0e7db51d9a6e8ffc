// What one save of the server holds, as plain values: the records of each
// durable store, the identity sessions and the next player id. The session
// produces it and is rebuilt from it; the file format that carries it lives
// in the persistence module (persistence/server_save_game.hpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "protocol/container_values.hpp"
#include "protocol/environment_values.hpp"
#include "protocol/identifiers.hpp"
#include "protocol/world_values.hpp"
#include "session/core/actor_cell_record.hpp"
#include "session/core/cell_name_record.hpp"
#include "session/core/container_payer_record.hpp"
#include "session/core/created_actor_record.hpp"
#include "session/core/identity_key.hpp"
#include "session/core/identity_window_record.hpp"
#include "session/core/moved_reference_record.hpp"
#include "session/core/operation_answer_table.hpp"
#include "session/core/player_block_record.hpp"
#include "session/core/shared_records.hpp"
#include "session/progress/quest_store.hpp"
#include "session/world/container_store.hpp"
#include "session/world/world_mutation_store.hpp"

namespace vyr::server {

// Which proven identity owns which player id.
struct IdentitySessionRecord {
    protocol::PlayerId player_id;  // never 0
    IdentityKey identity;
    friend bool operator==(const IdentitySessionRecord&, const IdentitySessionRecord&) = default;
};

struct ServerSaveGame {
    std::vector<protocol::WorldMutationRecord> world_mutations;  // in recorded order
    std::vector<protocol::ContainerSnapshot> containers;
    std::vector<ContainerOperationRecord> container_operations;
    std::vector<protocol::EnvironmentSnapshot> environments;
    std::vector<QuestDurableRecord> quests;                // ascending server sequence
    std::vector<protocol::GlobalVariableRecord> globals;   // ascending server sequence
    std::vector<IdentitySessionRecord> identity_sessions;  // sorted by identity
    std::uint64_t next_player_id = 0;                      // 0: the save carries none
    // The actors the cells' simulators had the server create, each under
    // the identity it was created with (its id, cell and base), so a restart
    // still knows which cell each belongs to.
    std::vector<protocol::ReferenceIdentity> created_actors;
    // The address block each actor's creator made it from, in the order of
    // `created_actors`, so a restart charges it to that block's networks
    // again; shorter (or an unknown block) where a record carries none, as
    // in files written before records carried it.
    std::vector<AddressBlock> created_actor_blocks;
    // The player id of each actor's creator, in the same order, so a restart
    // charges it to that player's share and counts it as that player's
    // within its block again; shorter (or 0) where a record names none, as
    // in files written before version 17.
    std::vector<protocol::PlayerId> created_actor_makers;
    // The local cell each actor stood in, in the same order, restored as it
    // was so that an id naming another cell later changes nothing for the
    // actor; shorter (or none) where a record carries none, as in files
    // written before version 18.
    std::vector<std::optional<protocol::CellId>> created_actor_cells;
    // False for a file written before actors were saved: its actors are
    // not known.
    bool holds_created_actors = true;
    // The block each identity last proved itself from, where known, and who
    // pays for each container and stack: what a restart charges restored
    // records to. Empty in a file written before they were saved.
    std::vector<PlayerBlockRecord> player_blocks;
    std::vector<ContainerPayerRecord> container_payers;
    // The identities each block made in the hour before the save, so a
    // restart gives no block a fresh hourly share, and the quest counter, so
    // numbers of quests dropped with a forgotten identity are not handed out
    // again. Empty and 0 in a file written before they were saved.
    std::vector<NewIdentityRecord> new_identities;
    std::uint64_t next_quest_sequence = 0;
    // The sequence the next world-mutation record takes, above every number
    // a client was told, the records since taken out included. A file
    // written before it was saved reads as 1: the next is then one past the
    // highest record, as it always was.
    std::uint64_t next_world_mutation_sequence = 1;
    // The cell each created actor stands in, for those that walked out of
    // the cell they were created in. Empty in a file written before they
    // were saved: its actors stand where they were created.
    std::vector<ActorCellRecord> actor_cells;
    // The answers to creations (the id each took) and the committed
    // container operations whose answers went (the revision each made), so
    // that a retry after a restart is answered as before it. Empty in a file
    // written before they were saved.
    std::vector<OperationAnswerRecord> world_reference_answers;
    std::vector<OperationAnswerRecord> actor_reference_answers;
    std::vector<OperationAnswerRecord> committed_container_operations;
    // The sequences of the world-mutation records made by players who did
    // not simulate the record's cell (visitors), ascending, so a restart
    // keeps them apart from the simulators' (world_mutation_store.hpp).
    // Empty in a file written before they were saved: every record then
    // counts as its cell's simulator's.
    std::vector<std::uint64_t> visitor_records;
    // The server reference id the next creation takes, above every id a
    // client was told, those whose records were since given up included.
    // 0 in a file written before it was saved: the next is then one past
    // the highest id the file names, as it always was.
    std::uint64_t next_server_ref_id = 0;
    // The cell each moved reference lies in, for those not in the cell
    // their identity names. Empty in a file written before they were saved:
    // every loose object is then in the cell its identity names.
    std::vector<MovedReferenceRecord> moved_references;
    // The local cell each portable id of a cell in use or in its grace
    // named, one id a cell (cell_authority_store.hpp), so a restart keeps
    // those ids with their cells for the grace. Empty in a file written
    // before they were saved: every id is then learnt again from the
    // players' reports, the first report of each taking it.
    std::vector<CellNameRecord> cell_names;
    friend bool operator==(const ServerSaveGame&, const ServerSaveGame&) = default;
};

// Appends the records to the save's four created-actor lists. A save of no
// known block, maker or local cell reads back as one that carried none, so
// that every file reads to the one state it was written from.
inline void take_created_actors(std::vector<CreatedActorRecord> records, ServerSaveGame& save) {
    for (CreatedActorRecord& record : records) {
        save.created_actors.push_back(std::move(record.reference));
        save.created_actor_blocks.push_back(record.block);
        save.created_actor_makers.push_back(record.maker);
        save.created_actor_cells.push_back(record.local_cell);
    }
    if (std::ranges::none_of(save.created_actor_blocks, &AddressBlock::known)) save.created_actor_blocks.clear();
    if (std::ranges::all_of(save.created_actor_makers, [](protocol::PlayerId p) { return p.value == 0; }))
        save.created_actor_makers.clear();
    if (std::ranges::none_of(save.created_actor_cells, [](const auto& cell) { return cell.has_value(); }))
        save.created_actor_cells.clear();
}

// Whom the save's `i`th created actor is charged to.
inline EntryMaker created_actor_maker(const ServerSaveGame& save, std::size_t i) {
    return {i < save.created_actor_blocks.size() ? save.created_actor_blocks[i] : AddressBlock{},
            i < save.created_actor_makers.size() ? save.created_actor_makers[i] : protocol::PlayerId{}};
}

// The local cell the save's `i`th created actor stood in, if it holds one.
inline std::optional<protocol::CellId> created_actor_cell(const ServerSaveGame& save, std::size_t i) {
    return i < save.created_actor_cells.size() ? save.created_actor_cells[i] : std::nullopt;
}

// A save taken under the runtime lock, to be encoded elsewhere. Everything
// large is shared and immutable, so taking it is cheap (see
// world_mutation_store.hpp); it encodes to the same bytes as the
// `ServerSaveGame` of the same moment.
struct SaveGameSource {
    WorldMutationChunks world_mutations;
    ContainerSaveRecords containers;  // encoded, one pointer per 1,024 records
    std::vector<protocol::EnvironmentSnapshot> environments;
    // Encoded, one pointer per 1,024 records, in no order: the encoder sorts
    // them (by server sequence, and by identity) off the runtime lock.
    SharedRecordChunks quests;
    // Copied: a few hundred records in a real game, each bounded by its store.
    std::vector<protocol::GlobalVariableRecord> globals;  // ascending server sequence
    SharedRecordChunks identity_sessions;                 // encoded, in no order
    std::uint64_t next_player_id = 0;
    SharedRecordChunks created_actors;  // encoded `ReferenceIdentity` bodies
    SharedRecordChunks player_blocks;   // encoded, in slot order
    // Copied: at most 65,536 records of 24 bytes.
    std::vector<NewIdentityRecord> new_identities;
    std::uint64_t next_quest_sequence = 0;
    SharedRecordChunks actor_cells;              // encoded, in slot order
    SharedRecordChunks world_reference_answers;  // encoded, in slot order
    SharedRecordChunks actor_reference_answers;  // encoded, in slot order
    std::uint64_t next_server_ref_id = 0;
    SharedRecordChunks moved_references;  // encoded, in slot order
    // Copied: one record a cell in use or in its grace, a few hundred in a
    // real game and at most `max_known_cells` (131,072) of at most 65,555
    // bytes, some 80 bytes each with the usual plug-in names.
    std::vector<CellNameRecord> cell_names;
};

}  // namespace vyr::server
