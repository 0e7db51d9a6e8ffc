// Interest against a plain model: a seeded random walk of joins, leaves, cell
// changes and snapshots (small steps, steps past a player's slack, moves onto,
// just inside and just outside another player's radius, teleports and
// non-finite positions) drives the session, and after every operation the
// interest events it emitted must be exactly those of the model, which walks
// every player on every refresh in the order of the player table, and the
// interest sets must match.
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "session_fixture.hpp"

namespace vyr::server::testing {
namespace {

// One interest event: recipient, entered (or left), the player it names.
using InterestEvent = std::tuple<std::uint64_t, bool, std::uint64_t>;

// Keeps only interest events, in message order. Callers compare the whole vector, so a swapped
// pair or a duplicate fails as surely as a missing event.
std::vector<InterestEvent> interest_events(const Messages& messages) {
    std::vector<InterestEvent> out;
    for (const OutboundMessage& m : messages) {
        if (const auto* entered = event_as<Ev::PlayerEnteredInterest>(m)) {
            out.emplace_back(m.target.value, true, entered->player_id.value);
        } else if (const auto* left = event_as<Ev::PlayerLeftInterest>(m)) {
            out.emplace_back(m.target.value, false, left->player_id.value);
        }
    }
    return out;
}

// The interest rule and refresh as a full walk over every player.
struct Model {
    // Position and cell are separate: leaving a cell empties cell but keeps the last position,
    // which counts again once the player enters another cell.
    struct Place {
        std::optional<CellId> cell;
        std::optional<Vec3> position;
    };

    float limit_squared = 0;
    // Has to hold every player in the session's table, because refresh looks them up with at(),
    // which throws on a missing id.
    std::map<std::uint64_t, Place> places;                    // connected players
    // Ordered by first id, so a player's links form one run that starts at lower_bound({player,
    // 0}).
    std::set<std::pair<std::uint64_t, std::uint64_t>> links;  // both directions

    // The order of checks is the rule: no cell means out, interiors match on form alone, exteriors
    // need the same worldspace, then distance if both positions are known and the grid otherwise.
    bool rule(const Place& a, const Place& b) const {
        if (!a.cell || !b.cell) return false;
        if (a.cell->is_interior()) return b.cell->is_interior() && a.cell->form == b.cell->form;
        if (!b.cell->is_exterior() || a.cell->form != b.cell->form) return false;
        if (a.position && b.position) {
            const Vec3 p = *a.position;
            const Vec3 q = *b.position;
            // An infinite coordinate gives an infinite distance, which would pass against a limit
            // that has overflowed to infinity, so it is refused first.
            for (const float v : {p.x, p.y, p.z, q.x, q.y, q.z}) {
                if (!std::isfinite(v)) return false;
            }
            // Worked out in float: with the 1e-6 radius, rounding settles the verdict, and doubles
            // could settle it differently.
            const float dx = p.x - q.x;
            const float dy = p.y - q.y;
            const float dz = p.z - q.z;
            return dx * dx + dy * dy + dz * dz <= limit_squared;
        }
        return std::abs(a.cell->grid_x - b.cell->grid_x) <= 3 && std::abs(a.cell->grid_y - b.cell->grid_y) <= 3;
    }

    // Takes the session's table only for its order of iteration, which fixes the order of the
    // events; what is decided comes from places. A changed link yields two events, the subject's
    // first.
    std::vector<InterestEvent> refresh(std::uint64_t subject, const PlayerTable& table) {
        std::vector<InterestEvent> out;
        for (const auto& [id, state] : table) {
            const std::uint64_t other = id.value;
            if (other == subject) continue;
            const bool wanted = rule(places.at(subject), places.at(other));
            const bool present = links.contains({subject, other});
            if (present && !wanted) {
                links.erase({subject, other});
                links.erase({other, subject});
                out.emplace_back(subject, false, other);
                out.emplace_back(other, false, subject);
            } else if (wanted && !present) {
                links.insert({subject, other});
                links.insert({other, subject});
                out.emplace_back(subject, true, other);
                out.emplace_back(other, true, subject);
            }
        }
        return out;
    }

    // Drops a player's links in ascending peer id. Each peer gets its event before the player's
    // own, which is added only when notify_player is set.
    std::vector<InterestEvent> clear(std::uint64_t player, bool notify_player) {
        std::vector<InterestEvent> out;
        for (auto it = links.lower_bound({player, 0}); it != links.end() && it->first == player;) {
            const std::uint64_t peer = it->second;
            // Erasing the mirrored pair leaves the iterator valid because it is a different
            // element; the player's own pair is erased through the iterator, which yields the next
            // one.
            links.erase({peer, player});
            it = links.erase(it);
            out.emplace_back(peer, false, player);
            if (notify_player) out.emplace_back(player, false, peer);
        }
        return out;
    }

