// Quest progress: the last accepted report of every quest of every player,
// kept so that party members can see each other's questlines. The server
// never advances a quest; a record is shown to others and nothing more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/address_key.hpp"
#include "protocol/environment_values.hpp"
#include "protocol/identifiers.hpp"
#include "protocol/primitives.hpp"
#include "rules/sync_policy.hpp"
#include "session/core/player_retention.hpp"
#include "session/core/share_ledger.hpp"
#include "session/core/shared_records.hpp"

namespace vyr::server {

// A quest record with the stages the quest went through, oldest first.
struct QuestDurableRecord {
    protocol::QuestRecord record;
    std::vector<std::uint16_t> stage_history;
    friend bool operator==(const QuestDurableRecord&, const QuestDurableRecord&) = default;
};

// A quest as the save file carries it: the length of its quest record (32
// bits), the record (whose last 8 bytes are its server sequence), then the
// number of stages (16 bits) and the stages. The store keeps each quest's
// body encoded once when it changes, so a save takes them without copying
// them (see shared_records.hpp); the file's order (ascending server
// sequence) is restored off the runtime lock, from the bodies themselves.
protocol::Bytes encode_quest_save_record(const QuestDurableRecord& quest);
// The server sequence of a body made by `encode_quest_save_record`.
std::uint64_t quest_save_record_sequence(protocol::ByteSpan body);

std::string_view to_string(protocol::QuestRejectReason reason);

// Which bound a full table is.
enum class QuestBound : std::uint8_t {
    Player,        // the reporter's own quests
    AddressBlock,  // the quests made from the reporter's address block
    Server,        // every quest the server keeps
};

// Why a quest report was not stored: one of the wire reasons, a full table or
// a spent sequence counter, which the reporter is told as `PolicyDenied` (the
// wire has no reason of its own for them).
struct QuestRefusal {
    protocol::QuestRejectReason reason = protocol::QuestRejectReason::SyncDisabled;
    bool table_full = false;
    bool sequences_spent = false;
    QuestBound bound = QuestBound::Player;  // read only when `table_full`
    friend bool operator==(const QuestRefusal&, const QuestRefusal&) = default;
};

class QuestStateStore {
public:
    // Quest progress is durable and shown to the party after the player
    // leaves; the last local sequence is reset at the next connect instead.
    static constexpr PlayerRetention player_retention = PlayerRetention::KeepsAfterDisconnect;

    // The stages kept per quest: a quest that keeps moving drops its oldest.
    static constexpr std::size_t max_stage_history = 256;
    // The quests kept per player. One stored quest holds at most three texts
    // of 256 bytes, 256 stages of 2 bytes and a few fixed fields: about
    // 1.4 KiB, so a player's table stays under 3 MiB. The host game's own
    // quests number in the hundreds, so a real game stays far below this.
    static constexpr std::size_t max_quests_per_player = 2048;
    // The quests kept for the whole server: 32 players at their bound, or a
    // few hundred players of a real game. Keys are free, so the per-player
    // bound alone would let one client store quests without end. A quest
    // costs its value (at most about 1.4 KiB with its map entry) and its
    // encoded save record (at most about 1.4 KiB, plus about 0.1 KiB for the
    // shared pointer and its slot): at most about 3 KiB, so about 190 MiB at
    // the bound, and the quests' part of the save file at most 65,536 x
    // 1.4 KiB, about 90 MiB. A real game's quests (short names, a few
    // stages) take a fifth of that.
    static constexpr std::size_t max_quests = 65'536;
    // An address block, and each network it sits in, brings at most 4
    // players' shares (8,192 quests), so a client with free keys on one
    // address fills an eighth of the server's table. The share ledger
    // (share_ledger.hpp, `ledger_policy`) makes room: a new quest from a full
    // network, or for a full table, takes the place of one quest of whoever
    // holds the most (for a full table, of any heavier network, whatever it
    // holds), with no event to its player. A key's own quests stop at one
    // share, restored ones included. Quests of no known block are never
    // dropped. The ledger costs at most about 760 bytes a quest: 48 MiB at
    // the bound.
    static constexpr std::size_t max_quests_per_address_block = max_quests_per_player * players_per_address_block;

