// Global variables: one agreed value per global for the whole server. A
// player's game reports a change, the server records it and every other game
// applies it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "protocol/environment_values.hpp"
#include "protocol/identifiers.hpp"
#include "rules/sync_policy.hpp"
#include "session/core/player_retention.hpp"

namespace vyr::server {

std::string_view to_string(protocol::GlobalVariableRejectReason reason);

// Why a global report was not stored: one of the wire reasons, a full table
// or a spent sequence counter, which the reporter is told as `PolicyDenied`.
struct GlobalRefusal {
    protocol::GlobalVariableRejectReason reason = protocol::GlobalVariableRejectReason::SyncDisabled;
    bool table_full = false;
    bool sequences_spent = false;
    friend bool operator==(const GlobalRefusal&, const GlobalRefusal&) = default;
};

class GlobalVariableStore {
public:
    // The records are durable; the last local sequence is reset at the next
    // connect instead.
    static constexpr PlayerRetention player_retention = PlayerRetention::KeepsAfterDisconnect;

    // The globals kept for the whole server. A stored global holds two texts
    // of at most 256 bytes and a few fixed fields, under 600 bytes, so the
    // table stays under 5 MiB. The host game's master file defines on the
    // order of a thousand globals; a game reports far fewer.
    static constexpr std::size_t max_globals = 8192;

    // An empty store under the default policy.
    GlobalVariableStore() = default;
    // The saved records that are not reserved, that the policy allows (its
    // `enabled` flag is not read) and whose value is finite, in the given
    // order: a later record of the same global replaces an earlier one.
    // Records of new globals past `max_globals` are dropped.
    static GlobalVariableStore from_records(GlobalSyncPolicy policy,
                                            std::vector<protocol::GlobalVariableRecord> records);

    // Stores the value for the whole server, or says why not; a refusal
    // changes nothing.
    std::variant<protocol::GlobalVariableRecord, GlobalRefusal> report(protocol::PlayerId player,
                                                                       protocol::GlobalVariableValue value);
    // Every stored global, in ascending server sequence.
    std::vector<protocol::GlobalVariableRecord> records() const;
    // Forgets the player's last local sequence.
    void reset_for_connect(protocol::PlayerId player) { last_local_sequence_.erase(player); }

    const GlobalSyncPolicy& policy() const { return policy_; }
    std::uint64_t next_sequence() const { return next_sequence_; }
    std::size_t size() const { return variables_.size(); }

private:
    // The record as sent: the value, its reporter and its sequence.
    std::unordered_map<protocol::SyncFormId, protocol::GlobalVariableRecord> variables_;
    // Counted over all globals.
    std::unordered_map<protocol::PlayerId, std::uint32_t> last_local_sequence_;
    std::uint64_t next_sequence_ = 1;
    // The sequence 2^64 - 1 is taken: the counter stops there and refuses.
    bool sequences_spent_ = false;
    GlobalSyncPolicy policy_;
};

}  // namespace vyr::server
