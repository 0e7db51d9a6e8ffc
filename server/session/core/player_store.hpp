// The connected players and the identities ever admitted.
//
// The table is the one place that says who is connected: every other store
// keys its per-player data by the ids found here, and the player limit is the
// bound of this table.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "protocol/datagrams.hpp"
#include "protocol/identifiers.hpp"
#include "session/core/identity_key.hpp"
#include "session/core/identity_window_record.hpp"
#include "session/core/player_block_record.hpp"
#include "session/core/player_retention.hpp"
#include "session/core/player_state.hpp"
#include "session/core/share_index.hpp"
#include "session/core/share_ledger.hpp"
#include "session/core/shared_records.hpp"

namespace vyr::server {

class PlayerTable {
public:
    // The connected player goes; its identity session is kept, so a
    // reconnecting identity gets its player id back.
    static constexpr PlayerRetention player_retention = PlayerRetention::ForgetsOnDisconnect;

    using Rows = std::unordered_map<protocol::PlayerId, PlayerState>;

    bool contains(protocol::PlayerId player) const { return players_.contains(player); }
    // Null when the player is not connected.
    const PlayerState* find(protocol::PlayerId player) const;
    // The block the player connected from; not known when it is not connected.
    AddressBlock address_block_of(protocol::PlayerId player) const {
        const PlayerState* state = find(player);
        return state != nullptr ? state->address_block : AddressBlock{};
    }
    std::size_t size() const { return players_.size(); }
    bool empty() const { return players_.empty(); }
    // Table order: unspecified, but the same for every walk between two changes.
    Rows::const_iterator begin() const { return players_.begin(); }
    Rows::const_iterator end() const { return players_.end(); }

    std::uint16_t max_players() const { return max_players_; }
    // 0: no limit.
    void set_max_players(std::uint16_t limit) { max_players_ = limit; }
    // Whether one more player would go over the limit.
    bool full() const { return max_players_ != 0 && players_.size() >= max_players_; }

    // Identity sessions. Keys are free, so the table that remembers them has
    // a bound and each address block a share of the identities made:
    //
    // - At most `max_identities` are kept. An identity costs about 320 bytes
    //   (its map entry about 90, its place among the forgettable ones about
    //   100, its encoded save record with the shared pointer and its slot
    //   about 130): about 20 MiB at the bound. Its place among the
    //   forgettable ones grows to at most about 760 bytes when each sits in
    //   a network of its own (share_index.hpp), so at most about 980 bytes
    //   an identity and 61 MiB at the bound. Its save record is 4 + 41
    //   bytes (25 for a kernel identity), so the section is at most about
    //   2.9 MB.
    // - A table at its bound makes room by forgetting an identity not
    //   connected from the network holding the most such identities, and
    //   the block holding the most within it (share_index.hpp: an IPv6
    //   /48, /56 then /64, an IPv4 /24 then the address): within the block,
    //   one that holds nothing first, then the one idle longest. Forgetting
    //   an identity drops what it holds with it (its quests, which the
    //   session drops when told), so a table that keys can fill for free
    //   gives up only the entries of the network that brought the most: a
    //   new player from any other block always gets in, and a network
    //   holding a few identities keeps them while another holds more, also
    //   when that other spreads its identities over the /64s of a /48. Player ids only increase, so a forgotten
    //   identity's id is never handed to anyone else, and it gets a new one
    //   if it returns. Identities of no known block (none in a running
    //   server; from files written before blocks were saved) are never
    //   forgotten. Only when every identity kept is connected or of no
    //   known block is a new identity refused.
    // - An address block may make 4 players' shares of new identities an
    //   hour: a player's share is 64, so a block makes at most 256 an hour.
    //   That lets a whole LAN event or café behind one address join for the
    //   first time within the hour (and a load run of 256 players on one
    //   loopback address), while a client with free keys on one address
    //   needs 65,536 / 256 = 256 hours to fill the table alone.
    //   What was made in the last hour is remembered, one entry of 24 bytes
    //   for each, and no more than `max_identities` of them: beyond that the
    //   oldest is let go early (only a flood from more than 256 blocks in an
    //   hour gets there, and the table is kept by the rule above). The
    //   window is saved (1.1 MB at the bound), so a restart gives no block a
    //   fresh share.
    // - A forgotten identity's player may still be charged for records the
    //   stores keep (world mutations, containers and their stacks,
    //   remembered container answers), each charged to the player and the
    //   block it came from. Its block record stays, and is saved, as long as
    //   anything is (`holds_stored`), so after a restart those records are
    //   charged to that block again, not to none, where no share would
    //   bound them. A kept block record is the player id and the block (17
    //   bytes, with its shared pointer, slot and map entry about 130) and
    //   is kept only for a player something stored is charged to: every such
    //   record costs its store at least 529 bytes (an answer; a world
    //   mutation 1,504, a container's share entry 672), so the kept block
    //   records add at most a quarter to the memory the stores' own bounds
    //   allow. Those whose player no longer holds anything are let go in a
    //   sweep each time `retained_sweep_slack` (65,536, 8.5 MiB) more were
    //   kept since the last, which costs one look-up per record kept.
    //
    // A known identity always gets back in, whatever the bounds.
    static constexpr std::size_t max_identities = 65'536;
    static constexpr std::uint64_t new_identities_per_player_hour = 64;
    static constexpr std::uint64_t new_identity_window_secs = 3'600;
    static constexpr std::size_t retained_sweep_slack = 65'536;

