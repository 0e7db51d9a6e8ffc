// What a connecting player proved and the profile that came with it.
//
// An identity keeps its `PlayerId` for as long as the server runs and, through
// the save file, across restarts: the player table maps each key ever
// admitted to its id.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <variant>

#include "base/address_key.hpp"
#include "protocol/identifiers.hpp"
#include "protocol/identity.hpp"

namespace vyr::server {

// Tagged key, compared and hashed as tag plus bytes.
class IdentityKey {
public:
    enum class Kind : std::uint8_t {
        Local = 0,   // the player's Ed25519 public key, from a local identity proof
        Kernel = 1,  // the account identifier of an attested account identity
    };

    static IdentityKey local(const protocol::PublicKey& public_key) { return IdentityKey(public_key); }
    static IdentityKey kernel(const protocol::AccountId& account_id) { return IdentityKey(account_id); }

    Kind kind() const { return key_.index() == 0 ? Kind::Local : Kind::Kernel; }
    std::uint8_t tag() const { return static_cast<std::uint8_t>(kind()); }
    // 32 bytes for a local key, 16 for a kernel key.
    std::span<const std::uint8_t> bytes() const {
        return std::visit([](const auto& b) { return std::span<const std::uint8_t>(b.data(), b.size()); }, key_);
    }

    friend bool operator==(const IdentityKey&, const IdentityKey&) = default;

private:
    explicit IdentityKey(const protocol::PublicKey& k) : key_(k) {}
    explicit IdentityKey(const protocol::AccountId& k) : key_(k) {}

    std::variant<protocol::PublicKey, protocol::AccountId> key_;
};

// The profile that comes with a proven identity, and the source block it
// connected from (what per-address shares are counted under).
struct PlayerIdentity {
    std::string username;
    std::string avatar_url;
    AddressBlock address_block{};
    friend bool operator==(const PlayerIdentity&, const PlayerIdentity&) = default;
};

}  // namespace vyr::server

template <>
struct std::hash<vyr::server::IdentityKey> {
    std::size_t operator()(const vyr::server::IdentityKey& key) const noexcept {
        // FNV-1a over tag and bytes: the keys are random bytes already, so
        // any mixing spreads them well.
        std::uint64_t h = 0xcbf29ce484222325ull;
        const auto mix = [&h](std::uint8_t b) {
            h ^= b;
            h *= 0x100000001b3ull;
        };
        mix(key.tag());
        for (const std::uint8_t b : key.bytes()) mix(b);
        return static_cast<std::size_t>(h);
    }
};
