// Routing of QUIC connection IDs to connections on the one UDP socket.
//
// Every connection ID a connection can be addressed by is entered here: the
// client's original destination ID and our first source ID when the
// connection is created, each ID handed out later through NEW_CONNECTION_ID,
// and removed again when the peer retires it or the connection goes away.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string_view>
#include <unordered_map>

namespace vyr::server::net {

// A connection ID of at most 20 bytes, as QUIC allows.
class ConnectionId {
public:
    static constexpr std::size_t max_length = 20;

    ConnectionId() = default;
    // Longer input is cut at max_length; callers pass lengths already checked
    // by the packet decoder.
    explicit ConnectionId(std::span<const std::uint8_t> bytes)
        : length_(static_cast<std::uint8_t>(std::min(bytes.size(), max_length))) {
        if (length_ > 0) std::memcpy(bytes_.data(), bytes.data(), length_);
    }

    std::span<const std::uint8_t> bytes() const { return {bytes_.data(), length_}; }
    std::size_t size() const { return length_; }

    friend bool operator==(const ConnectionId& a, const ConnectionId& b) {
        return a.length_ == b.length_ && a.bytes_ == b.bytes_;
    }

private:
    std::array<std::uint8_t, max_length> bytes_{};
    std::uint8_t length_ = 0;
};

struct ConnectionIdHash {
    std::size_t operator()(const ConnectionId& id) const {
        auto bytes = id.bytes();
        return std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
};

template <typename Target>
class CidTable {
public:
    // False when the ID already routes somewhere (then nothing changes).
    bool insert(const ConnectionId& id, Target target) { return routes_.emplace(id, std::move(target)).second; }

    void erase(const ConnectionId& id) { routes_.erase(id); }

    // Removes every ID routed to `target`; used when a connection goes away.
    std::size_t erase_target(const Target& target) {
        return std::erase_if(routes_, [&](const auto& entry) { return entry.second == target; });
    }

    const Target* find(const ConnectionId& id) const {
        auto it = routes_.find(id);
        return it == routes_.end() ? nullptr : &it->second;
    }

    bool contains(const ConnectionId& id) const { return routes_.contains(id); }
    std::size_t size() const { return routes_.size(); }

private:
    std::unordered_map<ConnectionId, Target, ConnectionIdHash> routes_;
};

}  // namespace vyr::server::net