    // An empty store under the default policy.
    QuestStateStore() = default;
    // The saved records the policy allows (its `enabled` flag is not read),
    // in the given order: a later record of the same player and quest
    // replaces an earlier one; histories are cut to their first 256 stages.
    // A player's records past `max_quests_per_player` are dropped. The
    // server-wide bound drops nothing saved (a file written before it may
    // hold more): it refuses new quests until the table is below it again.
    // Each restored quest is charged to `block_of(player)`, the block its
    // player last proved its identity from (none: no block), and kept even
    // past the block's share, which then refuses new quests.
    static QuestStateStore from_durable_records(QuestSyncPolicy policy, std::vector<QuestDurableRecord> records,
                                                const std::function<AddressBlock(protocol::PlayerId)>& block_of = {});
    // Drops the quests `policy` does not allow (its `enabled` flag is not
    // read), giving back their blocks' charges, and keeps the policy; the
    // quests it allows keep their records, sequences and charges. As
    // `from_durable_records` would, the counter restarts after the highest
    // sequence kept (never below what `continue_sequences_from` was given),
    // and the players' last local sequences are forgotten.
    void set_policy(QuestSyncPolicy policy);

    // Stores the report under the player and quest, or says why not; a
    // refusal changes nothing. A new quest is charged to `block`, the
    // reporter's address block (not known: never limited).
    std::variant<protocol::QuestRecord, QuestRefusal> report(protocol::PlayerId player,
                                                             protocol::QuestProgress progress,
                                                             const AddressBlock& block = {});
    // Every stored quest of the given players, in ascending server sequence.
    std::vector<protocol::QuestRecord> records_for(std::span<const protocol::PlayerId> players) const;
    // Every stored quest, in ascending server sequence.
    std::vector<QuestDurableRecord> durable_records() const;
    // The same records encoded, in no order, for a save: one pointer per
    // 1,024 records.
    SharedRecordChunks save_records() const { return records_.chunks(); }
    // Whether the player has any quest stored.
    bool holds_quests(protocol::PlayerId player) const { return quests_by_player_.contains(player); }
    // Every quest stored, and those charged to `block`.
    std::size_t size() const { return records_.size(); }
    std::size_t quests_made_from(const AddressBlock& block) const { return ledger_.held(block); }
    // Drops every quest of the player, whose identity was forgotten: its
    // id is never used again, so nothing would show them any more.
    void forget_player(protocol::PlayerId player);
    // The counter continues from at least `next` (saved with the records,
    // so numbers of quests dropped since are not handed out again).
    void continue_sequences_from(std::uint64_t next);
    // Forgets the player's last local sequence: a game that restarts its
    // counter after a reconnect is not refused as stale.
    void reset_for_connect(protocol::PlayerId player) { last_local_sequence_.erase(player); }

    const QuestSyncPolicy& policy() const { return policy_; }
    std::uint64_t next_sequence() const { return next_sequence_; }

private:
    struct StoredQuest {
        protocol::QuestProgress progress;
        std::vector<std::uint16_t> stage_history;
        std::uint64_t server_sequence = 0;
        std::size_t slot = 0;  // of its save record
        AddressBlock block{};  // charged when the quest was made
    };
    using PlayerQuests = std::unordered_map<protocol::SyncFormId, StoredQuest>;

    // Stores the quest's save record in `slot`, or in a new slot when none;
    // returns the slot.
    std::size_t put_record(const QuestDurableRecord& quest, std::optional<std::size_t> slot);
    // Moves the counter past a kept quest's sequence (2^64 - 1 spends it).
    void count_kept_sequence(std::uint64_t sequence);
    // Every quest, by the block that made it, in ascending server sequence.
    using QuestLedger = ShareLedger<std::pair<protocol::PlayerId, protocol::SyncFormId>>;
    static QuestLedger::Policy ledger_policy();
    void drop(protocol::PlayerId player, PlayerQuests::iterator quest);

    std::unordered_map<protocol::PlayerId, PlayerQuests> quests_by_player_;
    SharedRecordTable records_;
    QuestLedger ledger_{ledger_policy()};
    // Counted over all of a player's quests.
    std::unordered_map<protocol::PlayerId, std::uint32_t> last_local_sequence_;
    std::uint64_t next_sequence_ = 1;
    // The saved counter: the counter never restarts below it.
    std::uint64_t sequence_floor_ = 1;
    // The sequence 2^64 - 1 is taken: the counter stops there and refuses
    // rather than wrapping to numbers in use (only a hand-made save gets
    // there).
    bool sequences_spent_ = false;
    QuestSyncPolicy policy_;
};

}  // namespace vyr::server
