// Who fills what. Shares are per player and per address block (four players'
// shares a block, and as many for each network the block sits in), so the
// attackers spread over blocks, each an IPv6 /64 in a /48 of its own, as
// follows:
//
//   main players 0..31, four on each of blocks 0..7:
//     blocks 0..3 (16 players)  actors (4,096 each = 65,536), created world
//       objects (16,384 each = 262,144), then world-mutation records until
//       the 32 MiB reporter share refuses (16 x 32 MiB = 512 MiB); each
//       player's trading chest of 200 stacks and 1,000 puts into it (a
//       remembered answer of ~5 KB each: its 4 MiB answer share, the block's
//       16 MiB, the server's 64 MiB)
//     two of each of blocks 0..3 (8 players)  containers (32,768 each =
//       262,144), their stacks sized so each player's 64 MiB cost share
//       runs out with its count (8 x 64 MiB = 512 MiB), then new stacks
//       until the cost bound refuses
//     all 32  2,048 quests each (65,536), three 256-byte texts and 256
//       stages each; player 0 also 8,192 globals
//   environment players 0..31, one on each of blocks 8..39: 256 interior
//     scopes each (8,192), each through a lease on the cell
//   then identities from blocks 0..255 up to 256 each, the hourly share of
//     a block: 65,536, all made within the hour before the save.
//
// The clock starts at a fixed time and advances one second at a time while
// containers and scopes are limited by their per-minute rates (10
// containers a second after a burst of 600: 32,768 take ~3,220 s), so the
// whole fill spans less than the hour of the new-identity window.
#include "full_save_filler.hpp"

#include <chrono>
#include <fstream>
#include <unordered_map>

#include <fmt/format.h>

#include "base/address_key.hpp"
#include "session/core/container_costs.hpp"
#include "session/progress/global_variable_store.hpp"
#include "session/progress/quest_store.hpp"
#include "session/world/container_store.hpp"
#include "session/world/world_object_store.hpp"

