/*
 * Turns the admin settings into a policy, checks passwords against its Argon2 hash, and counts
 * failures to decide who must wait. The gate keeps one map by address and one by player: permit
 * answers from the stricter of the two records, and record writes an outcome to both, so a caller
 * asks permit before a verification and calls record after it. The caller passes the time in.
 * Nothing here takes a lock, so calls on one AdminGate or AdminState must be serialized by the
 * caller, while verify_password touches no shared state and can run elsewhere.
 */
#include "session/social/admin_store.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include <argon2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/address_key.hpp"
#include "log/log.hpp"
#include "protocol/debug_format.hpp"
#include "session/core/session_clock.hpp"

namespace vyr::server {

namespace {

bool phc_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool phc_value_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '+' ||
           c == '.' || c == '-';
}
bool b64_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '+';
}

bool all_of(std::string_view s, bool (*pred)(char)) { return std::all_of(s.begin(), s.end(), pred); }

// The `$`-separated fields after the leading `$`.
std::vector<std::string_view> phc_fields(std::string_view text) {
    // The caller must pass a non-empty text, since the first character is dropped unseen. The
    // result has at least one field, and "$a$" gives "a" and an empty field, so a trailing '$' is
    // noticed by the later checks.
    std::vector<std::string_view> fields;
    text.remove_prefix(1);
    while (true) {
        const auto dollar = text.find('$');
        fields.push_back(text.substr(0, dollar));
        if (dollar == std::string_view::npos) break;
        text.remove_prefix(dollar + 1);
    }
    return fields;
}

// Takes one pair per round: "m=65536,t=3" is checked as "m=65536", then "t=3". A trailing comma
// leaves an empty last pair, which fails for having no '='. A second '=' in a pair lands in the
// value and is refused there.
std::expected<void, std::string> check_parameters(std::string_view field) {
    while (true) {
        const auto comma = field.find(',');
        const std::string_view pair = field.substr(0, comma);
        const auto equals = pair.find('=');
        if (equals == std::string_view::npos) return std::unexpected(std::string("a parameter has no value"));
        const std::string_view name = pair.substr(0, equals);
        const std::string_view value = pair.substr(equals + 1);
        if (name.empty() || name.size() > 32 || !all_of(name, phc_name_char)) {
            return std::unexpected(std::string("invalid parameter name"));
        }
        if (value.empty() || !all_of(value, phc_value_char)) {
            return std::unexpected(std::string("invalid parameter value"));
        }
        if (comma == std::string_view::npos) return {};
        field.remove_prefix(comma + 1);
    }
}

