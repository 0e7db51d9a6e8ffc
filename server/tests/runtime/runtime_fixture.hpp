// Helpers of the runtime tests: identities, snapshots, and a compact trace of
// outbound messages with their sequence numbers.
#pragma once

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "runtime/runtime.hpp"
#include "session/core/identity_key.hpp"
#include "tests/session/session_fixture.hpp"

namespace vyr::server::testing {

inline IdentityKey local_key(std::uint8_t seed) {
    protocol::PublicKey key{};
    key.fill(seed);
    return IdentityKey::local(key);
}

// Queues one command of the player's and ticks.
inline TickResult send(SessionRuntime& runtime, PlayerId player, ClientCommand::Body body) {
    runtime.queue(RuntimeCommand{ClientCommand{player, std::move(body)}});
    return runtime.tick();
}

inline PlayerIdentity profile(std::string name) { return {name, "https://avatars.example/" + name}; }

inline protocol::PlayerSnapshot snapshot_of(PlayerId player, const CellId& cell, Vec3 position,
                                            std::uint32_t movement_sequence, std::uint32_t world_tick = 0) {
    protocol::PlayerSnapshot s;
    s.player_id = player;
    s.cell_id = cell;
    s.movement.position = position;
    s.movement.sequence.value = movement_sequence;
    s.world_tick = world_tick;
    return s;
}

// "target:Kind#sequence" per event and "target:datagram" per datagram. Within
// a run of messages that share one payload the recipients are sorted, since
// a broadcast over the player table has no defined order.
inline std::vector<std::string> golden(const Messages& messages) {
    std::vector<std::tuple<const void*, std::uint64_t, std::string>> rows;
    for (const OutboundMessage& m : messages) {
        std::string text;
        if (const protocol::CommittedEvent* e = m.event()) {
            text = fmt::format("{}#{}", e->event.kind_name(), e->sequence);
        } else {
            text = "datagram";
        }
        rows.emplace_back(m.message.get(), m.target.value, std::move(text));
    }
    for (std::size_t i = 0; i < rows.size();) {
        std::size_t j = i + 1;
        while (j < rows.size() && std::get<0>(rows[j]) == std::get<0>(rows[i])) ++j;
        std::sort(rows.begin() + static_cast<std::ptrdiff_t>(i), rows.begin() + static_cast<std::ptrdiff_t>(j));
        i = j;
    }
    std::vector<std::string> out;
    for (const auto& [payload, target, text] : rows) out.push_back(fmt::format("{}:{}", target, text));
    return out;
}

}  // namespace vyr::server::testing