namespace vyr::bench {

namespace {

using namespace vyr;
using protocol::ClientRequest;
using protocol::ServerResponse;
using protocol::SyncFormId;
using M = protocol::ReliableClientMessage;
using Ev = protocol::ServerEvent;

constexpr std::uint64_t start_secs = 1'800'000'000;
constexpr std::uint32_t main_players = 32;
constexpr std::uint32_t environment_players = 32;
constexpr std::uint32_t scopes_per_environment_player = 256;  // 32 x 256 = 8,192
constexpr std::uint32_t blocks = 256;
constexpr std::uint32_t identities_per_block = 256;
constexpr std::uint32_t records_per_cell = 16'000;  // under a block's 16,383 of a cell
constexpr std::uint32_t trading_chest_stacks = 200;
constexpr std::uint32_t puts_per_player = 1'000;
// A player that makes no progress for this long is at a bound, not a rate.
constexpr std::uint32_t stalled_secs = 61;

SyncFormId form(std::uint32_t id) { return SyncFormId{"Base.esm", id}; }
std::string text(char c, std::uint32_t n) {
    std::string s = fmt::format("{}{:08x}", c, n);
    s.resize(protocol::max_string_bytes, c);
    return s;
}

// Cells: main player i owns interior cells 0x100000 + i * 64 + k (k = 0 its
// home, where its chests stand); environment player i owns 0x200000 + i *
// 512 + n.
std::uint32_t main_cell(const Attacker& a, std::uint32_t k) { return 0x100000 + a.index * 64 + k; }
protocol::CellId cell_id(std::uint32_t form_id) { return protocol::CellId::interior(protocol::FormId{form_id}); }
protocol::SyncCellId sync_cell(std::uint32_t form_id) { return protocol::SyncCellId::interior(form(form_id)); }

protocol::ContainerIdentity chest(const Attacker& a, std::uint32_t n) {
    return protocol::ContainerIdentity::StaticReference{protocol::ReferenceIdentity::static_placed(
        form(0x1000000 + a.index * 0x10000 + n), sync_cell(main_cell(a, 0)))};
}
protocol::ContainerStackIdentity stack(std::uint32_t k) { return {form(0x500 + k), {}}; }

bool is_container_attacker(const Attacker& a) { return a.index < 16 && a.index % 4 < 2; }

}  // namespace

std::size_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

FullSaveFiller::FullSaveFiller(std::uint32_t quest_stages)
    : now_(std::make_shared<std::uint64_t>(start_secs)), quest_stages_(quest_stages) {
    runtime_.set_clock([now = now_] { return *now; });
    runtime_.set_global_sync_policy(policies().globals);
}

// Globals are shared only by name from an allow list unless the operator
// opens the table to every name but the denied ones: only then can it fill.
server::SyncPolicies FullSaveFiller::policies() {
    server::SyncPolicies policies;
    policies.globals =
        server::GlobalSyncPolicy(server::GlobalPolicyLists{true, server::GlobalPolicyMode::AllButDenied, {}, {}});
    return policies;
}

protocol::ContainerIdentity FullSaveFiller::trade_container() const { return chest(main_.front(), 1); }
protocol::ContainerStackIdentity FullSaveFiller::trade_stack() const { return stack(0); }

Attacker FullSaveFiller::join(std::uint32_t block, std::uint32_t index) {
    protocol::PublicKey key{};
    const std::uint32_t k = next_key_++;
    for (int b = 0; b < 4; ++b) key[b] = static_cast<std::uint8_t>(k >> (8 * b));
    key[31] = 0xA7;
    const server::AddressBlock address =
        server::address_block(fmt::format("2001:{:x}:{:x}::1", 0xdb8 + (block >> 16), block & 0xFFFF));
    auto joined =
        runtime_.connect_player_with_identity(server::IdentityKey::local(key), {fmt::format("p{}", k), "", address});
    Attacker a;
    if (!joined) {
        ++counts_.refusals;
        return a;
    }
    a.id = joined->player_id;
    a.index = index;
    return a;
}

void FullSaveFiller::observe(const server::Messages& messages) {
    for (const server::OutboundMessage& m : messages) {
        const protocol::CommittedEvent* e = m.event();
        if (e == nullptr) continue;
        if (const auto* assigned = e->event.get_if<Ev::CellAuthorityAssigned>()) {
            if (assigned->simulator == m.target) generations_[m.target.value][assigned->cell_id] = assigned->generation;
        } else if (const auto* lease = e->event.get_if<Ev::EnvironmentSimulatorAssigned>()) {
            if (lease->simulator == m.target) epochs_[m.target.value] = lease->lease_epoch;
        } else if (e->event.get_if<Ev::WorldMutationRejected>() != nullptr ||
                   e->event.get_if<Ev::QuestProgressRejected>() != nullptr ||
                   e->event.get_if<Ev::GlobalVariableRejected>() != nullptr) {
            rejected_ = true;
        }
    }
}

bool FullSaveFiller::send(Attacker& a, protocol::ReliableClientMessage message) {
    rejected_ = false;
    runtime_.queue(server::client_command(a.id, std::move(message)));
    const server::TickResult result = runtime_.tick();
    observe(result.outbound);
    const bool accepted = result.errors.empty() && !rejected_;
    if (!accepted) ++counts_.refusals;
    return accepted;
}

server::RequestAnswer FullSaveFiller::request(Attacker& a, const ClientRequest& request) {
    server::RequestAnswer answer = runtime_.answer_request(a.id, request);
    observe(answer.outbound);
    return answer;
}

std::uint64_t FullSaveFiller::generation(const Attacker& a, std::uint32_t cell) const {
    const auto player = generations_.find(a.id.value);
    if (player == generations_.end()) return 0;
    const auto it = player->second.find(cell_id(cell));
    return it == player->second.end() ? 0 : it->second;
}

// Stands in its home cell and simulates the cells its records go to.
void FullSaveFiller::enter_cells(Attacker& a) {
    send(a, M{M::EnterCell{a.id, cell_id(main_cell(a, 0)), sync_cell(main_cell(a, 0))}});
    for (std::uint32_t k = 1; k < 8; ++k) {
        send(a, M{M::LoadSimulationCell{a.id, cell_id(main_cell(a, k)), sync_cell(main_cell(a, k))}});
    }
}

void FullSaveFiller::fill_actors(Attacker& a) {
    for (std::uint32_t n = 0; n < 2 * server::max_created_actors_per_player; ++n) {
        protocol::CreateWorldReferenceRequest r;
        r.operation_id = a.next_operation++;
        r.base = form(0x8800 + n % 16);
        r.cell = sync_cell(main_cell(a, 0));
        r.position = {static_cast<float>(n % 100), static_cast<float>(n / 100), 0.0f};
        r.count = 1;
        if (!create(a, ClientRequest{ClientRequest::CreateActorReference{r}})) return;
    }
}

// Whether the creation was made; a refusal is counted.
bool FullSaveFiller::create(Attacker& a, const ClientRequest& creation) {
    const auto answer = request(a, creation);
    const auto* created = answer.response.get_if<ServerResponse::CreatedReference>();
    if (created != nullptr && created->outcome == protocol::ReferenceCreateOutcome::Created) return true;
    ++counts_.refusals;
    return false;
}

// Objects a builder places, each with two mods, in cells 1 and 2, until its
// share of the records (some 16,000 of them) refuses one.
void FullSaveFiller::fill_creations(Attacker& a) {
    for (std::uint32_t n = 0; n < 32'768; ++n) {
        protocol::CreateWorldReferenceRequest r;
        r.operation_id = a.next_operation++;
        r.base = form(0x8000 + n % 16);
        r.cell = sync_cell(main_cell(a, 1 + n / records_per_cell));
        r.position = {static_cast<float>(n % 100), static_cast<float>(n / 100), 30.0f};
        r.count = 1;
        r.mods = {{form(0x7000 + n % 32), 0, 1, false}, {form(0x7100 + n % 32), 1, 1, false}};
        if (!create(a, ClientRequest{ClientRequest::CreateWorldReference{r}})) return;
    }
}

// Opened doors in cells 3 to 7 until the reporter's share refuses.
void FullSaveFiller::fill_world_mutations(Attacker& a) {
    for (std::uint32_t n = 0; n < 5 * records_per_cell; ++n) {
        const std::uint32_t cell = main_cell(a, 3 + n / records_per_cell);
        const auto door = protocol::ReferenceIdentity::static_placed(form(0x2000000 + n), sync_cell(cell));
        protocol::WorldMutation mutation{sync_cell(cell), door, protocol::WorldMutationKind::OpenStateChanged{true}};
        if (!send(a, M{M::ReportWorldMutation{std::move(mutation), generation(a, cell)}})) return;
    }
}

bool FullSaveFiller::seed_container(Attacker& a, std::uint32_t n, std::uint32_t stacks) {
    protocol::ContainerSnapshot snapshot{chest(a, n), 0, {}};
    for (std::uint32_t k = 0; k < stacks; ++k) snapshot.entries.push_back({stack(k), k + 1});
    const auto answer = request(a, ClientRequest{ClientRequest::SeedContainerSnapshot{std::move(snapshot)}});
    const auto* seeded = answer.response.get_if<ServerResponse::SeedContainerSnapshot>();
    return seeded != nullptr && seeded->result.status == protocol::ContainerSeedStatus::Accepted;
}

// A put into the chest, whose revision the caller tracks; true on a commit.
bool FullSaveFiller::put(Attacker& a, std::uint32_t n, std::uint64_t& revision, std::uint32_t item) {
    protocol::ContainerTransaction t{
        a.next_operation++, chest(a, n), revision, protocol::ContainerTransferDirection::Put, stack(item), 1};
    const auto answer = request(a, ClientRequest{ClientRequest::ContainerTransaction{std::move(t)}});
    const auto* result = answer.response.get_if<ServerResponse::ContainerTransaction>();
    if (result == nullptr || result->result.status != protocol::ContainerTransactionStatus::Committed) return false;
    revision = result->result.snapshot.revision;
    return true;
}

// 1,000 puts into the trading chest (container 0, seeded first).
void FullSaveFiller::fill_container_answers(Attacker& a) {
    const auto answer = request(a, ClientRequest{ClientRequest::ContainerSnapshot{chest(a, 0)}});
    const auto* current = answer.response.get_if<ServerResponse::ContainerSnapshot>();
    if (current == nullptr) return;
    std::uint64_t revision = current->snapshot.revision;
    for (std::uint32_t n = 0; n < puts_per_player; ++n) {
        if (!put(a, 0, revision, n % trading_chest_stacks)) {
            ++counts_.refusals;
            return;
        }
    }
}

bool FullSaveFiller::report_environment(Attacker& a, std::uint32_t n) {
    const std::uint32_t cell = 0x200000 + a.index * 512 + n;
    send(a, M{M::LoadSimulationCell{a.id, cell_id(cell), sync_cell(cell)}});
    protocol::EnvironmentSnapshot snapshot;
    snapshot.scope = protocol::EnvironmentScope::of_interior_cell(sync_cell(cell));
    snapshot.lease_epoch = epochs_[a.id.value];
    snapshot.sequence = 1;
    snapshot.game_time_days = 10.5f;
    snapshot.current_weather = form(0x600 + n % 16);
    snapshot.outgoing_weather = form(0x610 + n % 16);
    snapshot.transition = 0.5f;
    const bool accepted = send(a, M{M::ReportEnvironmentSnapshot{std::move(snapshot)}});
    send(a, M{M::UnloadSimulationCell{a.id, cell_id(cell)}});
    return accepted;
}

bool FullSaveFiller::store_full_for(std::size_t cost) const {
    const server::ContainerStateStore& store = runtime_.session().containers;
    const server::ContainerBounds bounds{};
    // The seeder's share entry may come into being with its first container.
    return store.container_count() >= bounds.known_containers ||
           store.container_cost() + cost + server::container_costs::creator_share_bytes > bounds.container_cost;
}

// Containers and scopes under their per-minute rates, a second of the clock
// at a time: each player goes on until it made no progress for a minute.
void FullSaveFiller::fill_rated() {
    struct Progress {
        Attacker* attacker;
        std::uint32_t done = 0;
        std::uint32_t stalled = 0;
        std::size_t charged = 0;
    };
    std::vector<Progress> containers;
    for (Attacker& a : main_) {
        if (is_container_attacker(a)) containers.push_back({&a, 1});  // container 0: the trading chest
    }
    std::vector<Progress> scopes;
    for (Attacker& a : environment_) scopes.push_back({&a});
    const std::size_t share = server::ContainerBounds{}.container_cost_per_player;
    const std::size_t per_player = server::ContainerBounds{}.containers_per_player;
    for (bool active = true; active; ++*now_) {
        active = false;
        for (Progress& p : containers) {
            if (p.stalled >= stalled_secs) continue;
            active = true;
            bool progressed = false;
            while (p.done < per_player) {
                // Stacks so that the share's cost runs out with its count.
                const std::size_t container = server::container_costs::container_cost_of(chest(*p.attacker, p.done));
                const std::size_t left = (share - std::min(share, p.charged)) / (per_player - p.done);
                const std::size_t stack_cost = server::container_costs::stack_cost_of(stack(0));
                const auto stacks = static_cast<std::uint32_t>(left > container ? (left - container) / stack_cost : 0);
                // A full store would make room from the network holding the
                // most, trading the fill's own containers (the trading chests
                // first, the oldest): the fill stops where it is full.
                if (store_full_for(container + stacks * stack_cost)) {
                    p.stalled = stalled_secs;
                    break;
                }
                if (!seed_container(*p.attacker, p.done, stacks)) break;
                p.charged += container + stacks * stack_cost;
                ++p.done;
                progressed = true;
            }
            p.stalled = progressed ? 0 : p.stalled + 1;
            if (p.done >= per_player) p.stalled = stalled_secs;
        }
        for (Progress& p : scopes) {
            if (p.done >= scopes_per_environment_player || p.stalled >= stalled_secs) continue;
            active = true;
            if (report_environment(*p.attacker, p.done)) {
                ++p.done;
                p.stalled = 0;
            } else {
                ++p.stalled;
            }
        }
    }
    for (Progress& p : containers) top_up_containers(*p.attacker, p.done);
}

// New stacks into the player's chests until a cost bound refuses.
void FullSaveFiller::top_up_containers(Attacker& a, std::uint32_t seeded) {
    for (std::uint32_t n = 1; n < seeded; ++n) {
        const auto answer = request(a, ClientRequest{ClientRequest::ContainerSnapshot{chest(a, n)}});
        const auto* current = answer.response.get_if<ServerResponse::ContainerSnapshot>();
        if (current == nullptr) return;
        std::uint64_t revision = current->snapshot.revision;
        if (!put(a, n, revision, 1000 + n)) return;
    }
}

void FullSaveFiller::fill_quests(Attacker& a) {
    for (std::uint32_t q = 0; q < 2 * server::QuestStateStore::max_quests_per_player; ++q) {
        protocol::QuestProgress progress;
        progress.quest = form(0x3000000 + q);
        progress.editor_id = text('e', q);
        progress.name = text('n', q);
        progress.objective = text('o', q);
        progress.quest_type = 1;
        bool stored = false;
        for (std::uint32_t s = 1; s <= quest_stages_; ++s) {
            progress.stage = static_cast<std::uint16_t>(s);
            progress.local_sequence = a.next_local_sequence++;
            if (!send(a, M{M::ReportQuestProgress{progress}})) break;
            stored = true;
            ++counts_.quest_stage_reports;
        }
        if (!stored) return;
    }
}

void FullSaveFiller::fill_globals(Attacker& a) {
    for (std::uint32_t g = 0; g < 2 * server::GlobalVariableStore::max_globals; ++g) {
        protocol::GlobalVariableValue value{form(0x4000000 + g), text('g', g), 1.5f, a.next_local_sequence++};
        if (!send(a, M{M::ReportGlobalVariable{std::move(value)}})) return;
    }
}

// Every block up to its hourly share of new identities; each joins and
// leaves at once.
void FullSaveFiller::fill_identities() {
    std::vector<std::uint32_t> made(blocks, 0);
    for (std::uint32_t b = 0; b < 8; ++b) made[b] = 4;
    for (std::uint32_t b = 8; b < 8 + environment_players; ++b) made[b] = 1;
    for (std::uint32_t b = 0; b < blocks; ++b) {
        for (; made[b] < identities_per_block; ++made[b]) {
            Attacker a = join(b, 0);
            if (a.id.value == 0) break;
            runtime_.queue(server::RuntimeCommand{server::RuntimeCommand::DisconnectPlayer{a.id}});
            (void)runtime_.tick();
        }
    }
}

FillCounts FullSaveFiller::fill() {
    const auto started = std::chrono::steady_clock::now();
    main_.reserve(main_players);
    for (std::uint32_t i = 0; i < main_players; ++i) main_.push_back(join(i / 4, i));
    environment_.reserve(environment_players);
    for (std::uint32_t i = 0; i < environment_players; ++i) environment_.push_back(join(8 + i, i));
    for (Attacker& a : main_) enter_cells(a);
    for (Attacker& a : environment_) send(a, M{M::EnterCell{a.id, cell_id(0x2F0000 + a.index), {}}});
    for (Attacker& a : main_) {
        if (a.index >= 16) continue;
        fill_actors(a);
        fill_creations(a);
        fill_world_mutations(a);
        if (!seed_container(a, 0, trading_chest_stacks)) ++counts_.refusals;
    }
    fill_rated();
    // After the top-up's puts, so the answers each player keeps are these.
    for (Attacker& a : main_) {
        if (a.index < 16) fill_container_answers(a);
    }
    const auto quests_started = std::chrono::steady_clock::now();
    for (Attacker& a : main_) fill_quests(a);
    counts_.quest_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - quests_started).count();
    fill_globals(main_.front());
    fill_identities();
    counts_.fill_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return counts_;
}

}  // namespace vyr::bench
