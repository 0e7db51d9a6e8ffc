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

#include "../runtime/runtime_fixture.hpp"

namespace vyr::server::testing {
namespace {

using M = protocol::ReliableClientMessage;

template <class Map>
void expect_only_connected(const Session& s, const Map& table, const char* name) {
    for (const auto& [p, value] : table) ASSERT_TRUE(s.is_connected(p)) << name << " kept for player " << p.value;
}

void check_invariants(const Session& s) {
    for (const auto& [p, peers] : s.interest_sets) {
        for (const PlayerId q : peers) {
            ASSERT_TRUE(s.is_connected(q));
            ASSERT_TRUE(s.interest_set(q).contains(p)) << "asymmetric interest " << p.value << "/" << q.value;
        }
    }
    for (const auto& [p, cells] : s.loaded_cells) {
        ASSERT_FALSE(cells.empty());
        for (const CellId& c : cells) ASSERT_TRUE(s.cell_loaders.at(c).contains(p));
    }
    for (const auto& [c, loaders] : s.cell_loaders) {
        ASSERT_FALSE(loaders.empty());
        for (const PlayerId p : loaders) ASSERT_TRUE(s.loaded_cells.at(p).contains(c));
    }
    for (const auto& [c, authority] : s.cell_authorities) {
        ASSERT_EQ(authority.cell_id, c);
        ASSERT_TRUE(s.cell_loaders.contains(c) && s.cell_loaders.at(c).contains(authority.simulator))
            << "simulator " << authority.simulator.value << " has not loaded " << protocol::to_string(c);
    }
    for (const CellId& c : s.stranded_cells) ASSERT_TRUE(s.cell_authorities.contains(c));
    for (const auto& [c, members] : s.cell_member_sets) {
        ASSERT_FALSE(members.empty());
        for (const PlayerId p : members) ASSERT_EQ(s.players.at(p).cell, c);
    }
    for (const auto& [p, state] : s.players) {
        if (state.cell) {
            ASSERT_TRUE(s.cell_members(*state.cell).contains(p));
        }
        ASSERT_TRUE(s.world_liveness.contains(p)) << "connected player without liveness " << p.value;
    }

    expect_only_connected(s, s.interest_sets, "interest set");
    expect_only_connected(s, s.loaded_cells, "loaded cells");
    expect_only_connected(s, s.world_liveness, "world liveness");
    expect_only_connected(s, s.presentation.map_position_slots, "map position slot");
    expect_only_connected(s, s.player_vitals, "vitals");
    expect_only_connected(s, s.player_attention, "attention");
    expect_only_connected(s, s.player_followers, "follower");
    expect_only_connected(s, s.player_lights, "light");
    expect_only_connected(s, s.player_locations, "location");
    expect_only_connected(s, s.player_equipment, "equipment");
    expect_only_connected(s, s.player_appearance, "appearance");
    for (const auto& [scope, lease] : s.environment.leases) ASSERT_TRUE(s.is_connected(lease.simulator));
    for (std::uint64_t id = 0; id <= 8; ++id) {
        if (s.is_connected(PlayerId{id})) continue;
        ASSERT_FALSE(s.downed.is_down(PlayerId{id})) << "downed record kept for player " << id;
        ASSERT_FALSE(s.contested_states.holds_entry_for(PlayerId{id}));
    }
}

// The last number seen in each event domain; a new payload must go above it.
class SequenceWatch {
public:
    // A join's `IdentityAccepted` comes first but takes the last number drawn.
    void observe_join(Messages messages) {
        if (!messages.empty()) std::rotate(messages.begin(), messages.begin() + 1, messages.end());
        observe(messages);
    }

    void observe(const Messages& messages) {
        for (const OutboundMessage& m : messages) {
            const protocol::CommittedEvent* e = m.event();
            if (e == nullptr || !seen_.insert(m.message.get()).second) continue;
            const std::string domain = protocol::to_string(e->domain);
            auto [last, fresh] = last_.try_emplace(domain, e->sequence);
            if (!fresh) {
                ASSERT_GT(e->sequence, last->second) << domain << " " << e->event.kind_name();
                last->second = e->sequence;
            }
        }
        seen_.clear();
    }

private:
    std::set<const void*> seen_;  // payloads of the current batch already checked
    std::map<std::string, std::uint64_t> last_;
};

struct Model {
    std::mt19937 rng;
    std::shared_ptr<std::uint64_t> now = std::make_shared<std::uint64_t>(1000);
    SessionRuntime runtime{[clock = now] { return *clock; }};
    std::uint32_t movement[8] = {};
    std::uint32_t world_tick[8] = {};

    const CellId cells[6] = {exterior(0, 0), exterior(1, 0), exterior(3, 3), exterior(5, -2), interior(0x10),
                             interior(0x11)};
    const SyncCellId sync_cells[6] = {sync_exterior(0, 0), sync_exterior(1, 0), sync_exterior(3, 3),
                                      sync_exterior(5, -2), sync_interior(0x10), sync_interior(0x11)};

    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }

    float coordinate() {
        switch (pick(20)) {
            case 0: return std::numeric_limits<float>::quiet_NaN();
            case 1: return std::numeric_limits<float>::infinity();
            default: return std::uniform_real_distribution<float>(-30000.0f, 30000.0f)(rng);
        }
    }

    // Players 1 to 6 connect with keys 1 to 6; 7 never connects.
    Messages join(std::uint64_t p) {
        auto joined = runtime.connect_player_with_identity(local_key(static_cast<std::uint8_t>(p)),
                                                                   profile("p" + std::to_string(p)));
        EXPECT_TRUE(joined.has_value());
        if (joined) {
            EXPECT_EQ(joined->player_id, PlayerId{p});
        }
        return joined ? std::move(joined->messages) : Messages{};
    }

    protocol::PlayerSnapshot snapshot(PlayerId p, std::size_t c) {
        const auto& current = runtime.session().is_connected(p) ? runtime.session().players.at(p).cell : std::nullopt;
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
        switch (pick(14)) {
            case 0: return client_command(p, M::EnterCell{p, cells[c], sync});
            case 1: return client_command(p, M::LeaveCell{p});
            case 2: return client_command(p, M::LoadSimulationCell{p, cells[c], sync});
            case 3: return client_command(p, M::UnloadSimulationCell{p, cells[c]});
            case 4:
                return client_command(
                    p, M::DeclareWorldPause{pick(2) == 0, static_cast<protocol::WorldPauseReason>(pick(4))});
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

TEST(SessionModel, RandomTrafficKeepsTheInvariants) {
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        Model m{std::mt19937(seed)};
        const std::uint64_t stall_seconds = m.pick(6);  // 0 turns stall detection off
        m.runtime.set_stall_rules(stall_seconds, m.pick(2) == 0);
        SequenceWatch sequences;
        for (std::uint64_t p = 1; p <= 6; ++p) sequences.observe_join(m.join(p));

        for (int step = 0; step < 300; ++step) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
            const PlayerId p{1 + m.pick(7)};
            if (m.pick(12) == 0) {
                *m.now += m.pick(8);
                if (m.pick(8) == 0) *m.now -= m.pick(3);  // an occasional step back
            }
            if (p.value <= 6 && m.pick(10) == 0) {
                // A (re)join happens outside the queue, under the same lock.
                sequences.observe_join(m.join(p.value));
            } else {
                for (std::size_t n = 1 + m.pick(3); n > 0; --n) m.runtime.queue(m.command(p));
                sequences.observe(m.runtime.tick().outbound);
            }
            check_invariants(m.runtime.session());
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

}  // namespace
}  // namespace vyr::server::testing
