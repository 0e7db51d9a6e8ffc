// Drives random commands, joins, leaves and clock jumps through the runtime,
// as the front end does, and checks the session's invariants after every
// tick: interest is symmetric, loads and loaders mirror each other, every
// simulator has loaded its cell, nothing is kept for a player who is not
// connected, and event numbers rise strictly within each domain.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <span>

#include "tests/runtime/runtime_fixture.hpp"

namespace vyr::server::testing {
namespace {

using M = protocol::ReliableClientMessage;

// Players 0 to 8 cover every id the model uses and some it never connects.
constexpr std::uint64_t highest_player = 8;

// A player who is not connected must have left no trace in any store, and the check ends there.
// For a connected player each link is followed from this side and confirmed from the other. The
// assertions return only from this function, so the caller has to ask whether one failed.
void check_player(const Session& s, PlayerId p) {
    if (!s.players.contains(p)) {
        ASSERT_FALSE(s.interest.holds_player(p)) << "interest set kept for player " << p.value;
        ASSERT_FALSE(s.cells.holds_player(p)) << "loads or liveness kept for player " << p.value;
        ASSERT_FALSE(s.presentation.holds_player(p)) << "map position slot kept for player " << p.value;
        ASSERT_FALSE(s.reports.holds_player(p)) << "reported state kept for player " << p.value;
        ASSERT_TRUE(s.environment.scopes_leased_to(p).empty()) << "lease kept for player " << p.value;
        ASSERT_FALSE(s.downed.is_down(p)) << "downed record kept for player " << p.value;
        ASSERT_FALSE(s.contested_states.holds_entry_for(p));
        return;
    }
    for (const PlayerId q : s.interest.peers_of(p)) {
        ASSERT_TRUE(s.players.contains(q));
        ASSERT_TRUE(s.interest.linked(q, p)) << "asymmetric interest " << p.value << "/" << q.value;
    }
    // A null result means the player has loaded nothing. An empty set is a failure, because the
    // last unload must drop the entry rather than leave it behind.
    if (const CellSet* loaded = s.cells.loads_of(p)) {
        ASSERT_FALSE(loaded->empty());
        for (const CellId& c : *loaded) {
            ASSERT_TRUE(s.cells.loaders_of(c) != nullptr && s.cells.loaders_of(c)->contains(p));
        }
    }
    // The early return above means the player is known here, so `find` has something to return.
    const PlayerState& state = *s.players.find(p);
    if (state.cell) {
        ASSERT_TRUE(s.cells.members(*state.cell).contains(p));
    }
    ASSERT_NE(s.cells.liveness_of(p), nullptr) << "connected player without liveness " << p.value;
}

// Covers the cell's side of the links that `check_player` follows from the player's side. Only the
// two together show that loads and loaders mirror each other, since each walks just the entries
// its own side holds.
void check_cell(const Session& s, const CellId& c) {
    if (const PlayerSet* loaders = s.cells.loaders_of(c)) {
        ASSERT_FALSE(loaders->empty());
        for (const PlayerId p : *loaders) {
            ASSERT_TRUE(s.cells.loads_of(p) != nullptr && s.cells.loads_of(p)->contains(c));
        }
    }
    if (const CellAuthority* authority = s.cells.authority_of(c)) {
        ASSERT_EQ(authority->cell_id, c);
        ASSERT_TRUE(s.cells.loaders_of(c) != nullptr && s.cells.loaders_of(c)->contains(authority->simulator))
            << "simulator " << authority->simulator.value << " has not loaded " << protocol::to_string(c);
    }
    // A stranded cell still has an authority on record, so the mark must not outlive that record.
    if (s.cells.is_stranded(c)) {
        ASSERT_NE(s.cells.authority_of(c), nullptr);
    }
    ASSERT_EQ(s.cells.occupied(c), !s.cells.members(c).empty()) << "empty member set kept";
    for (const PlayerId p : s.cells.members(c)) ASSERT_EQ(s.players.find(p)->cell, c);
}

void check_invariants(const Session& s, std::span<const CellId> cells) {
    for (std::uint64_t id = 0; id <= highest_player; ++id) {
        check_player(s, PlayerId{id});
        // A fatal assertion ends only the helper it stands in. Without this question the loop
        // would go on and bury the first failure under later ones.
        if (::testing::Test::HasFatalFailure()) return;
    }
    for (const CellId& c : cells) {
        check_cell(s, c);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// The last number seen in each event domain; a new payload must go above it.
class SequenceWatch {
public:
    // A join's `IdentityAccepted` comes first but takes the last number drawn.
    void observe_join(Messages messages) {
        // Moves the first message to the end and keeps the rest in order. With numbers 9, 7, 8 in
        // one domain the batch becomes 7, 8, 9, which `observe` accepts; unrotated, 7 after 9
        // would fail.
        if (!messages.empty()) std::rotate(messages.begin(), messages.begin() + 1, messages.end());
        observe(messages);
    }

    void observe(const Messages& messages) {
        for (const OutboundMessage& m : messages) {
            const protocol::CommittedEvent* e = m.event();
            // One payload may be sent to several targets as separate messages that share a
            // pointer. It is checked once, as its number would otherwise be compared with itself
            // and fail the strict test. Messages without an event carry no number and are skipped.
            if (e == nullptr || !seen_.insert(m.message.get()).second) continue;
            const std::string domain = protocol::to_string(e->domain);
            // The first number seen in a domain is taken as it comes and only sets the base. Gaps
            // are fine later on: after 4, both 5 and 9 pass, but 4 and 3 do not.
            auto [last, fresh] = last_.try_emplace(domain, e->sequence);
            if (!fresh) {
                ASSERT_GT(e->sequence, last->second) << domain << " " << e->event.kind_name();
                last->second = e->sequence;
            }
        }
        // The pointers mean something only while the batch is alive. A later payload may get a
        // freed address, and a leftover entry would make the watch skip it.
        seen_.clear();
    }

private:
    std::set<const void*> seen_;  // payloads of the current batch already checked
    std::map<std::string, std::uint64_t> last_;
};

// The random source, the clock and the runtime of one seed's run. `now` has to be declared before
// `runtime`, whose initializer copies the pointer into the clock function; members are initialized
// in declaration order. The two counter arrays are indexed by player id, so 8 slots serve ids up
// to 7.
struct Model {
    std::mt19937 rng;
    std::shared_ptr<std::uint64_t> now = std::make_shared<std::uint64_t>(1000);
    SessionRuntime runtime{[clock = now] { return *clock; }};
    std::uint32_t movement[8] = {};
    std::uint32_t world_tick[8] = {};

    // Entry i here and entry i of `sync_cells` name the same place, and `command` uses one index
    // for both. Keep the two lists in step when adding a cell.
    const CellId cells[6] = {exterior(0, 0),  exterior(1, 0), exterior(3, 3),
                             exterior(5, -2), interior(0x10), interior(0x11)};
    const SyncCellId sync_cells[6] = {sync_exterior(0, 0),  sync_exterior(1, 0), sync_exterior(3, 3),
                                      sync_exterior(5, -2), sync_interior(0x10), sync_interior(0x11)};

    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }

    // One draw in 20 is NaN and one in 20 is infinite, so that snapshots with unusable positions
    // are part of the traffic.
    float coordinate() {
        switch (pick(20)) {
        case 0: return std::numeric_limits<float>::quiet_NaN();
        case 1: return std::numeric_limits<float>::infinity();
        default: return std::uniform_real_distribution<float>(-30000.0f, 30000.0f)(rng);
        }
    }

    // Players 1 to 6 connect with keys 1 to 6; 7 never connects.
    Messages join(std::uint64_t p) {
        // The first joins run in the order 1 to 6, and the id handed out is expected to equal the
        // key's number. A rejoin with the same key must get the same id back.
        auto joined = runtime.connect_player_with_identity(local_key(static_cast<std::uint8_t>(p)),
                                                           profile("p" + std::to_string(p)));
        EXPECT_TRUE(joined.has_value());
        if (joined) {
            EXPECT_EQ(joined->player_id, PlayerId{p});
        }
        return joined ? std::move(joined->messages) : Messages{};
    }

    protocol::PlayerSnapshot snapshot(PlayerId p, std::size_t c) {
        const PlayerState* state = runtime.session().players.find(p);
        const std::optional<CellId> current = state != nullptr ? state->cell : std::nullopt;
        // Three times in four a player who is in a cell reports that cell; otherwise the snapshot
        // names the drawn cell `c`, which may differ from the one the session has on record. A
        // player without a cell gets `c` every time.
        const CellId cell = current && pick(4) != 0 ? *current : cells[c];
        if (pick(5) != 0) ++movement[p.value];  // otherwise a stale repeat
        if (pick(2) == 0) ++world_tick[p.value];
        auto s = snapshot_of(p, cell, {coordinate(), coordinate(), 0.0f}, movement[p.value], world_tick[p.value]);
        s.animation.dead = pick(3) == 0;
        return s;
    }

    RuntimeCommand command(PlayerId p) {
        const std::size_t c = pick(std::size(cells));
        const std::optional<SyncCellId> sync = pick(3) == 0 ? std::nullopt : std::optional(sync_cells[c]);
        // Draws 11 to 13 fall to the default, so snapshots make up 3 in 14 commands and each other
        // kind 1 in 14.
        switch (pick(14)) {
        case 0: return client_command(p, M::EnterCell{p, cells[c], sync});
        case 1: return client_command(p, M::LeaveCell{p});
        case 2: return client_command(p, M::LoadSimulationCell{p, cells[c], sync});
        case 3: return client_command(p, M::UnloadSimulationCell{p, cells[c]});
        case 4:
            return client_command(p,
                                  M::DeclareWorldPause{pick(2) == 0, static_cast<protocol::WorldPauseReason>(pick(4))});
        case 5: return RuntimeCommand::DisconnectPlayer{p};
        case 6: return client_command(p, M::ReportVitals{protocol::PlayerVitals{1, 50.0f, 100.0f, 0.0f}});
        case 7: return client_command(p, M::ReportAttention{static_cast<protocol::PlayerAttention>(pick(5))});
        case 8: return client_command(p, M::ReportLocation{pick(2) == 0 ? "Vault" : "Ruins"});
        case 9: return client_command(p, M::ReportEquipment{{}});
        case 10: return client_command(p, M::ReportPlayerLight{protocol::PlayerLightState{pick(2) == 0, {}}});
        default: return client_command(p, snapshot(p, c));
        }
    }
};

// Each seed fixes the whole run, so the seed and step in the trace are enough to replay a failure
// with the same standard library. Adding, removing or reordering a `pick` changes all the traffic
// that follows it.
TEST(SessionModel, RandomTrafficKeepsTheInvariants) {
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        Model m{std::mt19937(seed)};
        const std::uint64_t stall_seconds = m.pick(6);  // 0 turns stall detection off
        m.runtime.set_stall_rules(stall_seconds, m.pick(2) == 0);
        SequenceWatch sequences;
        for (std::uint64_t p = 1; p <= 6; ++p) sequences.observe_join(m.join(p));

        for (int step = 0; step < 300; ++step) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
            // Draws 1 to 7. Player 7 never joins, so its commands show that traffic from an
            // unconnected player leaves nothing behind.
            const PlayerId p{1 + m.pick(7)};
            if (m.pick(12) == 0) {
                *m.now += m.pick(8);
                // Goes back at most 2 seconds a step, so 300 steps take at most 600 from the
                // starting 1000 and the unsigned clock cannot wrap below zero.
                if (m.pick(8) == 0) *m.now -= m.pick(3);  // an occasional step back
            }
            if (p.value <= 6 && m.pick(10) == 0) {
                // A (re)join happens outside the queue, under the same lock.
                sequences.observe_join(m.join(p.value));
            } else {
                for (std::size_t n = 1 + m.pick(3); n > 0; --n) m.runtime.queue(m.command(p));
                sequences.observe(m.runtime.tick().outbound);
            }
            check_invariants(m.runtime.session(), m.cells);
            // Also catches a failure inside `observe_join` or `observe`, whose assertions return
            // only from those methods.
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

}  // namespace
}  // namespace vyr::server::testing