// Unicode white space at both ends removed, as every other text setting is
// trimmed: a hash pasted with a no-break space or an ideographic space around
// it reads the same as one pasted cleanly.
std::string_view trim_unicode_white_space(std::string_view text) {
    // Works on whole code points, because white space such as U+3000 takes three bytes in UTF-8.
    // Text that is all white space comes back empty.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        // ICU gives a negative code point for ill-formed UTF-8. Trimming stops there and leaves
        // those bytes in place for the parser to refuse.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c = 0;
        // Steps back no further than begin, so the two scans cannot cross.
        U8_PREV(bytes, begin, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::optional<argon2_type> argon2_variant(std::string_view id) {
    if (id == "argon2id") return Argon2_id;
    if (id == "argon2i") return Argon2_i;
    if (id == "argon2d") return Argon2_d;
    return std::nullopt;
}

}  // namespace

// `next` is the first field not yet accounted for, and moves on only when a field is accepted,
// which lets the optional ones be absent. "$argon2id$v=19$m=65536,t=3,p=4$salt$hash" has five
// fields, and `next` goes from 1 to 5. Only the shape is checked: the identifier is not compared
// with the Argon2 names, nor are the parameter values judged.
std::expected<void, std::string> parse_phc_string(std::string_view text) {
    if (text.empty() || text.front() != '$') return std::unexpected(std::string("it does not start with '$'"));
    const std::vector<std::string_view> fields = phc_fields(text);
    const std::string_view id = fields[0];
    if (id.empty() || id.size() > 32 || !all_of(id, phc_name_char)) {
        return std::unexpected(std::string("invalid algorithm identifier"));
    }
    std::size_t next = 1;
    if (next < fields.size() && fields[next].starts_with("v=")) {
        const std::string_view version = fields[next].substr(2);
        if (version.empty() ||
            !std::all_of(version.begin(), version.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::unexpected(std::string("invalid version"));
        }
        ++next;
    }
    // An '=' is what tells parameters from a salt, since neither a salt nor a hash may contain
    // one. For the same reason base64 with '=' padding is refused.
    if (next < fields.size() && fields[next].find('=') != std::string_view::npos) {
        if (auto checked = check_parameters(fields[next]); !checked) return checked;
        ++next;
    }
    if (next < fields.size()) {
        if (fields[next].empty() || !all_of(fields[next], phc_value_char)) {
            return std::unexpected(std::string("invalid salt"));
        }
        ++next;
    }
    if (next < fields.size()) {
        if (fields[next].empty() || !all_of(fields[next], b64_char)) {
            return std::unexpected(std::string("invalid hash encoding"));
        }
        ++next;
    }
    // A field left over here follows a complete hash, as an extra trailing '$' would produce.
    if (next < fields.size()) return std::unexpected(std::string("too many fields"));
    return {};
}

std::expected<AdminPolicy, AdminPolicyError> AdminPolicy::from_config(const AdminPolicySource& source) {
    // Before the hash: a list of accounts must never be taken as granting
    // anything, whatever else the section says.
    if (source.account_id_count != 0) {
        return std::unexpected(admin_policy_errors::AccountIdsNotSupported{source.account_id_count});
    }
    AdminPolicy policy;
    // An empty or blank setting is no error: password_hash stays unset, and
    // begin_admin_authentication then answers NotConfigured.
    const std::string_view hash = trim_unicode_white_space(source.password_hash);
    if (!hash.empty()) {
        if (auto parsed = parse_phc_string(hash); !parsed) {
            return std::unexpected(admin_policy_errors::UnreadableHash{std::move(parsed.error())});
        }
        // The source holds only a view, so the policy takes its own copy of the trimmed text.
        policy.password_hash = std::string(hash);
    }
    // A setting of 0 becomes 1, so that a player with no failures still has an attempt.
    policy.max_attempts = std::max<std::uint32_t>(source.max_password_attempts, 1);
    // The upper bound is also the cap for doubled lockouts in AdminGate::apply, and the lower one
    // keeps a lockout from having no length.
    policy.lockout_secs = std::clamp<std::uint64_t>(source.password_lockout_secs, 1, max_lockout_secs);
    return policy;
}

bool verify_password(const std::string& hash, const std::string& password) {
    if (password.size() > max_admin_password_bytes) return false;
    // Checked again because the hash may come from any caller; the line below relies on the
    // leading '$' this guarantees.
    if (!parse_phc_string(hash)) return false;
    // In "$argon2id$v=19..." the second '$' is at index 9, so 8 characters are taken from index 1.
    // Without a second '$' the count is huge and substr stops at the end of the text.
    const std::string_view id = std::string_view(hash).substr(1, hash.find('$', 1) - 1);
    const auto variant = argon2_variant(id);
    if (!variant) return false;
    // The hash is passed as a null-terminated string, but the password with its length, so a zero
    // byte inside the password does not cut it short.
    return argon2_verify(hash.c_str(), password.data(), password.size(), *variant) == ARGON2_OK;
}

// ---- AdminGate ----------------------------------------------------------------

template <class Key>
void AdminGate::prune(Records<Key>& records, std::uint64_t now) {
    // Both conditions are needed: a record in a lockout stays however old it is, and one outside a
    // lockout stays for a day, so that waiting out a lockout does not reset the doubling.
    std::erase_if(records, [now](const auto& entry) {
        const AttemptRecord& r = entry.second;
        return r.locked_until <= now && secs_since(now, r.last_seen) >= idle_prune_secs;
    });
}

// The address map is keyed by `address_key` (an IPv4 address, or an IPv6
// /64, since one host is routinely given a whole /64): the address record
// binds every player behind it, so a new local identity, free to make, gets
// no fresh attempts from a locked address.
//
// At `max_records` (16,384 per map) a new key evicts an unlocked record seen
// longest ago, else the lockout that ends first. A record is a key (an
// address text of at most ~45 bytes, or a player id) and 28 bytes of
// counters, about 150 bytes with its hash node: 2 maps x 16,384 x ~150 B =
// about 5 MiB at the bound.
template <class Key>
AdminGate::AttemptRecord& AdminGate::record_for(Records<Key>& records, const Key& key, std::uint64_t now) {
    // The reference returned stays valid until that record is erased, so it should be used before
    // the next prune or eviction.
    if (const auto found = records.find(key); found != records.end()) return found->second;
    if (records.size() >= max_records) {
        prune(records, now);
        if (records.size() >= max_records) {
            // Evict the record that matters least: one outside a lockout
            // seen longest ago, else the lockout that ends first.
            const auto victim = std::min_element(records.begin(), records.end(), [now](const auto& a, const auto& b) {
                const bool a_locked = a.second.locked_until > now;
                const bool b_locked = b.second.locked_until > now;
                // An unlocked record sorts before a locked one, so min_element picks a lockout
                // only when every record is locked.
                if (a_locked != b_locked) return !a_locked;
                return a_locked ? a.second.locked_until < b.second.locked_until
                                : a.second.last_seen < b.second.last_seen;
            });
            records.erase(victim);
        }
    }
    // The insertion comes after the eviction, so the map never exceeds max_records, and the new
    // record starts with all counters at zero.
    return records[key];
}

void AdminGate::apply(AttemptRecord& record, std::uint64_t now, bool success, std::uint32_t max_attempts,
                      std::uint64_t lockout_secs) {
    // Only finished verifications refresh last_seen; asking permit does not keep a record alive.
    record.last_seen = now;
    // Success also clears the stored lockout length, so the next lockout starts again from the
    // configured length.
    if (success) {
        record.locked_until = 0;
        record.current_lockout_secs = 0;
        record.failures = 0;
        return;
    }
    if (record.failures != std::numeric_limits<std::uint32_t>::max()) ++record.failures;
    // With a limit of 5 and a lockout of 60, four failures are only counted. The fifth, at time
    // 1000, sets locked_until to 1060 and the count back to 0; five more failures after that lock
    // for 120 seconds.
    if (record.failures < max_attempts) return;
    // 60, 120, 240, ... with the defaults, never above an hour.
    // The stored lockout never exceeds the cap, so doubling cannot overflow.
    const std::uint64_t lockout =
        std::min(record.current_lockout_secs == 0 ? lockout_secs : record.current_lockout_secs * 2,
                 AdminPolicy::max_lockout_secs);
    record.current_lockout_secs = lockout;
    // A sum past the largest time is held at that maximum, since a wrapped value would lie in the
    // past and end the lockout at once.
    record.locked_until = now > std::numeric_limits<std::uint64_t>::max() - lockout
                              ? std::numeric_limits<std::uint64_t>::max()
                              : now + lockout;
    record.failures = 0;
}

AdminGate::Decision AdminGate::permit(const std::optional<std::string>& address, protocol::PlayerId player,
                                      std::uint64_t now, std::uint32_t max_attempts) {
    // Pruning comes before the lookups, because erasing a record would leave a pointer to it
    // dangling.
    prune(by_address_, now);
    prune(by_player_, now);
    // A key never seen counts as a record of all zeros.
    const AttemptRecord none;
    const AttemptRecord* by_address = &none;
    // Without an address only the player's record decides.
    if (address) {
        if (const auto found = by_address_.find(address_key(*address)); found != by_address_.end()) {
            by_address = &found->second;
        }
    }
    const AttemptRecord* by_player = &none;
    if (const auto found = by_player_.find(player); found != by_player_.end()) by_player = &found->second;

    // The longer wait wins: 30 seconds left for the address and 90 for the player give Locked with
    // 90.
    const std::uint64_t remaining =
        std::max(secs_since(by_address->locked_until, now), secs_since(by_player->locked_until, now));
    if (remaining > 0) {
        return Locked{
            static_cast<std::uint32_t>(std::min<std::uint64_t>(remaining, std::numeric_limits<std::uint32_t>::max()))};
    }
    const std::uint32_t failures = std::max(by_address->failures, by_player->failures);
    // With 3 failures for the address, 1 for the player and a limit of 5, 2 attempts are left. The
    // comparison keeps the subtraction from wrapping when the limit has been set below a count
    // already recorded.
    const std::uint32_t left = max_attempts > failures ? max_attempts - failures : 0;
    return Allowed{static_cast<std::uint8_t>(std::min<std::uint32_t>(left, 255))};
}

void AdminGate::record(const std::optional<std::string>& address, protocol::PlayerId player, std::uint64_t now,
                       bool success, std::uint32_t max_attempts, std::uint64_t lockout_secs) {
    // Both records take the same outcome but count on their own: a player who changes address
    // brings its failures along, and a success clears the address for everyone behind it.
    if (address) {
        apply(record_for(by_address_, address_key(*address), now), now, success, max_attempts, lockout_secs);
    }
    apply(record_for(by_player_, player, now), now, success, max_attempts, lockout_secs);
}

void AdminState::forget(protocol::PlayerId player) {
    // verification_running stays set, because the work itself goes on; finish_admin_authentication
    // clears it. The gate is not touched either, so reconnecting does not wipe recorded failures.
    if (verifying == player) verifying.reset();
    if (admins.erase(player) != 0) {
        VYR_LOG_INFO("vyr_server::admin", "admin grant released with the connection").field("player", player);
    }
}

}  // namespace vyr::server

fmt::format_context::iterator fmt::formatter<vyr::server::AdminPolicyError>::format(
    const vyr::server::AdminPolicyError& e, format_context& ctx) const {
    namespace errors = vyr::server::admin_policy_errors;
    // The debug form quotes the parser's text, while the plain form below puts it into the
    // sentence as it is.
    if (debug()) {
        if (const auto* unreadable = std::get_if<errors::UnreadableHash>(&e)) {
            return fmt::format_to(ctx.out(), "UnreadableHash({})",
                                  vyr::protocol::debug_quote(unreadable->parser_error));
        }
        return fmt::format_to(ctx.out(), "AccountIdsNotSupported({})",
                              std::get<errors::AccountIdsNotSupported>(e).count);
    }
    if (const auto* unreadable = std::get_if<errors::UnreadableHash>(&e)) {
        return fmt::format_to(ctx.out(),
                              "[admin] password_hash is not a readable Argon2 hash ({}). It must be the output of "
                              "`vyr-admin-password`, which starts with `$argon2id$`. If you pasted the password "
                              "itself, that is the bug: this server never stores a password",
                              unreadable->parser_error);
    }
    // Reached only for the second of the two alternatives. A third one added to the variant would
    // make std::get throw here, so it needs its own branch in both forms.
    return fmt::format_to(
        ctx.out(),
        "[admin] account_ids names {} account(s), and granting admin by account is NOT IMPLEMENTED. A kernel connect "
        "does hand this server a verified account id, but nothing here checks it against this list yet, so honouring "
        "it today would grant administrator rights on a value nothing has actually looked at. Empty the list and use "
        "[admin] password_hash. See decision 28 in docs/MULTIPLAYER_DESIGN.md",
        std::get<errors::AccountIdsNotSupported>(e).count);
}
