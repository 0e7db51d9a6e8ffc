// Which refusals of honest play the simulation allows: those the rules
// themselves make (a lost race for a chest's revision or a contested state,
// beside other players) and a bound that holds the honest player's own
// share, counted here from its accepted actions against the small bounds.
// Every other refusal is a violation: a bound refuses only new growth, and a
// few hostile networks never lock an honest player out of a table.
#include <fmt/format.h>

#include "protocol/debug_format.hpp"
#include "tests/runtime/soundness_sim/sim_simulation.hpp"

namespace vyr::server::soundness_sim {
namespace {

namespace K = protocol::world_mutation_kind;
using protocol::ServerResponse;

// "Name(Reason)" in a refusal's debug text: the reason, or "".
std::string reason_after(const std::string& detail, std::string_view name) {
    const std::size_t at = detail.find(name);
    if (at == std::string::npos) return {};
    const std::size_t open = at + name.size();
    const std::size_t close = detail.find(')', open);
    if (open >= detail.size() || detail[open] != '(' || close == std::string::npos) return {};
    return detail.substr(open + 1, close - open - 1);
}

// A record's slot: a reference's aspect (existence changes share one).
std::string record_key(const protocol::WorldMutation& m) {
    const bool existence = m.kind.get_if<K::ReferenceRemoved>() || m.kind.get_if<K::ReferenceEnabled>();
    const std::string kind = protocol::debug::to_debug_string(m.kind);
    return fmt::format("{}/{}", protocol::debug::to_debug_string(m.reference),
                       existence ? "existence" : kind.substr(0, kind.find_first_of(" {(")));
}

}  // namespace

void Simulation::note_acting(const ClientCommand::Body& body) {
    acting_table_.clear();
    acting_cell_.reset();
    acting_reference_.reset();
    named_cell_.reset();
    acting_records_ = 0;
    const auto* message = std::get_if<M>(&body);
    if (message == nullptr) return;
    if (const auto* report = message->get_if<M::ReportWorldMutation>()) {
        acting_table_ = "cell_records";
        acting_cell_ = report->mutation.cell;
        acting_reference_ = report->mutation.reference;
        named_cell_ = report->mutation.cell;
        acting_records_ = 1;
    } else if (const auto* roster = message->get_if<M::ReportActorRosterChange>()) {
        named_cell_ = roster->cell;
        if (const auto* listed = roster->change.get_if<protocol::ActorRosterChange::Upserted>()) {
            acting_reference_ = listed->entry.reference;
        }
    } else if (const auto* seed = message->get_if<M::SeedActorRoster>()) {
        named_cell_ = seed->snapshot.cell;
    } else if (const auto* grab = message->get_if<M::ReportHeldObjectGrabbed>()) {
        acting_reference_ = grab->grab.reference;
    } else if (const auto* kill = message->get_if<M::ReportKillCredit>()) {
        named_cell_ = kill->victim_cell;
    }
}

void Simulation::note_acting(const R& body) {
    acting_table_.clear();
    acting_cell_.reset();
    acting_reference_.reset();
    named_cell_.reset();
    acting_records_ = 0;
    const auto static_cell = [&](const protocol::ContainerIdentity& container) {
        if (const auto* placed = container.get_if<protocol::ContainerIdentity::StaticReference>()) {
            named_cell_ = placed->reference.cell;
        }
    };
    if (const auto* build = body.get_if<R::CreateWorldReference>()) {
        acting_table_ = "created_world_references";
        acting_cell_ = build->request.cell;
        acting_records_ = 2;  // the creation and the workshop membership
    } else if (const auto* actor = body.get_if<R::CreateActorReference>()) {
        acting_table_ = "created_actors";
        acting_cell_ = actor->request.cell;
        acting_records_ = 1;
    } else if (const auto* seed = body.get_if<R::SeedContainerSnapshot>()) {
        static_cell(seed->snapshot.container);
    } else if (const auto* trade = body.get_if<R::ContainerTransaction>()) {
        static_cell(trade->transaction.container);
    }
    if (acting_cell_) named_cell_ = acting_cell_;
}

void Simulation::count_usage(const Player& p, const ClientCommand::Body& body) {
    const auto* message = std::get_if<M>(&body);
    const auto* report = message == nullptr ? nullptr : message->get_if<M::ReportWorldMutation>();
    if (report == nullptr) return;
    if (p.honest) usage_[p.key].cell_records[report->mutation.cell].insert(record_key(report->mutation));
}

void Simulation::count_usage(const Player& p, const R& body, const ServerResponse& response) {
    const auto* created = response.get_if<ServerResponse::CreatedReference>();
    if (created != nullptr) record_cells_.insert(created->reference.cell);
    // A world object's creation and workshop membership are records as a
    // report's are, a loader's costing more.
    if (created != nullptr && created->outcome == protocol::ReferenceCreateOutcome::Created &&
        body.is<R::CreateWorldReference>()) {
        const std::string reference = protocol::debug::to_debug_string(created->reference);
        const bool loader = !simulates(p, created->reference.cell);
        for (const char* kind : {"ReferenceCreated", "WorkshopMembershipChanged"}) {
            loader_record_[{fmt::format("{}/{}", reference, kind), p.id.value}] = loader;
        }
    }
    if (!p.honest || created == nullptr || created->outcome != protocol::ReferenceCreateOutcome::Created) return;
    Usage& usage = usage_[p.key];
    auto& records = usage.cell_records[created->reference.cell];
    const std::string id = std::to_string(created->reference.id.value);
    if (body.is<R::CreateActorReference>()) {
        ++usage.actors;
        records.insert("actor " + id);
    } else {
        records.insert("created " + id);
        records.insert("member " + id);
    }
}

bool Simulation::refusal_allowed(const Player& p, const std::string& detail) {
    const TableBounds bounds = small_bounds();
    const Usage& usage = usage_[p.key];
    // An honest player is alone in its networks but for its co-users
    // (sim_actions.cpp, sim_co_users.cpp), who hold there container answers,
    // which refuse nothing (a transaction is applied before its answer is
    // kept), 32 of its address's 256 new identities an hour (its own was
    // made before them; a reconnect makes none), at times a stack of the hub
    // chest (some 200 bytes of the block's 256 MiB of container cost), and
    // the actors and cell records `co_users_crowd` makes: what they hold is
    // judged by `co_users_excuse` and `co_user_check` after this. Its own
    // refusals are those past its own share, or its block's four.
    const auto creation_allowed = [&](std::size_t held, std::size_t share) {
        const std::string room = reason_after(detail, "CreationBoundReached");
        if (room == "BlockShareFull") return held >= share * players_per_address_block;
        return held >= share;  // its own share, or a full table past it
    };
    if (detail.find("CreationBoundReached") != std::string::npos) {
        if (acting_table_ == "created_actors")
            return creation_allowed(usage.actors, bounds.objects.created_actors_per_player());
        return false;
    }
    if (const std::string bound = reason_after(detail, "WorldMutationBoundReached"); !bound.empty()) {
        // Its own share of the server-wide cost, less what one more record
        // may cost, or its network's four shares: the cost counted here
        // from the records the cells hold, priced by the model.
        const std::uint64_t share = bounds.world_mutation_cost / 16;
        constexpr std::uint64_t largest_record = 8 << 10;
        if (bound == "Player") {
            const auto& costs = cost_by_reporter();
            const auto it = costs.find(p.id.value);
            return (it == costs.end() ? 0 : it->second) + largest_record > share;
        }
        if (bound == "AddressBlock") return network_cost(p.block) + largest_record > players_per_address_block * share;
        // A full store makes room from any network holding more than a
        // share: refused only when none does. What a network holds is
        // summed here from its players, networks being the widest the
        // server counts (an IPv4 /24, an IPv6 /48), so that a server
        // counting by address is caught.
        if (bound == "Server") {
            return std::ranges::none_of(
                players_, [&](const Player& x) { return network_cost(x.block) > share + largest_record; });
        }
        // Its own share of the cell is a network's share.
        if (!bound.starts_with("Cell") || !acting_cell_) return false;
        // A hostile player the rules made the cell's simulator filled it
        // with records no room is made from: the cell is spoiled.
        if (model_.spoiled.contains(*acting_cell_)) {
            reached("bound_reached.cell_records.spoiled");
            return true;
        }
        // A hostile player the rules made the cell's simulator filled it
        // with records no room is made from: the cell is spoiled.
        if (model_.spoiled.contains(*acting_cell_)) {
            reached("bound_reached.cell_records.spoiled");
            return true;
        }
        const auto it = usage.cell_records.find(*acting_cell_);
        const std::size_t held = it == usage.cell_records.end() ? 0 : it->second.size();
        return held + acting_records_ > bounds.cell_records.records_per_address_block();
    }
    // A lost race is excused where it is met (`lost_chest_race`,
    // `lost_report_race`), only when the model names the other player.
    return false;
}

// A transaction on a revision another player's commit moved past, or
// taking what another took first: only when the model has a commit by
// another player on that chest since the revision the game traded on.
bool Simulation::lost_chest_race(const Player& p, const protocol::ContainerTransaction& t,
                                 protocol::ContainerTransactionStatus status) const {
    using S = protocol::ContainerTransactionStatus;
    if (status != S::StaleRevision && status != S::InsufficientCount) return false;
    const auto it = std::find_if(model_.chests.begin(), model_.chests.end(),
                                 [&](const ChestModel& c) { return c.container == t.container; });
    return it != model_.chests.end() && it->moved_on_by_other(t.expected_revision, p.id);
}

// A contested state another report won: only when the winner is a hostile
// player that reported on that same reference.
bool Simulation::lost_report_race(const Player& p, const protocol::ServerEvent::WorldMutationRejected& r) const {
    return r.winner != p.id && model_.hostile.contains(r.winner) &&
           hostile_reported_.contains({r.reference, r.winner.value});
}

std::uint64_t Simulation::network_cost(const AddressBlock& block) {
    const auto network = [](const AddressBlock& b) { return b.bits >> (b.family == 6 ? 16 : 8); };
    const auto& costs = cost_by_reporter();
    std::uint64_t cost = 0;
    for (const Player& x : players_) {
        if (x.id.value == 0 || x.block.family != block.family || network(x.block) != network(block)) continue;
        const auto it = costs.find(x.id.value);
        if (it != costs.end()) cost += it->second;
    }
    return cost;
}

// A record costs its encoded bytes twice (its frame of sequence, reporter,
// generation and time, 32 bytes, with them) and the fixed cost of what holds
// it, a loader's record more: the prices the server's bounds document.
void Simulation::note_record(const Player& p, const protocol::WorldMutation& m) {
    record_cells_.insert(m.cell);
    loader_record_[{record_key(m), p.id.value}] = !simulates(p, m.cell);
}

std::vector<Simulation::HeldRecord> Simulation::held_records(const SyncCellId& cell) {
    std::vector<HeldRecord> out;
    const auto reader = std::find_if(players_.begin(), players_.end(), [](const Player& x) { return x.connected; });
    if (reader == players_.end()) return out;
    const RequestAnswer answer = runtime_->answer_request(reader->id, R{R::WorldMutationsForCell{cell}});
    const auto* records = answer.response.get_if<ServerResponse::WorldMutationsForCell>();
    if (records == nullptr) return out;
    constexpr std::uint64_t frame_bytes = 8 + 8 + 8 + 8;
    for (const protocol::WorldMutationRecord& r : records->records) {
        protocol::Bytes encoded;
        protocol::write_world_mutation(encoded, r.mutation);
        const auto loader = loader_record_.find({record_key(r.mutation), r.reporter.value});
        const bool by_loader = loader != loader_record_.end() && loader->second;
        out.push_back({r.reporter, 2 * (encoded.size() + frame_bytes) + world_mutation_fixed_cost +
                                       (by_loader ? world_mutation_loader_cost : 0)});
    }
    return out;
}

std::map<std::uint64_t, std::uint64_t> Simulation::cost_by_reporter() {
    if (costs_) return *costs_;
    std::map<std::uint64_t, std::uint64_t> costs;
    for (const SyncCellId& cell : record_cells_) {
        for (const HeldRecord& r : held_records(cell)) costs[r.reporter.value] += r.cost;
    }
    costs_ = costs;
    return costs;
}

void Simulation::count_bound_reached(const std::string& detail) {
    std::string reason = reason_after(detail, "CreationBoundReached");
    if (reason.empty()) reason = reason_after(detail, "WorldMutationBoundReached");
    if (reason.empty() || acting_table_.empty()) return;
    reached("bound_reached." + acting_table_);
    reached(fmt::format("bound_reached.{}.{}", acting_table_, reason));
}

void Simulation::count_room_made(const Player& p, const R& body, const ServerResponse& response,
                                 std::size_t actors_before) {
    const auto* created = response.get_if<ServerResponse::CreatedReference>();
    if (!body.is<R::CreateActorReference>() || created == nullptr ||
        created->outcome != protocol::ReferenceCreateOutcome::Created ||
        actors_before < small_bounds().objects.created_actors) {
        return;
    }
    reached("bound.created_actors_room_made");
    if (p.honest) reached("bound.created_actors_room_made.honest");
}

}  // namespace vyr::server::soundness_sim
