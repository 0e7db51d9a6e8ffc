// Drives random cell, simulation, snapshot, pause and clock commands through
// the session and checks its invariants after every step.
#include <random>

#include "session_fixture.hpp"

namespace vyr::server::testing {
namespace {

// The teardown steps of a disconnect that concern cells, authority, liveness,
// environment leases and interest, in the order the disconnect runs them.
void drop_player(Session& s, PlayerId id) {
    if (s.players.at(id).cell) {
        ASSERT_TRUE(s.leave_current_cell(id, true));
    }
    s.unload_all_simulation_cells(id);
    s.release_environment_leases(id);
    s.clear_interest_impl(id, false);
    s.world_liveness.erase(id);
    s.contested_states.forget_player(id);
    s.presentation.map_position_slots.erase(id);
    s.players.erase(id);
}

void check_invariants(const Session& s, const std::string& step) {
    SCOPED_TRACE(step);
    for (const auto& [p, peers] : s.interest_sets) {
        ASSERT_TRUE(s.is_connected(p)) << "interest entry of a player who left: " << p.value;
        for (const PlayerId q : peers) {
            ASSERT_TRUE(s.is_connected(q));
            ASSERT_TRUE(s.interest_set(q).contains(p)) << "asymmetric interest " << p.value << "/" << q.value;
        }
    }
    for (const auto& [p, cells] : s.loaded_cells) {
        ASSERT_TRUE(s.is_connected(p));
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
    }
    for (const auto& [p, record] : s.world_liveness) ASSERT_TRUE(s.is_connected(p));
    for (const auto& [scope, lease] : s.environment.leases) ASSERT_TRUE(s.is_connected(lease.simulator));
    for (const auto& [p, slot] : s.presentation.map_position_slots) ASSERT_TRUE(s.is_connected(p));
}

TEST(SessionModel, RandomCommandsKeepTheInvariants) {
    const CellId cells[] = {exterior(0, 0), exterior(1, 0), exterior(3, 3), exterior(5, -2), interior(0x10),
                            interior(0x11)};
    const SyncCellId sync_cells[] = {sync_exterior(0, 0), sync_exterior(1, 0), sync_exterior(3, 3),
                                     sync_exterior(5, -2), sync_interior(0x10), sync_interior(0x11)};
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        std::mt19937 rng(seed);
        auto pick = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
        auto now = std::make_shared<std::uint64_t>(1000);
        Session s{[now] { return *now; }};
        s.stall_seconds = 1 + pick(6);
        s.honour_declared_pause = pick(2) == 0;
        std::uint32_t ticks[7] = {};

        for (int step = 0; step < 400; ++step) {
            const PlayerId p{1 + pick(6)};
            const std::size_t c = pick(std::size(cells));
            const std::optional<SyncCellId> sync = pick(3) == 0 ? std::nullopt : std::optional(sync_cells[c]);
            std::string what;
            if (!s.is_connected(p)) {
                what = "admit";
                admit_player(s, p);
            } else {
                switch (pick(10)) {
                    case 0: what = "enter"; (void)s.enter_cell(p, cells[c], sync); break;
                    case 1: what = "leave"; (void)s.leave_cell(p); break;
                    case 2: what = "load"; (void)s.load_simulation_cell(p, cells[c], sync); break;
                    case 3: what = "unload"; (void)s.unload_simulation_cell(p, cells[c]); break;
                    case 4:
                        what = "snapshot";
                        if (const auto& cell = s.players.at(p).cell) {
                            const float spread = 30000.0f;
                            const Vec3 at{std::uniform_real_distribution<float>(-spread, spread)(rng), 0, 0};
                            set_snapshot(s, p, *cell, at, pick(2) == 0 ? ticks[p.value] : ++ticks[p.value]);
                            s.refresh_interest(p);
                        }
                        break;
                    case 5:
                        what = "pause";
                        s.declare_world_pause(p, pick(2) == 0, static_cast<protocol::WorldPauseReason>(pick(4)));
                        break;
                    case 6: what = "disconnect"; drop_player(s, p); break;
                    default:
                        what = "time";
                        *now += pick(8);
                        if (pick(10) == 0) *now -= pick(3);  // an occasional step back
                        break;
                }
            }
            s.reassign_stalled_cell_authorities();
            check_invariants(s, "seed " + std::to_string(seed) + " step " + std::to_string(step) + " " + what +
                                    " player " + std::to_string(p.value));
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

}  // namespace
}  // namespace vyr::server::testing
