// Co-users of an honest player's networks: other users behind honest
// player 1's address (a carrier-grade NAT) in odd seeds, and in even seeds
// keys on two more addresses of its IPv4 /24 (a campus, a rented range).
// They crowd the networks' shares of the bounded tables: actors created in
// made-up cells they simulate, records of made-up references in the honest
// player's home, which they only load, and large container answers they
// leave for the server to remember. The honest player then plays on within
// its own shares: it creates an actor, builds and shuts a door in its home
// and trades, and none of that may be refused for what its co-users hold
// (`co_user_check`), nor may its answer go for theirs.
//
// The per-connection queue of unread answers lives in the network front end,
// which this in-process simulation does not run; the answers here are the
// ones the session remembers for retries.
#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "protocol/debug_format.hpp"
#include "tests/runtime/soundness_sim/sim_simulation.hpp"

namespace vyr::server::soundness_sim {
namespace {

namespace K = protocol::world_mutation_kind;
using protocol::ServerResponse;

// The made-up cells co-users simulate, and the ids they name them by.
constexpr std::uint32_t co_user_cell = 0xC000;
constexpr std::uint32_t co_user_name = 0xC800;

// The stacks a co-user seeds its chest with, so that each answer carries
// them: 157 stacks make an answer of about 3,950 bytes (measured: four hold
// 15,986 of a network), within a player's 4 KiB and past the 1 KiB up to
// which a player's answers are safe in a full network (sim_bounds.cpp: the
// smaller of 16 KiB / 8 and 32 KiB / 32). Four of them leave the network's
// 16,384 bytes 398 short, less than the honest player's answer of some 600
// bytes (a stack or few of its home chest), so its answer is kept only if a
// co-user gives one up for it. With 150 stacks four left 958 bytes, and the
// honest answer fitted without anyone giving.
constexpr std::uint32_t large_chest_stacks = 157;
constexpr std::size_t answer_floor = 1'024;
// Six co-users' answers, some 23 KiB, pass the network's 16 KiB: they give
// up one another's until it holds no more.
constexpr std::size_t answer_fillers = 6;

bool same_network(const AddressBlock& a, const AddressBlock& b) {
    return a.family == b.family && a.family == 4 && a.bits >> 8 == b.bits >> 8;
}

}  // namespace

std::vector<Player*> Simulation::co_users_of(const Player& victim, bool address) {
    std::vector<Player*> group;
    for (Player& c : players_) {
        if (!c.co_user || !same_network(c.block, victim.block)) continue;
        if ((c.block == victim.block) == address) group.push_back(&c);
    }
    return group;
}

// What the victim's network (its address, or its /24) holds of its home's
// records, as the server counts it per address.
std::size_t Simulation::network_cell_records(const Player& victim, bool address) const {
    const WorldMutationStore& records = runtime_->session().world_mutations;
    const SyncCellId home = sync_of(victim.home);
    std::set<std::uint64_t> counted;
    std::size_t held = 0;
    for (const Player& x : players_) {
        if (!same_network(x.block, victim.block) || (address && x.block != victim.block)) continue;
        if (counted.insert(x.block.bits).second) held += records.cell_size_of(home, x.block);
    }
    return held;
}

void Simulation::co_users_crowd(Player& h) {
    Player& victim = players_[0];
    if (!victim.connected) return hostile_cells(h);
    const bool address = address_co_users();
    const std::vector<Player*> group = co_users_of(victim, address);
    log(fmt::format("x{} brings p{}'s co-users ({} keys on its {})", h.key, victim.key, group.size(),
                    address ? "address" : "/24"));
    const char* where = address ? "address" : "network";
    if (co_users_create_actors(group, address)) {
        reached(fmt::format("co_users.honest_creates_beside_full_{}", where));
        create_actor(victim);
    }
    if (co_users_fill_cell(group, victim, address)) {
        reached(fmt::format("co_users.honest_builds_beside_full_{}", where));
        build_in(victim, victim.home);
        if (victim.connected && simulates(victim, sync_of(victim.home))) toggle_door_of(victim, victim);
    }
    if (co_users_fill_answers(group, victim, address)) co_users_filled_.insert("answers");
}

// Each co-user stands in a made-up cell of its own, which it so simulates,
// and creates actors there until it is refused: the address's four shares,
// or the /24's, fill, and past them a co-user's creation takes the place of
// the heaviest co-user's oldest actor. Returns whether the network was full.
bool Simulation::co_users_create_actors(const std::vector<Player*>& group, bool address) {
    const WorldObjectStore& objects = runtime_->session().world_objects;
    const std::size_t table = small_bounds().objects.created_actors;
    bool full = false;
    for (Player* c : group) {
        if (!c->connected) connect(*c);
        if (!c->connected) continue;
        const SyncCellId own = sync_of(co_user_name + c->key);
        send(*c, "enter", M{M::EnterCell{c->id, cell_of(co_user_cell + c->key), own}});
        protocol::CreateWorldReferenceRequest r;
        r.base = form(0x8800);
        r.cell = own;
        r.count = 1;
        bool refused_first = false;
        for (std::size_t i = 0; i <= small_bounds().objects.created_actors_per_player(); ++i) {
            r.operation_id = c->next_op++;
            const std::size_t before = objects.created_actor_count();
            const RequestAnswer a = request(*c, "create_actor", R{R::CreateActorReference{r}});
            const auto* created = a.response.get_if<ServerResponse::CreatedReference>();
            if (created != nullptr && created->outcome == protocol::ReferenceCreateOutcome::Created) {
                co_users_filled_.insert("created_actors");
                // An id handed out again is one whose first creation a kill
                // lost before it was saved: the new one is what the id is.
                std::erase_if(co_user_actors_,
                              [&](const CoUserActor& held) { return held.id == created->reference.id; });
                co_user_actors_.push_back({created->reference.id, c->block, c->id});
                // Taken in without the table growing, below its bound: room
                // made within the co-users' full network.
                if (before < table && objects.created_actor_count() == before) {
                    full = true;
                    reached(address ? "co_users.address_created_actors_room_made"
                                    : "co_users.network_created_actors_full");
                }
                continue;
            }
            if (last_refusal_.find("BlockShareFull") != std::string::npos) {
                full = true;
                reached(address ? "co_users.address_created_actors_full" : "co_users.network_created_actors_refused");
            }
            refused_first = i == 0;
            break;
        }
        // The address is full for every co-user behind it alike.
        if (address && refused_first) break;
    }
    return full;
}

// Each co-user walks into the honest player's home, which it simulates, and
// reports changes of made-up references there until it is refused: the
// network's quarter of the cell fills (the honest builder's own records
// count in it too), and the loaders' half with the hostile visitors'.
// Returns whether the network's quarter was full.
bool Simulation::co_users_fill_cell(const std::vector<Player*>& group, const Player& victim, bool address) {
    const SyncCellId home = sync_of(victim.home);
    const WorldMutationStore& records = runtime_->session().world_mutations;
    const std::size_t quarter = small_bounds().cell_records.records_per_address_block();
    bool full = false;
    for (Player* c : group) {
        if (!victim.connected || !simulates(victim, home)) return full;
        if (!c->connected) connect(*c);
        if (!c->connected) continue;
        send(*c, "visit", M{M::EnterCell{c->id, cell_of(victim.home), home}});
        bool refused_first = false;
        for (std::uint32_t i = 0; i <= quarter; ++i) {
            const ReferenceIdentity made_up = ReferenceIdentity::static_placed(form(0x20000 + c->key * 64u + i), home);
            const bool was_full = network_cell_records(victim, address) >= quarter;
            const std::size_t before = records.cell_size(home);
            if (send(*c, "report", M{M::ReportWorldMutation{{home, made_up, K::OpenStateChanged{true}}, 0}})) {
                co_users_filled_.insert("cell_records");
                if (was_full && records.cell_size(home) <= before) {
                    full = true;
                    reached(address ? "co_users.address_cell_records_room_made" : "co_users.network_cell_records_full");
                }
                continue;
            }
            if (last_refusal_.find("CellAddressBlock") != std::string::npos) {
                full = true;
                reached(address ? "co_users.address_cell_records_full" : "co_users.network_cell_records_refused");
            }
            refused_first = i == 0;
            break;
        }
        send(*c, "leave", M{M::EnterCell{c->id, cell_of(co_user_cell + c->key), sync_of(co_user_name + c->key)}});
        if (address && refused_first) break;
    }
    return full;
}

// A few co-users each seed a chest of the made-up cell they simulate with
// many stacks and put into it once more, leaving a large answer for the server to
// remember: the network's answers fill with answers past the floor up to
// which a player's are safe. The honest player then trades: its committed
// answer is kept, since those holding more than it in its network give
// theirs up first. Returns whether they filled it.
bool Simulation::co_users_fill_answers(const std::vector<Player*>& group, Player& victim, bool address) {
    const ContainerStateStore& containers = runtime_->session().containers;
    std::size_t fillers = 0;
    for (Player* c : group) {
        if (fillers == answer_fillers) break;
        if (!c->connected) connect(*c);
        if (!c->connected) continue;
        ++fillers;
        // A chest of the made-up cell it stands in and so simulates.
        const SyncCellId own = sync_of(co_user_name + c->key);
        send(*c, "enter", M{M::EnterCell{c->id, cell_of(co_user_cell + c->key), own}});
        const ContainerIdentity chest =
            ContainerIdentity::StaticReference{ReferenceIdentity::static_placed(form(0x31000 + c->key), own)};
        protocol::ContainerSnapshot seed{chest, 0, {}};
        for (std::uint32_t k = 0; k < large_chest_stacks; ++k) seed.entries.push_back({{form(0x30000 + k), {}}, 1});
        const RequestAnswer seeded = request(*c, "co_user_seed_chest", R{R::SeedContainerSnapshot{seed}});
        const auto* s = seeded.response.get_if<ServerResponse::SeedContainerSnapshot>();
        if (s == nullptr) continue;
        protocol::ContainerTransaction t;
        t.operation_id = c->next_op++;
        t.container = chest;
        t.expected_revision = s->result.snapshot.revision;
        t.direction = protocol::ContainerTransferDirection::Put;
        t.stack = {form(0x30000), {}};
        t.count = 1;
        request(*c, "co_user_large_answer", R{R::ContainerTransaction{t}});
    }
    // Full when one more large answer would pass the network's 16 KiB.
    std::set<std::uint64_t> counted;
    std::size_t held = 0;
    for (const Player* c : group) {
        if (counted.insert(c->block.bits).second) held += containers.answer_cost_for(c->block);
    }
    const std::size_t bound = small_bounds().containers.answer_cost_per_player * players_per_address_block;
    if (held + 4'096 <= bound) return false;
    reached(address ? "co_users.address_answers_full" : "co_users.network_answers_full");
    honest_trade_beside_co_users(victim);
    return true;
}

// The honest player puts an item into its home chest: committed, its answer
// is kept, as every co-user that filled its network holds more than it.
void Simulation::honest_trade_beside_co_users(Player& p) {
    const ContainerStateStore& containers = runtime_->session().containers;
    const ChestModel* chest = model_.chest(home_chest(p));
    if (!p.connected || chest == nullptr) return;
    const RequestAnswer opened = request(p, "open_chest", R{R::ContainerSnapshot{chest->container}});
    const auto* read = opened.response.get_if<ServerResponse::ContainerSnapshot>();
    if (read == nullptr) return;
    protocol::ContainerTransaction t;
    t.operation_id = p.next_op++;
    t.container = chest->container;
    t.expected_revision = read->snapshot.revision;
    t.direction = protocol::ContainerTransferDirection::Put;
    t.stack = {form(0xA1), {}};
    t.count = 1;
    log(fmt::format("p{} puts 1x0xa1 beside its co-users' answers (op {})", p.key, t.operation_id));
    const RequestAnswer answer = request(p, "trade", R{R::ContainerTransaction{t}});
    const auto* r = answer.response.get_if<ServerResponse::ContainerTransaction>();
    if (r == nullptr) return;
    p.recall.known_revision[t.container] = std::max(p.recall.known_revision[t.container], r->result.snapshot.revision);
    if (r->result.status != protocol::ContainerTransactionStatus::Committed) {
        if (!lost_chest_race(p, t, r->result.status)) {
            refusal(p, "trade", protocol::debug::to_debug_string(r->result.status));
        }
        return;
    }
    if (auto v = model_.apply_committed(p.id, t)) add(std::move(*v));
    reached(address_co_users() ? "co_users.honest_trades_beside_full_address"
                               : "co_users.honest_trades_beside_full_network");
    // Only co-users holding past the floor may be made to give: those
    // holding a small answer each keep it, and the honest player then gives
    // up its own (sim_actions.cpp, `co_users_trade`).
    std::size_t givers = 0;
    for (const Player* c : co_users_of(p, address_co_users())) {
        const std::size_t held = c->connected ? containers.answer_cost_for(c->id) : 0;
        if (held > answer_floor) givers += held;
    }
    if (givers < 2 * answer_floor) return;
    const std::uint64_t first = r->result.snapshot.revision;
    std::string lost;
    if (containers.answers_kept_for(p.id) == 0) lost = "was not kept";
    // A co-user moves the chest on, and the honest game sends its op again,
    // as one that missed the answer: a kept answer is the first one, at the
    // revision its commit made, and one whose snapshot went answers the
    // chest as it is now.
    const auto others = co_users_of(p, address_co_users());
    const auto mover = std::find_if(others.begin(), others.end(), [](const Player* c) { return c->connected; });
    if (lost.empty() && mover != others.end()) {
        protocol::ContainerTransaction moved = t;
        moved.operation_id = (*mover)->next_op++;
        moved.expected_revision = first;
        const RequestAnswer a = request(**mover, "co_user_trade", R{R::ContainerTransaction{moved}});
        const auto* m = a.response.get_if<ServerResponse::ContainerTransaction>();
        if (m != nullptr && m->result.status == protocol::ContainerTransactionStatus::Committed) {
            if (auto v = model_.apply_committed((*mover)->id, moved)) add(std::move(*v));
            const RequestAnswer again = runtime_->answer_request(p.id, R{R::ContainerTransaction{t}});
            observe(again.outbound);
            note_save(again.save);
            const auto* retried = again.response.get_if<ServerResponse::ContainerTransaction>();
            if (retried != nullptr && retried->result.snapshot.revision != first) {
                lost = fmt::format("was answered again at revision {}, not its own {}",
                                   retried->result.snapshot.revision, first);
            }
        }
    }
    if (lost.empty()) return;
    add({"honest_answer_kept_beside_co_users",
         fmt::format("player {}'s committed op {} {} while its co-users hold {} bytes of answers", p.id.value,
                     t.operation_id, lost, givers)});
}

// A refusal the rules make of a full network whose co-users each hold no
// more than their own share there (four actors; of a cell, a visitor's
// share of the loaders' half): none of them may be made to give room.
// Behind the player's own address that is each co-user key's share: four
// keys holding theirs keep it, and the address is full.
bool Simulation::co_users_excuse(const Player& p, const std::string& detail) {
    if (!p.honest || p.block != players_[0].block || co_users_filled_.empty()) return false;
    std::map<std::uint64_t, std::size_t> held;  // by co-user address, or key behind the player's
    if (detail.find("CreationBoundReached") != std::string::npos) {
        for (const auto& [id, a] : table_actors_) {
            if (a.maker == p.id || !same_network(a.block, p.block)) continue;
            held[a.block == p.block ? a.maker.value : a.block.bits] += 1;
        }
        return std::ranges::all_of(
            held, [](const auto& h) { return h.second <= small_bounds().objects.created_actors_per_player(); });
    }
    const bool address_full = detail.find("CellAddressBlock") != std::string::npos;
    const bool visitors_full = detail.find("CellLoaders") != std::string::npos;
    if (!(address_full || visitors_full) || !acting_cell_) return false;
    // What the cell holds, read back, counted by reporter here.
    std::map<std::uint64_t, std::size_t> by_reporter;
    for (const HeldRecord& r : held_records(*acting_cell_)) ++by_reporter[r.reporter.value];
    const auto count_of = [&](PlayerId id) {
        const auto it = by_reporter.find(id.value);
        return it == by_reporter.end() ? std::size_t{0} : it->second;
    };
    for (const Player& c : players_) {
        if (!c.co_user || !same_network(c.block, p.block)) continue;
        // Behind its own address each co-user key holds its own share of
        // the visitors' records; the visitors' half, full with its own
        // network the heaviest there, gives room only from a key over one.
        if (c.block == p.block) {
            held[c.id.value] = count_of(c.id);
        } else if (address_full) {
            std::size_t of_block = 0;
            for (const Player& x : players_) {
                if (x.block == c.block) of_block += count_of(x.id);
            }
            held[c.block.bits] = of_block;
        }
    }
    return std::ranges::all_of(
        held, [](const auto& h) { return h.second <= small_bounds().cell_records.loader_records_kept(); });
}

// Any bound's refusal the honest player's own shares do not explain
// (`refusal_allowed` looked first), once its co-users crowded its networks.
std::optional<std::string> Simulation::co_user_check(const Player& p, const std::string& detail) const {
    if (!p.honest || p.block != players_[0].block || co_users_filled_.empty()) return std::nullopt;
    if (detail.find("BoundReached") == std::string::npos) return std::nullopt;
    const char* where = address_co_users() ? "address" : "network";
    // A full table's room is taken from the network holding the most, which
    // the co-users may make the honest player's own.
    if (detail.find("TableFull") != std::string::npos)
        return fmt::format("honest_table_room_beside_{}_co_users", where);
    return fmt::format("honest_unrefused_beside_{}_co_users", where);
}

std::string Simulation::co_users_holdings() const {
    const WorldObjectStore& objects = runtime_->session().world_objects;
    std::map<std::uint64_t, std::size_t> held;  // by the address's last byte
    for (const CoUserActor& a : co_user_actors_) held[a.block.bits & 0xFF] += objects.is_server_actor(a.id) ? 1 : 0;
    std::size_t own = 0;
    for (const ActorModel& a : model_.actors) {
        own += a.owner == players_[0].id && objects.is_server_actor(a.reference.id) ? 1 : 0;
    }
    return fmt::format("player {} holds {} actors, its co-users' addresses by last byte {}, of a share of {}; the "
                       "table {} of {}",
                       players_[0].id.value, own, held, small_bounds().objects.created_actors_per_player(),
                       objects.created_actor_count(), small_bounds().objects.created_actors);
}

// An honest actor of the crowded networks the server no longer knows was
// given up to make room (the only way a created actor goes): never for
// co-users while its creator holds no more than its own share. Dropped from
// the model with it, so that what follows is checked without it.
void Simulation::settle_co_users() {
    if (!co_users_filled_.contains("created_actors")) return;
    const WorldObjectStore& objects = runtime_->session().world_objects;
    const std::string check =
        address_co_users() ? "honest_table_room_beside_address_co_users" : "honest_table_room_beside_network_co_users";
    std::vector<ReferenceIdentity> forgotten;
    for (const ActorModel& a : model_.actors) {
        if (a.owner != players_[0].id || objects.is_server_actor(a.reference.id)) continue;
        forgotten.push_back(a.reference);
        // Owed: every key is held to its share, so where the player's
        // network, address and key tie with the co-users' as the heaviest,
        // the tie goes by age and may fall on it. Protecting it would leave
        // a full table that gives nobody room.
        if (owed_give_ups_.contains(a.reference.id.value)) {
            log(fmt::format("  p{}'s actor {} went as the full table's heaviest key's oldest", players_[0].key,
                            a.reference.id.value));
            reached("co_users.honest_actor_owed_to_full_table");
            continue;
        }
        add({check, fmt::format("player {}'s actor {} was given up; now {}", a.owner.value, a.reference.id.value,
                                co_users_holdings())});
    }
    for (const ReferenceIdentity& f : forgotten) {
        std::erase_if(model_.actors, [&](const ActorModel& a) { return a.reference == f; });
    }
}

void Simulation::follow_actor_table(const Player& p, const protocol::ServerResponse& response,
                                    std::map<std::uint64_t, TableActor> before) {
    const WorldObjectStore& objects = runtime_->session().world_objects;
    for (auto it = table_actors_.begin(); it != table_actors_.end();) {
        if (objects.is_server_actor(protocol::ServerRefId{it->first})) {
            ++it;
            continue;
        }
        if (owed_to_full_table(before, it->first)) owed_give_ups_.insert(it->first);
        before.erase(it->first);
        it = table_actors_.erase(it);
    }
    const auto* created = response.get_if<ServerResponse::CreatedReference>();
    if (created == nullptr || created->outcome != protocol::ReferenceCreateOutcome::Created) return;
    // An id handed out again is one whose first creation a kill lost
    // before it was written: it is the new maker's now.
    created_actors_.insert_or_assign(created->reference.id.value, TableActor{p.block, p.id});
    table_actors_.insert_or_assign(created->reference.id.value, TableActor{p.block, p.id});
}

// A kill loses the actors of writes that never finished, and brings back
// those whose giving up was not written.
// After a restart the table holds the actors the save held, as the model
// took them; the server's table must hold those and no other.
void Simulation::resume_actor_table() {
    table_actors_ = written_actors_;
    const WorldObjectStore& objects = runtime_->session().world_objects;
    for (const auto& [id, actor] : created_actors_) {
        if (objects.is_server_actor(protocol::ServerRefId{id}) == table_actors_.contains(id)) continue;
        add({"actor_table_kept_by_save", fmt::format("actor {} is {} the server's table after a restart", id,
                                                     table_actors_.contains(id) ? "missing from" : "back in")});
    }
}

bool Simulation::owed_to_full_table(const std::map<std::uint64_t, TableActor>& held, std::uint64_t id) {
    const ObjectTableBounds bounds = small_bounds().objects;
    const auto victim = held.find(id);
    if (held.size() < bounds.created_actors || victim == held.end()) return false;
    // The widest network: an IPv4 /24, an IPv6 /48 (the block keeps an
    // IPv6 address's first 64 bits).
    const auto network = [](const AddressBlock& b) { return std::pair{b.family, b.bits >> (b.family == 6 ? 16 : 8)}; };
    const TableActor& v = victim->second;
    std::map<std::pair<std::uint8_t, std::uint64_t>, std::size_t> networks;
    std::map<std::uint64_t, std::size_t> addresses;  // of the victim's network
    std::map<std::uint64_t, std::size_t> keys;       // behind the victim's address
    std::optional<std::uint64_t> keys_oldest;
    for (const auto& [other, a] : held) {
        ++networks[network(a.block)];
        if (network(a.block) == network(v.block)) ++addresses[a.block.bits];
        if (a.block != v.block) continue;
        ++keys[a.maker.value];
        if (a.maker == v.maker && !keys_oldest) keys_oldest = other;
    }
    const auto heaviest = [](const auto& counts, std::size_t mine) {
        return std::ranges::all_of(counts, [mine](const auto& c) { return c.second <= mine; });
    };
    const std::size_t mine = networks[network(v.block)];
    return mine > bounds.created_actors_per_player() && heaviest(networks, mine) &&
           heaviest(addresses, addresses[v.block.bits]) && heaviest(keys, keys[v.maker.value]) && keys_oldest == id;
}

}  // namespace vyr::server::soundness_sim
