// Quest progress: the last accepted report of every quest of every player,
// kept so that party members can see each other's questlines. The server
// never advances a quest; a record is shown to others and nothing more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "protocol/environment_values.hpp"
#include "protocol/identifiers.hpp"
#include "rules/sync_policy.hpp"
#include "session/core/player_retention.hpp"

namespace vyr::server {

// A quest record with the stages the quest went through, oldest first.
struct QuestDurableRecord {
    protocol::QuestRecord record;
    std::vector<std::uint16_t> stage_history;
    friend bool operator==(const QuestDurableRecord&, const QuestDurableRecord&) = default;
};

std::string_view to_string(protocol::QuestRejectReason reason);

// Why a quest report was not stored: one of the wire reasons, a full table or
// a spent sequence counter, which the reporter is told as `PolicyDenied` (the
// wire has no reason of its own for them).
struct QuestRefusal {
    protocol::QuestRejectReason reason = protocol::QuestRejectReason::SyncDisabled;
    bool table_full = false;
    bool sequences_spent = false;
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

    // An empty store under the default policy.
    QuestStateStore() = default;
    // The saved records the policy allows (its `enabled` flag is not read),
    // in the given order: a later record of the same player and quest
    // replaces an earlier one; histories are cut to their first 256 stages.
    // A player's records past `max_quests_per_player` are dropped.
    static QuestStateStore from_durable_records(QuestSyncPolicy policy, std::vector<QuestDurableRecord> records);

    // Stores the report under the player and quest, or says why not; a
    // refusal changes nothing.
    std::variant<protocol::QuestRecord, QuestRefusal> report(protocol::PlayerId player,
                                                             protocol::QuestProgress progress);
    // Every stored quest of the given players, in ascending server sequence.
    std::vector<protocol::QuestRecord> records_for(std::span<const protocol::PlayerId> players) const;
    // Every stored quest, in ascending server sequence.
    std::vector<QuestDurableRecord> durable_records() const;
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
    };
    using PlayerQuests = std::unordered_map<protocol::SyncFormId, StoredQuest>;

    std::unordered_map<protocol::PlayerId, PlayerQuests> quests_by_player_;
    // Counted over all of a player's quests.
    std::unordered_map<protocol::PlayerId, std::uint32_t> last_local_sequence_;
    std::uint64_t next_sequence_ = 1;
    // The sequence 2^64 - 1 is taken: the counter stops there and refuses
    // rather than wrapping to numbers in use (only a hand-made save gets
    // there).
    bool sequences_spent_ = false;
    QuestSyncPolicy policy_;
};

}  // namespace vyr::server
