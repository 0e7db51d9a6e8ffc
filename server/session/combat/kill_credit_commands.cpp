// Kill credit and experience sharing.
//
// The simulator of a cell reports that a non-player actor died there and who
// landed the killing blow. The killer is paid the full amount; the sharing
// mode picks who else is paid `share_percent` of it. The server only names
// the percentage: each game computes its own amount from the base it is sent.
#include <cstdlib>
#include <optional>

#include "log/line_limiter.hpp"
#include "session/combat/combat_commands.hpp"
#include "session/combat/combat_fields.hpp"
#include "session/core/interest_commands.hpp"
#include "session/core/interest_rules.hpp"
#include "session/core/outbox.hpp"
#include "session/core/session.hpp"
#include "session/core/session_log.hpp"

namespace vyr::server {

namespace {

using protocol::Vec3;
using Ev = protocol::ServerEvent;
using combat_fields::target;

// Without both positions an exterior candidate shares within this many
// cells of the killer's on either axis: 7 by 7 cells centred on the killer.
constexpr int grid_fallback_reach = 3;
constexpr std::uint8_t killer_share_percent = 100;

// The range test of one kill report: the killer's cell and position and the
// squared radius are fixed for the whole report.
class KillShareRange {
public:
    KillShareRange(const Session& session, const CellId& killer_cell, std::optional<Vec3> killer_position,
                   float radius_meters)
        : session_(session), killer_cell_(killer_cell), killer_position_(killer_position) {
        const float radius_units = radius_meters * units_per_meter;
        radius_squared_ = radius_units * radius_units;
    }

    bool is_kill_experience_sharer(PlayerId candidate) const {
        const auto [cell, position] = player_cell_and_position(session_, candidate);
        if (!cell) return false;
        // Indoors the cell is the range: everyone in it shares.
        if (killer_cell_.is_interior()) return cell->is_interior() && cell->form == killer_cell_.form;
        if (!cell->is_exterior() || cell->form != killer_cell_.form) return false;
        if (killer_position_ && position) {
            const float dx = killer_position_->x - position->x;
            const float dy = killer_position_->y - position->y;
            const float dz = killer_position_->z - position->z;
            // A NaN anywhere makes the comparison false.
            return (dx * dx + dy * dy) + dz * dz <= radius_squared_;
        }
        // Grid coordinates are 16-bit; their difference is taken in int.
        const int grid_dx = int{cell->grid_x} - int{killer_cell_.grid_x};
        const int grid_dy = int{cell->grid_y} - int{killer_cell_.grid_y};
        return std::abs(grid_dx) <= grid_fallback_reach && std::abs(grid_dy) <= grid_fallback_reach;
    }

private:
    const Session& session_;
    CellId killer_cell_;
    std::optional<Vec3> killer_position_;
    float radius_squared_ = 0;
};

}  // namespace

SessionResult report_kill_credit(Session& session, PlayerId reporter,
                                 const protocol::ReliableClientMessage::ReportKillCredit& m) {
    const auto& [victim, victim_cell, killer, experience_base, authority_generation] = m;
    if (!session.players.contains(reporter)) {
        return std::unexpected(SessionError{session_errors::PlayerNotConnected{reporter}});
    }
    const CellId* cell = session.cells.cell_of(victim_cell);
    if (cell == nullptr) {
        if (log::CausedBy::admit(log::CausedLine::CombatReportRejected)) {
            slog::warn(target, "kill credit refused: portable cell id is not mapped to a known cell",
                       slog::field("reporter", reporter), slog::field("victim_cell", victim_cell));
        }
        return Messages{};
    }
    // Only the game that simulates the cell saw the actor die.
    const CellAuthority* authority = session.cells.authority_of(*cell);
    if (authority == nullptr || authority->simulator != reporter) {
        std::optional<PlayerId> simulator;
        if (authority != nullptr) simulator = authority->simulator;
        if (log::CausedBy::admit(log::CausedLine::CombatReportRejected)) {
            slog::warn(target, "kill credit refused: reporter is not the authority for the victim's cell",
                       slog::field("reporter", reporter), slog::field("victim_cell", victim_cell),
                       slog::field("simulator", combat_fields::optional_player(simulator)));
        }
        return std::unexpected(SessionError{session_errors::NotCellAuthority{reporter, simulator}});
    }
    if (authority->generation != authority_generation) {
        if (log::CausedBy::admit(log::CausedLine::CombatReportRejected)) {
            slog::warn(target, "kill credit refused: stale authority generation", slog::field("reporter", reporter),
                       slog::field("victim_cell", victim_cell), slog::field("expected", authority->generation),
                       slog::field("actual", authority_generation));
        }
        return std::unexpected(SessionError{
            session_errors::StaleAuthorityGeneration{reporter, authority->generation, authority_generation}});
    }
    if (!session.players.contains(killer)) {
        slog::trace(target, "kill credit dropped: the killer is no longer connected", slog::field("reporter", reporter),
                    slog::field("killer", killer));
        return Messages{};
    }

    const KillExperienceRules& rules = session.settings.kill_experience_rules;
    PlayerSet sharers;
    switch (rules.sharing) {
    case KillExperienceSharing::None: break;
    case KillExperienceSharing::Party:
    case KillExperienceSharing::PartyRanged: sharers = session.party.peers_of(killer); break;
    case KillExperienceSharing::Ranged:
        for (const auto& [id, state] : session.players) sharers.insert(id);
        break;
    }
    if (rules.sharing == KillExperienceSharing::PartyRanged || rules.sharing == KillExperienceSharing::Ranged) {
        const auto [killer_cell, killer_position] = player_cell_and_position(session, killer);
        if (!killer_cell) {
            sharers.clear();
        } else {
            const KillShareRange range(session, *killer_cell, killer_position, rules.radius_meters);
            erase_if(sharers, [&](PlayerId candidate) { return !range.is_kill_experience_sharer(candidate); });
        }
    }
    sharers.erase(killer);

    Messages out;
    // The reporter's own game paid its player when the actor died.
    const bool killer_credited = killer != reporter;
    if (killer_credited) {
        outbox::number_global(out, session.event_log, killer,
                              Ev{Ev::KillExperienceAwarded{victim, killer, experience_base, killer_share_percent}});
    }
    if (rules.share_percent != 0) {
        // Each sharer's award takes its own number.
        for (const PlayerId sharer : sharers) {
            outbox::number_global(out, session.event_log, sharer,
                                  Ev{Ev::KillExperienceAwarded{victim, killer, experience_base, rules.share_percent}});
        }
    }
    slog::info(target, "kill credit accepted and routed", slog::field("reporter", reporter),
               slog::field("killer", killer), slog::field("victim", victim), slog::field("victim_cell", victim_cell),
               slog::field("experience_base", experience_base), slog::field("sharing", to_string(rules.sharing)),
               slog::field("share_percent", rules.share_percent), slog::field("killer_credited", killer_credited),
               slog::field("sharers", sharers.size()));
    return out;
}

}  // namespace vyr::server