    PlayerSet peers(std::uint64_t player) const {
        PlayerSet out;
        for (auto it = links.lower_bound({player, 0}); it != links.end() && it->first == player; ++it) {
            out.insert(PlayerId{it->second});
        }
        return out;
    }
};

struct Walk {
    float radius_meters;
    std::uint32_t seed;
    std::uint64_t players = 12;  // ids 1 to this
};

// Drives a session and a Model side by side. Each operation is applied to both, the session's
// interest events are compared with the model's, and run() then compares every player's peers. The
// comparisons are ASSERTs, which only leave the function they stand in, so loops have to test for
// a fatal failure themselves.
class InterestWalk {
public:
    explicit InterestWalk(const Walk& walk) : players_(walk.players), rng_(walk.seed) {
        session_.interest.set_radius_meters(walk.radius_meters);
        model_.limit_squared = interest_limit_squared(walk.radius_meters);
        const double edge = std::sqrt(double{model_.limit_squared});
        // The edge of the radius in units, 17,500 for 250 metres, by which steps and jumps are
        // sized. With a limit that overflowed it would be infinite, so 10,000 is used to keep
        // positions finite.
        scale_ = std::isfinite(edge) ? edge : 1e4;
    }

    void run(int steps) {
        for (int index = 0; index < steps; ++index) {
            SCOPED_TRACE(fmt::format("step {}", index));
            step();
            if (::testing::Test::HasFatalFailure()) return;
            for (std::uint64_t p = 1; p <= players_; ++p) {
                ASSERT_EQ(session_.interest.peers_of(PlayerId{p}), model_.peers(p)) << "player " << p;
            }
        }
    }

    // The operations, each checked against the model.
    void enter(std::uint64_t p, const CellId& cell) {
        if (!model_.places.contains(p)) {
            admit_player(session_, PlayerId{p});
            model_.places[p] = {};
        }
        const Messages out = ok(enter_cell(session_, PlayerId{p},
                                           {.player_id = PlayerId{p}, .cell_id = cell, .sync_cell_id = std::nullopt}));
        // Compared before the model is updated. Entering the cell one is already in must emit no
        // interest events, while returning after a leave is a real entry because the model's cell
        // was emptied.
        if (model_.places[p].cell == cell) {
            expect(out, {}, "enter the same cell");
            return;
        }
        model_.places[p].cell = cell;
        expect(out, model_.refresh(p, session_.players), "enter cell");
    }

    // The player must have a cell, since the model's cell is dereferenced. A stale snapshot must
    // be refused and leaves the model as it was.
    void move(std::uint64_t p, Vec3 position, bool stale = false) {
        const PlayerId id{p};
        protocol::PlayerSnapshot snapshot;
        snapshot.player_id = id;
        snapshot.cell_id = *model_.places[p].cell;
        // One counter serves all players, so each player's numbers rise, though with gaps. The
        // first is 1, which leaves 0 for stale snapshots.
        snapshot.movement.sequence.value = stale ? 0 : ++sequence_;
        snapshot.movement.position = position;

        // Read before the update, which may change the set.
        const bool near_edge = !session_.interest_edges.near_edge_peers(id).empty();
        const SessionResult result = update_player_snapshot(session_, id, snapshot);
        if (stale) {
            ASSERT_FALSE(result.has_value());
            return;
        }
        ASSERT_TRUE(result.has_value()) << fmt::format("{:?}", result.error());
        model_.places[p].position = snapshot.movement.position;
        const auto expected = model_.refresh(p, session_.players);
        expect(*result, expected, "snapshot");
        if (!expected.empty()) ++snapshots_with_events;
        if (near_edge) ++snapshots_checking_near_edge_peers;
    }

    bool linked(std::uint64_t a, std::uint64_t b) const { return session_.interest.linked(PlayerId{a}, PlayerId{b}); }
    double edge() const { return scale_; }

    // Let the test insist that the walk really reached snapshots that changed links and snapshots
    // sent while near-edge peers existed.
    int snapshots_with_events = 0;
    int snapshots_checking_near_edge_peers = 0;

private:
    std::uint64_t pick_player() { return std::uniform_int_distribution<std::uint64_t>{1, players_}(rng_); }
    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>{lo, hi}(rng_); }
    bool chance(double p) { return std::bernoulli_distribution{p}(rng_); }

