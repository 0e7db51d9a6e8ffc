// The durable state: a session rebuilt from a save, and the save taken from a
// session.
#pragma once

#include <functional>
#include <unordered_map>
#include <vector>

#include "session/core/session.hpp"

namespace vyr::server {

// The saved block of each player (a later record of the same player wins),
// to charge restored records to: the block a player without a record has is
// not known, and is never limited.
class PlayerBlocks {
public:
    PlayerBlocks() = default;
    explicit PlayerBlocks(const std::vector<PlayerBlockRecord>& records);
    AddressBlock of(protocol::PlayerId player) const;
    // The records, as read.
    const std::vector<PlayerBlockRecord>& records() const { return records_; }
    // `of` as a function, for the stores' restore; it refers to this object.
    std::function<AddressBlock(protocol::PlayerId)> lookup() const {
        return [this](protocol::PlayerId player) { return of(player); };
    }

private:
    std::vector<PlayerBlockRecord> records_;
    std::unordered_map<protocol::PlayerId, AddressBlock> blocks_;
};

// Whether anything the durable stores keep is charged to the player: a
// world-mutation record, a container or stack it brought in, or a
// remembered container answer (quests go with a forgotten identity).
bool holds_stored_records(const Session& session, protocol::PlayerId player);

// A session rebuilt from a save file. `next_server_ref_id` lies above
// every server reference id the save names (the caller derives it from
// everything saved).
// Identity sessions are restored afterwards.
Session with_interest_radius_and_durable_stores(float radius_meters, WorldMutationStore world_mutations,
                                                EnvironmentStateStore environment, ContainerStateStore containers,
                                                QuestStateStore quests, GlobalVariableStore global_variables,
                                                protocol::ServerRefId next_server_ref_id);

// A session rebuilt from a legacy snapshot, with its reference counter
// derived as above.
Session with_interest_radius_and_world_mutations(float radius_meters, WorldMutationStore world_mutations,
                                                 protocol::ServerRefId next_server_ref_id);

// One record per identity ever admitted, sorted by kind (local first),
// then by the identity bytes as unsigned values.
std::vector<IdentitySessionRecord> identity_session_records(const Session& session);

// Replaces the identities with the records (a later record of the same
// identity wins) and sets the next player id to the larger of the saved
// one and one above every restored id. Each identity keeps the block
// `blocks` gives its player (see `PlayerBlocks`), and the blocks of players
// without an identity are kept for what the stores still charge them.
void restore_identity_sessions(Session& session, std::vector<IdentitySessionRecord> records,
                               std::uint64_t saved_next_player_id, const PlayerBlocks& blocks = {});

// The whole durable state as one save; changes nothing.
ServerSaveGame save_game(const Session& session);

// The same save, taken cheaply for encoding off the runtime lock.
SaveGameSource save_game_source(const Session& session);

}  // namespace vyr::server
