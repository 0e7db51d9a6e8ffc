// Administration guarded by one shared password, of which the server keeps
// only an Argon2 hash: the policy built at start-up, the password check, the
// gate that locks out guessing addresses and players, and the session's
// administration state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>

#include "protocol/error_format.hpp"
#include "protocol/identifiers.hpp"
#include "session/core/player_retention.hpp"

namespace vyr::server {

// The `[admin]` settings the policy is built from (the configuration module
// owns the section itself).
struct AdminPolicySource {
    std::string_view password_hash;
    std::uint32_t max_password_attempts = 5;
    std::uint64_t password_lockout_secs = 60;
    std::size_t account_id_count = 0;
};

namespace admin_policy_errors {
struct UnreadableHash {
    std::string parser_error;
    friend bool operator==(const UnreadableHash&, const UnreadableHash&) = default;
};
struct AccountIdsNotSupported {
    std::size_t count = 0;
    friend bool operator==(const AccountIdsNotSupported&, const AccountIdsNotSupported&) = default;
};
}  // namespace admin_policy_errors

using AdminPolicyError = std::variant<admin_policy_errors::UnreadableHash, admin_policy_errors::AccountIdsNotSupported>;

struct AdminPolicy {
    static constexpr std::uint64_t max_lockout_secs = 3600;

    std::optional<std::string> password_hash;  // none: administration is off
    std::uint32_t max_attempts = 5;            // at least 1
    std::uint64_t lockout_secs = 60;           // 1 to 3600

    static std::expected<AdminPolicy, AdminPolicyError> from_config(const AdminPolicySource& source);
    friend bool operator==(const AdminPolicy&, const AdminPolicy&) = default;
};

// Whether `text` is a PHC string ("$id[$v=N][$k=v,...][$salt[$hash]]"); the
// error says what is wrong with it.
std::expected<void, std::string> parse_phc_string(std::string_view text);

// The longest password that is ever hashed, in bytes.
inline constexpr std::size_t max_admin_password_bytes = 128;

// Whether the password matches the Argon2 hash. False for a longer password
// than 128 bytes (not hashed), a hash that is not a PHC string, or one of
// another algorithm. Slow on purpose: run it on the worker pool.
bool verify_password(const std::string& hash, const std::string& password);

// Failed attempts per remote address and per player, each locked out for a
// while after `max attempts` failures in a row, the lockout doubling up to an
// hour while the guessing goes on.
class AdminGate {
public:
    // Idle records outside a lockout are dropped after a day.
    static constexpr std::uint64_t idle_prune_secs = 86'400;
    // Records kept per map. A record is only made by a finished password
    // verification, and verifications run one at a time; the bound keeps a
    // long campaign from many addresses from growing the tables without end.
    static constexpr std::size_t max_records = 16'384;

    struct Allowed {
        std::uint8_t attempts_remaining = 0;
        friend bool operator==(const Allowed&, const Allowed&) = default;
    };
    struct Locked {
        std::uint32_t lockout_seconds = 0;
        friend bool operator==(const Locked&, const Locked&) = default;
    };
    using Decision = std::variant<Allowed, Locked>;

    Decision permit(const std::optional<std::string>& address, protocol::PlayerId player, std::uint64_t now,
                    std::uint32_t max_attempts);
    void record(const std::optional<std::string>& address, protocol::PlayerId player, std::uint64_t now, bool success,
                std::uint32_t max_attempts, std::uint64_t lockout_secs);

    std::size_t address_records() const { return by_address_.size(); }
    std::size_t player_records() const { return by_player_.size(); }

private:
    struct AttemptRecord {
        std::uint64_t locked_until = 0;
        std::uint64_t current_lockout_secs = 0;
        std::uint64_t last_seen = 0;
        std::uint32_t failures = 0;
    };
    template <class Key>
    using Records = std::unordered_map<Key, AttemptRecord>;

    template <class Key>
    static void prune(Records<Key>& records, std::uint64_t now);
    template <class Key>
    static AttemptRecord& record_for(Records<Key>& records, const Key& key, std::uint64_t now);
    static void apply(AttemptRecord& record, std::uint64_t now, bool success, std::uint32_t max_attempts,
                      std::uint64_t lockout_secs);

    Records<std::string> by_address_;
    Records<protocol::PlayerId> by_player_;
};

// The session's administration state.
struct AdminState {
    // Grants go; lockouts are kept by address, not by player.
    static constexpr PlayerRetention player_retention = PlayerRetention::ForgetsOnDisconnect;

    AdminPolicy policy{std::nullopt, 5, 60};  // off until start-up installs the configured one
    AdminGate gate;
    std::unordered_set<protocol::PlayerId> admins;  // granted until the player disconnects
    // One password verification at a time, server-wide.
    bool verification_running = false;
    // Whose verification is running; cleared when that player disconnects,
    // so a verification that finishes afterwards grants nothing.
    std::optional<protocol::PlayerId> verifying;

    bool is_admin(protocol::PlayerId player) const { return admins.contains(player); }
    // Drops the player's grant and its claim on a running verification.
    void forget(protocol::PlayerId player);
};

}  // namespace vyr::server

// `{}`: the start-up text of each error; `{:?}`: the variant and its field.
template <>
struct fmt::formatter<vyr::server::AdminPolicyError> : vyr::protocol::ErrorFormatSpec {
    format_context::iterator format(const vyr::server::AdminPolicyError& e, format_context& ctx) const;
};