    CellId pick_cell() {
        // Mixes pairs on both sides of the grid limit: (0, 0) reaches (3, 3) but not (4, -1),
        // which in turn is within reach of (1, 0). The 0x99 cell has the first cell's coordinates
        // under another form.
        static const std::vector<CellId> cells{exterior(0, 0),
                                               exterior(1, 0),
                                               exterior(0, 1),
                                               exterior(3, 3),
                                               exterior(4, -1),
                                               exterior(-2, -3),
                                               CellId::exterior(FormId{0x99}, 0, 0),
                                               interior(0x100),
                                               interior(0x200)};
        return cells[std::uniform_int_distribution<std::size_t>{0, cells.size() - 1}(rng_)];
    }

    void expect(const Messages& messages, const std::vector<InterestEvent>& expected, std::string_view what) {
        ASSERT_EQ(interest_events(messages), expected) << what << "\n" << describe(messages);
    }

    void step() {
        const std::uint64_t p = pick_player();
        const PlayerId id{p};
        const bool connected = model_.places.contains(p);
        // For a connected player: 2% disconnect, 4% leave, 10% enter a cell and the rest send a
        // snapshot.
        const double roll = uniform(0, 1);
        if (!connected) {
            admit_player(session_, id);
            model_.places[p] = {};
        } else if (roll < 0.02) {
            const Messages out = ok(disconnect_player(session_, id));
            const auto expected = model_.clear(p, false);
            model_.places.erase(p);
            expect(out, expected, "disconnect");
        } else if (roll < 0.06) {
            const Messages out = ok(leave_cell(session_, id, {.player_id = id}));
            model_.places[p].cell.reset();
            expect(out, model_.clear(p, true), "leave cell");
        } else if (roll < 0.16 || !model_.places[p].cell) {
            // A player without a cell who gets past the disconnect and leave branches lands here,
            // so snapshot() can rely on there being a cell.
            enter(p, pick_cell());
        } else {
            snapshot(p);
        }
    }

    Vec3 next_position(std::uint64_t p) {
        const std::optional<Vec3> here = model_.places[p].position;
        const auto finite = [](const Vec3& v) {
            return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
        };
        // Starts again from the origin after a NaN or infinite position, which would otherwise
        // spread to later ones.
        const Vec3 from = here && finite(*here) ? *here : Vec3{0, 0, 0};
        const double roll = uniform(0, 1);
        const auto offset = [&](double reach) {
            return Vec3{static_cast<float>(from.x + uniform(-reach, reach)),
                        static_cast<float>(from.y + uniform(-reach, reach)),
                        static_cast<float>(from.z + uniform(-reach, reach) / 4)};
        };
        std::vector<Vec3> others;
        for (const auto& [q, place] : model_.places) {
            if (q != p && place.position && finite(*place.position)) others.push_back(*place.position);
        }
        // Needs a non-empty list: with size 0 the upper bound would wrap around. Both uses come
        // after a check for that.
        const auto pick_other = [&] {
            return others[std::uniform_int_distribution<std::size_t>{0, others.size() - 1}(rng_)];
        };
        if (roll < 0.2) return offset(scale_ / 200);  // walking about
        if (roll < 0.45 && !others.empty()) {
            // Towards or away from another player by up to half a sixteenth of
            // the radius, so that both of a pair stray far and in step.
            const Vec3 to = pick_other();
            const double dx = to.x - from.x, dy = to.y - from.y, dz = to.z - from.z;
            const double length = std::sqrt(dx * dx + dy * dy + dz * dz);
            // Two players on the same spot give no direction, and a length of 0 to divide by.
            if (!(length > 0)) return offset(scale_ / 32);
            // A positive share moves towards the other. At 17,500 units the move is at most 0.6 *
            // 17,500 / 16, about 656 units, whatever the distance.
            const double along = uniform(-0.6, 0.6) * scale_ / 16 / length;
            return Vec3{static_cast<float>(from.x + dx * along), static_cast<float>(from.y + dy * along),
                        static_cast<float>(from.z + dz * along)};
        }
        if (roll < 0.55) return offset(scale_ / 10);  // a jump now and then
        if (roll < 0.85) {
            // Onto another player's radius, or just inside or outside it.
            if (others.empty()) return offset(scale_);
            const Vec3 centre = pick_other();
            const float edge = static_cast<float>(scale_);
            const double kind = uniform(0, 1);
            if (kind < 0.25) return Vec3{centre.x + edge, centre.y, centre.z};
            if (kind < 0.4) return Vec3{std::nextafter(centre.x + edge, INFINITY), centre.y, centre.z};
            const double angle = uniform(0, 6.283185307179586);
            // Between 85% and 115% of the radius, 14,875 to 20,125 units for 250 metres.
            const double distance = scale_ * (1.0 + uniform(-0.15, 0.15));
            return Vec3{static_cast<float>(centre.x + distance * std::cos(angle)),
                        static_cast<float>(centre.y + distance * std::sin(angle)), centre.z};
        }
        if (roll < 0.95) {
            return Vec3{static_cast<float>(uniform(-3, 3) * scale_), static_cast<float>(uniform(-3, 3) * scale_), 0};
        }
        return chance(0.5) ? Vec3{NAN, 0, 0} : Vec3{0, INFINITY, 0};
    }