    // Whether anything the stores keep is still charged to the player.
    using HoldsRecords = std::function<bool(protocol::PlayerId)>;

    enum class IdentityRefusal : std::uint8_t {
        AddressBlockShare,  // the block made its share of new identities this hour
        TableFull,          // every identity kept is connected or of no known block
        IdsSpent,           // every player id has been drawn
    };

    // The player id the identity holds, if it is known.
    std::optional<protocol::PlayerId> player_of_identity(const IdentityKey& key) const;
    // Why a new identity from `block` would be refused now, if it would.
    std::optional<IdentityRefusal> refuse_new_identity(const AddressBlock& block, std::uint64_t now_secs);
    // A newly drawn id for an identity never seen; none once every id has
    // been drawn: the counter stops at 2^64 - 1 rather than wrapping to 0 or
    // to ids that identities hold. Drawing advances the counter even if the
    // admission then fails.
    std::optional<protocol::PlayerId> draw_player_id();
    // Keeps a new identity, admitted from `block`: charges the block's share
    // and forgets what the bound needs forgotten (`refuse_new_identity`
    // said there is room). Returns the players whose identities were
    // forgotten: the caller drops what they held. The block record of one
    // that `holds_stored` says is still charged for something is kept.
    std::vector<protocol::PlayerId> remember_new_identity(const IdentityKey& key, protocol::PlayerId player,
                                                          const AddressBlock& block, std::uint64_t now_secs,
                                                          const HoldsRecords& holds_stored = {});
    // The identity's player is connected, having proved it from `block`
    // (not known: the block kept stays): it may not be forgotten.
    void identity_connected(const IdentityKey& key, protocol::PlayerId player, const AddressBlock& block = {});
    std::uint64_t next_player_id() const { return next_player_id_; }
    std::size_t identity_count() const { return identity_sessions_.size(); }
    // Every identity ever admitted and not forgotten, with its id, in table
    // order.
    std::vector<std::pair<IdentityKey, protocol::PlayerId>> identities() const;
    // The same as save records, in no order (see identity_save_record.hpp):
    // one pointer per 1,024 records.
    SharedRecordChunks identity_save_records() const { return identity_records_.chunks(); }
    // The block each identity last proved itself from, where known, and
    // that of each forgotten player still charged for stored records, as
    // save records (player_block_record.hpp), in no order; one per player.
    SharedRecordChunks block_save_records() const { return block_records_.chunks(); }
    // Keeps the saved blocks of players without an identity (forgotten
    // ones), after `restore_identities`: a player with an identity is
    // skipped, and a later record of the same player wins.
    void retain_blocks(const std::vector<PlayerBlockRecord>& records);
    // Forgotten players whose block record is kept.
    std::size_t retained_block_count() const { return retained_blocks_.size(); }
    // The identities made from known blocks in the last hour, oldest first:
    // what each block's hourly share is charged with, for a save.
    std::vector<NewIdentityRecord> new_identity_window() const;
    // Charges the blocks again with a saved window, replacing the one kept;
    // entries an hour old are let go at the next admission, as ever.
    void restore_new_identity_window(const std::vector<NewIdentityRecord>& window);
    // Replaces the identities and the counter, as restored from a save;
    // connected players are left alone. Of a block's identities, those for
    // which `holds_records` is false are forgotten first, then the others,
    // lowest id (the oldest) first. A counter at
    // 2^64 - 1 that a restored identity already holds has no id left to draw.
    // `block_of` gives the block each restored identity last proved itself
    // from (none: not known).
    void restore_identities(const std::unordered_map<IdentityKey, protocol::PlayerId>& identities,
                            std::uint64_t next_player_id, const std::function<bool(protocol::PlayerId)>& holds_records,
                            const std::function<AddressBlock(protocol::PlayerId)>& block_of = {});

