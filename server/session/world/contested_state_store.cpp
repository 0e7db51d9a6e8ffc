/*
 * Tracks disputes per reference and axis, and decides whether a player's disagreeing report is
 * corrected, conceded or withheld. Each entry belongs to one player and counts repeated
 * disagreements against one baseline. Agreement or forgetting the player removes entries, while
 * stale ones are restarted on the next report or purged when the table fills.
 */
#include <algorithm>
#include <vector>

#include "session/world/contested_state_store.hpp"

namespace vyr::server {

namespace {

// Clamps to zero when the clock reads earlier than the stored time, since unsigned subtraction
// would wrap and make a recent entry look stale.
std::uint64_t age(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

void ContestedStateTable::note_agreement(const protocol::ReferenceIdentity& reference, protocol::WorldMutationAxis axis,
                                         protocol::PlayerId player) {
    const auto it = entries_.find(ContestedKey{reference, axis});
    // A conceded entry survives agreement, and one player's agreement cannot clear another
    // player's dispute.
    if (it != entries_.end() && it->second.player == player && !it->second.conceded) entries_.erase(it);
}

DisagreementOutcome ContestedStateTable::note_disagreement(const protocol::ReferenceIdentity& reference,
                                                           protocol::WorldMutationAxis axis, protocol::PlayerId player,
                                                           ContestedBaseline baseline, std::uint64_t now_secs) {
    // Runs before the insertion so that eviction cannot remove the entry being updated below.
    if (entries_.size() >= capacity) make_room(now_secs);

    const ContestedEntry fresh{baseline, player, now_secs, false, 0};
    auto [it, inserted] = entries_.try_emplace(ContestedKey{reference, axis}, fresh);
    ContestedEntry& entry = it->second;

    if (!inserted && entry.player == player && age(now_secs, entry.last_report_secs) <= fresh_secs) {
        entry.last_report_secs = now_secs;
        // Tested before the baseline, so a changed baseline does not reopen a concession while
        // reports keep arriving within fresh_secs.
        if (entry.conceded) return DisagreementOutcome::Withhold;
        if (entry.baseline != baseline) {
            entry.baseline = baseline;
            entry.disagreements = 1;
            return DisagreementOutcome::Correct;
        }
    } else {
        // A new key, another player or a stale entry starts over from zero, dropping any earlier
        // concession.
        entry = fresh;
    }

    // With an unchanged baseline, the first and second reports raise the count to 1 and 2 and
    // return Correct; the third concedes.
    if (entry.disagreements >= 2) {
        entry.conceded = true;
        return DisagreementOutcome::Concede;
    }
    ++entry.disagreements;
    return DisagreementOutcome::Correct;
}

void ContestedStateTable::forget_player(protocol::PlayerId player) {
    std::erase_if(entries_, [player](const auto& kv) { return kv.second.player == player; });
}

// The result points into the table, so don't keep it across calls that may erase entries.
const ContestedEntry* ContestedStateTable::find(const protocol::ReferenceIdentity& reference,
                                                protocol::WorldMutationAxis axis) const {
    const auto it = entries_.find(ContestedKey{reference, axis});
    return it == entries_.end() ? nullptr : &it->second;
}

bool ContestedStateTable::holds_entry_for(protocol::PlayerId player) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [player](const auto& kv) { return kv.second.player == player; });
}

void ContestedStateTable::make_room(std::uint64_t now_secs) {
    std::erase_if(entries_,
                  [now_secs](const auto& kv) { return age(now_secs, kv.second.last_report_secs) > fresh_secs; });
    if (entries_.size() < capacity) return;

    // Evict the least recently disputed entries until one slot is free.
    std::vector<std::pair<std::uint64_t, ContestedKey>> by_age;
    by_age.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) by_age.emplace_back(entry.last_report_secs, key);
    // Leaves room for one insertion: at exactly capacity entries, excess is 1.
    const std::size_t excess = entries_.size() - (capacity - 1);
    // Only the oldest group must come first, so a partial ordering replaces a full sort.
    std::nth_element(by_age.begin(), by_age.begin() + static_cast<std::ptrdiff_t>(excess - 1), by_age.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < excess; ++i) entries_.erase(by_age[i].second);
}

}  // namespace vyr::server