    void snapshot(std::uint64_t p) {
        // Drawn in its own statement because both this and chance() use rng_, and the order in
        // which a call's arguments are evaluated is unspecified.
        const Vec3 position = next_position(p);
        // Sequence 0 is stale after any accepted snapshot.
        move(p, position, chance(0.03) && session_.players.find(PlayerId{p})->latest_snapshot.has_value());
    }

    Messages ok(SessionResult result) {
        EXPECT_TRUE(result.has_value()) << (result ? std::string() : fmt::format("{:?}", result.error()));
        return result ? std::move(*result) : Messages{};
    }

    // Declared before session_, whose initializer copies it into the clock. The time stays at 1000
    // for the whole walk.
    std::shared_ptr<std::uint64_t> now_ = std::make_shared<std::uint64_t>(1000);
    Session session_{[clock = now_] { return *clock; }};
    Model model_;
    std::uint64_t players_;
    std::mt19937 rng_;
    double scale_ = 0;
    std::uint32_t sequence_ = 0;
};

TEST(InterestWalkTest, EveryOperationEmitsTheEventsOfAFullWalk) {
    // The default radius, a small one, one so small that rounding decides, and
    // one whose squared limit overflows to infinity; a crowd, and three
    // players who keep meeting at the edge.
    for (const Walk walk : {Walk{250.0f, 1}, Walk{250.0f, 2}, Walk{250.0f, 3, 3}, Walk{250.0f, 4, 3}, Walk{3.0f, 5},
                            Walk{3.0f, 6, 3}, Walk{1e-6f, 7}, Walk{1e30f, 8}}) {
        SCOPED_TRACE(fmt::format("radius {} seed {} players {}", walk.radius_meters, walk.seed, walk.players));
        InterestWalk run(walk);
        run.run(4000);
        if (HasFatalFailure()) return;
        EXPECT_GT(run.snapshots_with_events, 0);
        EXPECT_GT(run.snapshots_checking_near_edge_peers, 0);
    }
}

TEST(InterestWalkTest, TwoPlayersClosingInOrDriftingApartInSmallSteps) {
    // Two players start a little outside (or inside) each other's radius and
    // walk towards (or away from) each other in turns, a 65th of the radius a
    // step, so both stray from where their interest was last recomputed in
    // full before the pair crosses; every start gap up to a quarter of the
    // radius, in steps of a 512th.
    for (const bool closing : {true, false}) {
        for (int gap = 1; gap <= 128; ++gap) {
            SCOPED_TRACE(fmt::format("closing {} gap {}/512", closing, gap));
            InterestWalk run(Walk{250.0f, 0, 2});
            const double edge = run.edge();
            // With gap 128 of 512 the pair starts a quarter of the radius off: 21,875 units when
            // closing, 13,125 when parting.
            const double start = closing ? edge * (1 + gap / 512.0) : edge * (1 - gap / 512.0);
            run.enter(1, exterior(0, 0));
            run.enter(2, exterior(0, 0));
            double a = 0;
            double b = start;
            run.move(1, Vec3{static_cast<float>(a), 0, 0});
            run.move(2, Vec3{static_cast<float>(b), 0, 0});
            // Read after both positions are in: until then the shared cell links the pair by grid,
            // whatever the gap.
            const bool was_linked = run.linked(1, 2);
            // 24 turns of a 65th cover about 0.37 of the radius, more than the widest gap of 0.25,
            // so every pair crosses. The sign turns both walks around: when closing, a grows and b
            // shrinks.
            const double step = (closing ? 1 : -1) * edge / 65;
            for (int turn = 0; turn < 24 && !HasFatalFailure(); ++turn) {
                if (turn % 2 == 0) {
                    a += step;
                    run.move(1, Vec3{static_cast<float>(a), 0, 0});
                } else {
                    b -= step;
                    run.move(2, Vec3{static_cast<float>(b), 0, 0});
                }
            }
            if (HasFatalFailure()) return;
            EXPECT_NE(run.linked(1, 2), was_linked) << "the pair never crossed the radius";
        }
    }
}

}  // namespace
}  // namespace vyr::server::testing