    // A fresh row: no cell, no snapshot. Replaces any row of the same id.
    const PlayerState& admit(protocol::PlayerId player, const PlayerIdentity& identity);
    // Leaving a cell (none) keeps it as the player's `left_cell`.
    void set_cell(protocol::PlayerId player, std::optional<protocol::CellId> cell);
    void store_snapshot(protocol::PlayerId player, const protocol::PlayerSnapshot& snapshot);
    // Identities are kept: a returning player gets its old id back. From now
    // on it may be forgotten if the table needs room; one that holds no
    // records before one of its block that does.
    void forget_player(protocol::PlayerId player, bool holds_records);

private:
    struct IdentityEntry {
        protocol::PlayerId player;
        std::size_t slot = 0;       // of its save record
        std::uint64_t idle_at = 0;  // its order in `forgettable_`; 0: not there
        // Where it last proved itself from, and the slot of that save record
        // (none while the block is not known).
        AddressBlock block{};
        std::optional<std::size_t> block_slot;
    };
    // Records `block` as the identity's latest, when it is known.
    void note_block(IdentityEntry& entry, const AddressBlock& block);
    void make_forgettable(const IdentityKey& key, IdentityEntry& entry, bool holds_records);
    void make_unforgettable(IdentityEntry& entry);
    void forget_identity(std::unordered_map<IdentityKey, IdentityEntry>::iterator it, const HoldsRecords& holds_stored);
    // Lets go of the kept block records whose player holds nothing now.
    void sweep_retained_blocks(const HoldsRecords& holds_stored);
    void expire_new_identities(std::uint64_t now_secs);

    Rows players_;
    std::unordered_map<IdentityKey, IdentityEntry> identity_sessions_;
    SharedRecordTable identity_records_;
    SharedRecordTable block_records_;
    // The slot of each forgotten player's kept block record, and the count
    // at which the next sweep runs.
    std::unordered_map<protocol::PlayerId, std::size_t> retained_blocks_;
    std::size_t retained_sweep_at_ = retained_sweep_slack;
    // Identities not connected, by block: within one, those that hold
    // nothing before the others, each kind idle longest first. Room comes
    // from the heaviest network whatever the new identity's, with no share
    // or floor, and connected identities count against the bound but never
    // go: so the share ledger's rule does not fit, and the table ranks its
    // identities with the ledger's index alone.
    ShareIndex<IdentityKey, 1> forgettable_;
    std::uint64_t next_idle_ = 1;
    // The identity of each player connected with one, to mark it
    // forgettable when it leaves.
    std::unordered_map<protocol::PlayerId, IdentityKey> connected_identities_;
    // The identities made in the last hour from known blocks, oldest first,
    // and what each block and network made of them: counted beside, never
    // given up, so a full share refuses.
    std::deque<std::pair<std::uint64_t, AddressBlock>> new_identities_;
    using NewIdentityShares = ShareLedger<IdentityKey>;
    NewIdentityShares new_identity_shares_{NewIdentityShares::counting({new_identities_per_player_hour})};
    std::uint64_t next_player_id_ = 1;
    bool player_ids_spent_ = false;  // the id 2^64 - 1 has been drawn or restored
    std::uint16_t max_players_ = 0;
};

}  // namespace vyr::server
