// Bounded bookkeeping of players who keep disputing a reference's recorded
// state. A dispute is corrected twice, then conceded, then answered with
// silence for as long as the same player keeps repeating it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "protocol/identifiers.hpp"
#include "protocol/world_values.hpp"
#include "session/core/player_retention.hpp"

namespace vyr::server {

// What the disputing player contradicts: no record at all, or the world
// mutation with this sequence number.
struct ContestedBaseline {
    enum class Kind : std::uint8_t { Pristine, Recorded };
    Kind kind = Kind::Pristine;
    std::uint64_t sequence = 0;  // Recorded only

    static ContestedBaseline pristine() { return {}; }
    static ContestedBaseline recorded(std::uint64_t sequence) { return {Kind::Recorded, sequence}; }
    friend bool operator==(const ContestedBaseline&, const ContestedBaseline&) = default;
};

struct ContestedEntry {
    ContestedBaseline baseline;
    protocol::PlayerId player;
    std::uint64_t last_report_secs = 0;
    bool conceded = false;
    std::uint8_t disagreements = 0;  // never above 2: the third concedes
};

enum class DisagreementOutcome : std::uint8_t { Correct, Concede, Withhold };

struct ContestedKey {
    protocol::ReferenceIdentity reference;
    protocol::WorldMutationAxis axis;
    friend bool operator==(const ContestedKey&, const ContestedKey&) = default;
};

struct ContestedKeyHash {
    std::size_t operator()(const ContestedKey& k) const noexcept {
        std::size_t h = std::hash<protocol::ReferenceIdentity>{}(k.reference);
        protocol::hash_combine(h, static_cast<std::size_t>(k.axis));
        return h;
    }
};

class ContestedStateTable {
public:
    static constexpr PlayerRetention player_retention = PlayerRetention::ForgetsOnDisconnect;

    static constexpr std::size_t capacity = 512;
    // A dispute idle for longer than this starts over.
    static constexpr std::uint64_t fresh_secs = 120;

    void note_agreement(const protocol::ReferenceIdentity& reference, protocol::WorldMutationAxis axis,
                        protocol::PlayerId player);
    DisagreementOutcome note_disagreement(const protocol::ReferenceIdentity& reference,
                                          protocol::WorldMutationAxis axis, protocol::PlayerId player,
                                          ContestedBaseline baseline, std::uint64_t now_secs);
    void forget_player(protocol::PlayerId player);

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const ContestedEntry* find(const protocol::ReferenceIdentity& reference, protocol::WorldMutationAxis axis) const;
    bool holds_entry_for(protocol::PlayerId player) const;

private:
    void make_room(std::uint64_t now_secs);

    std::unordered_map<ContestedKey, ContestedEntry, ContestedKeyHash> entries_;
};

}  // namespace vyr::server
