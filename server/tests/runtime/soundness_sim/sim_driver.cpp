// The server side of the simulation: the runtime as the front end drives it
// (one command per tick, a save written whenever a tick, its command
// refused or not, or an answered request asks for one, a join saved before
// it is told), restarts,
// what the clients are told, and the checks.
#include <algorithm>

#include <fmt/format.h>

#include "persistence/server_save_game.hpp"
#include "session/core/identity_key.hpp"
#include "tests/runtime/soundness_sim/sim_simulation.hpp"

namespace vyr::server::soundness_sim {
namespace {

using Ev = protocol::ServerEvent;

// Long enough that a picked-up item respawns within a run's clock steps.
constexpr std::uint64_t respawn_interval_secs = 300;

SyncPolicies policies() {
    SyncPolicies p;
    p.quests = QuestSyncPolicy(QuestPolicyLists{.enabled = true,
                                                .mode = QuestPolicyMode::AllButDenied,
                                                .allowed_types = {},
                                                .allowed_quests = {},
                                                .denied_quests = {}});
    p.globals = GlobalSyncPolicy(GlobalPolicyLists{
        .enabled = true, .mode = GlobalPolicyMode::AllButDenied, .allowed_globals = {}, .denied_globals = {}});
    return p;
}

IdentityKey key_of(std::uint8_t key) {
    protocol::PublicKey bytes{};
    bytes.fill(key);
    return IdentityKey::local(bytes);
}

protocol::Bytes encode(const SessionRuntime& runtime) {
    auto bytes = encode_server_save_game(runtime.save_game_source());
    return bytes ? std::move(*bytes) : protocol::Bytes{};
}

}  // namespace

const std::vector<std::string>& check_names() {
    static const std::vector<std::string> names = {
        "honest_unrefused",
        "honest_name_kept",
        "retry_of_commit_answered_committed",
        "repeated_build_answered_first",
        "chest_matches_commits",
        "honest_cell_written_by_its_simulator",
        "created_object_keeps_creation",
        "object_existence_as_last_set",
        "door_state_as_last_set",
        "actor_listed_where_it_stands",
        "record_sequence_not_reused",
        "server_id_not_reused",
        "player_id_kept",
        "quest_sequence_not_reused",
        "peer_snapshot_never_older",
        "save_loads_to_same_state",
        "honest_keeps_its_cells",
        "honest_object_not_carried_off",
        "quest_progress_kept",
        "object_lies_where_carried",
        "object_rolled_over_border",
        "carried_object_kept_after_restart",
        "honest_cell_kept_through_absence",
        "visitors_hold_at_most_half",
        "honest_actor_listed_only_by_the_rules",
        "honest_unrefused_beside_address_co_users",
        "honest_unrefused_beside_network_co_users",
        "honest_answer_kept_beside_co_users",
        "honest_table_room_beside_address_co_users",
        "honest_table_room_beside_network_co_users",
        "globals_as_last_set",
        "environment_as_last_reported",
        "cell_names_kept_by_save",
        "cell_name_asks_save",
        "actor_table_kept_by_save",
        "carry_follows_holder",
        "loader_cannot_grab",
        "loader_cannot_move",
        "loader_cannot_report",
        "returning_simulator_keeps_id",
    };
    return names;
}

Simulation::Simulation(const SimOptions& options) : options_(options), rng_(options.seed) {
    for (std::size_t i = 0; i < honest_count; ++i) {
        Player p;
        p.key = static_cast<std::uint8_t>(1 + i);
        p.block = address_block(fmt::format("10.{}.0.1", i + 1));
        p.honest = true;
        p.home = 0x100 + static_cast<std::uint32_t>(i);
        p.yard = 0x180 + static_cast<std::uint32_t>(i);
        players_.push_back(p);
    }
    if (options_.hostile) {
        for (const std::string& address : hostile_addresses()) {
            Player h;
            h.key = static_cast<std::uint8_t>(0x40 + players_.size() - honest_count);
            h.block = address_block(address);
            players_.push_back(h);
        }
    }
    stepping_ = players_.size();
    if (options_.hostile) {
        for (const std::string& address : filler_addresses()) {
            Player h;
            h.key = static_cast<std::uint8_t>(0x40 + players_.size() - honest_count);
            h.block = address_block(address);
            h.filler = true;
            players_.push_back(h);
        }
        for (int i = 0; i < co_users; ++i) {
            Player c;
            c.key = static_cast<std::uint8_t>(0x40 + players_.size() - honest_count);
            c.block = players_[0].block;
            c.co_user = true;
            players_.push_back(c);
        }
        for (int a = 0; a < network_co_user_addresses * network_co_users_per_address; ++a) {
            Player c;
            c.key = static_cast<std::uint8_t>(0x40 + players_.size() - honest_count);
            c.block = address_block(fmt::format("10.1.0.{}", 2 + a / network_co_users_per_address));
            c.co_user = true;
            players_.push_back(c);
        }
    }
}

Player* Simulation::by_id(PlayerId id) {
    for (Player& p : players_) {
        if (p.connected && p.id == id) return &p;
    }
    return nullptr;
}

std::uint64_t Simulation::generation(const Player& p, std::uint32_t cell) const {
    const auto it = p.generation.find(cell_of(cell));
    return it == p.generation.end() ? 0 : it->second;
}

void Simulation::add(Violation v) {
    if (options_.skipped.contains(v.check)) return;
    if (v.check.starts_with("honest_unrefused") && options_.skipped.contains("honest_unrefused")) return;
    found_.push_back(std::move(v));
}

void Simulation::refusal(const Player& p, const char* action, const std::string& detail) {
    count_bound_reached(detail);
    last_refusal_ = detail;
    costs_.reset();  // the cells are read again for each refusal
    if (!p.honest || refusal_allowed(p, detail)) return;
    if (co_users_excuse(p, detail)) return reached("co_users.honest_refused_by_the_rules");
    if (const auto check = co_user_check(p, detail)) {
        return add({*check, fmt::format("player {}, {}: {} ({})", p.id.value, action, detail, co_users_holdings())});
    }
    // A hostile player carried the honest player's object into a made-up
    // cell of its own: a check of its own, listed as open while its mend
    // is under way.
    if (acting_reference_ && carried_off_.contains(*acting_reference_)) {
        add({"honest_object_not_carried_off", fmt::format("player {}: {} on {}", p.id.value, detail,
                                                          protocol::debug::to_debug_string(*acting_reference_))});
        return;
    }
    // A hostile player listed the honest actor in its cell of its own
    // through the honest cell's id it held: the open fault of a kept name.
    if (acting_reference_ && listed_by_name_.contains(*acting_reference_)) {
        return add({"honest_name_kept", fmt::format("player {}, {}: {} on {}", p.id.value, action, detail,
                                                    protocol::debug::to_debug_string(*acting_reference_))});
    }
    // A hostile player's cell of its own came first to an honest cell's id,
    // as the rules allow: the honest cell is spoiled.
    if (options_.hostile && name_taken_refusal(detail)) return reached("hostile.name_held_refused");
    add({fmt::format("honest_unrefused.{}", action), fmt::format("player {}: {}", p.id.value, detail)});
}

void Simulation::observe(const Messages& messages) {
    for (const OutboundMessage& m : messages) {
        const protocol::CommittedEvent* e = m.event();
        if (e == nullptr) continue;
        std::optional<Violation> v;
        if (e->event.get_if<Ev::CellAuthorityAssigned>() || e->event.get_if<Ev::CellAuthorityReleased>()) {
            follow_authority(m);
        } else if (const auto* w = e->event.get_if<Ev::WorldMutationApplied>()) {
            // The record is the server's from now on, in the order it made
            // them, whenever a write lets the client hear of it: applied
            // then, an older change held for a slow write would undo a newer
            // one the model already follows.
            if (told_of_honest_change(m.target, w->record.mutation)) {
                model_.apply_told(w->record.mutation, w->record.reporter);
            }
        } else if (const auto* c = e->event.get_if<Ev::ContainerSnapshotUpdated>()) {
            if (Player* p = by_id(m.target)) {
                std::uint64_t& known = p->recall.known_revision[c->snapshot.container];
                known = std::max(known, c->snapshot.revision);
            }
        } else if (const auto* r = e->event.get_if<Ev::WorldMutationRejected>()) {
            if (m.target == acting_) acting_rejected_ = true;
            Player* p = by_id(m.target);
            if (p != nullptr && p->honest && lost_report_race(*p, *r)) {
                reached("race.report_lost_to_hostile");
            } else if (p != nullptr) {
                refusal(*p, "world_mutation", protocol::debug::to_debug_string(*r));
            }
        } else if (const auto* g = e->event.get_if<Ev::HeldObjectGrabRejected>()) {
            if (m.target == acting_) acting_rejected_ = true;
            Player* p = by_id(m.target);
            // Held by a hostile player that grabbed it: the rules refuse the
            // grab while another holds the object.
            if (p != nullptr && p->honest && g->holder != p->id && model_.hostile.contains(g->holder) &&
                hostile_reported_.contains({g->reference, g->holder.value})) {
                reached("race.grab_while_hostile_holds");
            } else if (p != nullptr) {
                refusal(*p, m.target == acting_ ? acting_action_ : "grab", protocol::debug::to_debug_string(*g));
            }
        } else if (const auto* lease = e->event.get_if<Ev::EnvironmentSimulatorAssigned>()) {
            follow_environment_lease(m, *lease);
        } else if (const auto* gr = e->event.get_if<Ev::GlobalVariableRejected>()) {
            if (m.target == acting_) acting_rejected_ = true;
            if (Player* p = by_id(m.target)) refusal(*p, "global", protocol::debug::to_debug_string(*gr));
        } else if (const auto* qr = e->event.get_if<Ev::QuestProgressRejected>()) {
            if (m.target == acting_) acting_rejected_ = true;
            if (Player* p = by_id(m.target)) refusal(*p, "quest", protocol::debug::to_debug_string(*qr));
        }
        if (v) add(std::move(*v));
    }
    // What they tell is told once a write holds it (`note_save`).
    batch_.messages.insert(batch_.messages.end(), messages.begin(), messages.end());
}

// The ledger's share of what clients are told.
void Simulation::tell(const Told& told) {
    for (const OutboundMessage& m : told.messages) {
        const protocol::CommittedEvent* e = m.event();
        if (e == nullptr || by_id(m.target) == nullptr) continue;
        std::optional<Violation> v;
        if (const auto* w = e->event.get_if<Ev::WorldMutationApplied>()) {
            v = model_.told.record(w->record);
        } else if (const auto* c = e->event.get_if<Ev::ContainerSnapshotUpdated>()) {
            v = model_.told.container_event(m.target, c->snapshot);
        } else if (const auto* q = e->event.get_if<Ev::QuestProgressUpdated>()) {
            v = model_.told.quest(q->record);
        }
        if (v) add(std::move(*v));
    }
    for (const auto& r : told.records) {
        if (auto v = model_.told.record(r)) add(std::move(*v));
    }
    for (const auto& [id, creation] : told.server_ids) {
        if (auto v = model_.told.server_id(id, creation)) add(std::move(*v));
    }
}

void Simulation::connect(Player& p) {
    // Not `"k" + std::to_string(p.key)`: on that g++ 12 at -O2 gives a false
    // -Wrestrict (an "overlap" of about 2^63 bytes in the inlined string
    // insert, for a 1-byte literal), and no pragma at this line reaches it.
    auto joined =
        runtime_->connect_player_with_identity(key_of(p.key), PlayerIdentity{fmt::format("k{}", p.key), "", p.block});
    p.generation.clear();
    forget_whereabouts(p);
    p.left.reset();
    if (!joined) {
        p.connected = false;
        refusal(p, "join", fmt::format("{:?}", joined.error()));
        return;
    }
    if (p.id.value != 0 && p.id != joined->player_id) {
        add({"player_id_kept",
             fmt::format("key {} was player {} and is now {}", p.key, p.id.value, joined->player_id.value)});
    }
    p.id = joined->player_id;
    p.connected = true;
    if (!p.honest) model_.hostile.insert(p.id);
    observe(joined->messages);
    note_save(true);
}

bool Simulation::send(Player& p, const char* action, ClientCommand::Body body) {
    return send(p, action, RuntimeCommand{ClientCommand{p.id, std::move(body)}});
}

// One command, one tick, as the front end does; accepted when it met no
// error and the acting player was sent no rejection.
bool Simulation::send(Player& p, const char* action, RuntimeCommand command) {
    acting_ = p.id;
    acting_action_ = action;
    acting_rejected_ = false;
    const RuntimeCommand sent = command;
    const ClientCommand* client = command.get_if<ClientCommand>();
    std::optional<ClientCommand::Body> body = client ? std::optional(client->body) : std::nullopt;
    if (body) note_acting(*body);
    in_use_before_ = cells_in_use();
    if (const auto* message = body ? std::get_if<M>(&*body) : nullptr) {
        if (const auto* report = message->get_if<M::ReportWorldMutation>()) note_record(p, report->mutation);
    }
    if (const auto* message = body && !p.honest ? std::get_if<M>(&*body) : nullptr) {
        if (const auto* report = message->get_if<M::ReportWorldMutation>()) {
            hostile_reported_.insert({report->mutation.reference, p.id.value});
        } else if (const auto* seen = message->get_if<M::ReportReferenceStateObserved>()) {
            hostile_reported_.insert({seen->observation.reference, p.id.value});
        } else if (const auto* grab = message->get_if<M::ReportHeldObjectGrabbed>()) {
            hostile_reported_.insert({grab->grab.reference, p.id.value});
        }
    }
    runtime_->queue(std::move(command));
    TickResult result = runtime_->tick();
    last_outbound_ = result.outbound;
    observe(result.outbound);
    note_save(result.save != SaveAfter::Nothing);
    bool accepted = !acting_rejected_;
    for (const RuntimeError& e : result.errors) {
        const ClientCommand* failed = e.command.get_if<ClientCommand>();
        if (failed == nullptr || failed->actor != p.id) continue;
        accepted = false;
        refusal(p, action, fmt::format("{:?}", e.error));
    }
    if (accepted && body) count_usage(p, *body);
    const auto* roster = body ? std::get_if<M>(&*body) : nullptr;
    if (accepted && p.honest && roster != nullptr &&
        (roster->is<M::SeedActorRoster>() || roster->is<M::ReportActorRosterChange>()) &&
        runtime_->session().actor_rosters.last_given_up() > 0) {
        reached("bound.roster_room_made.honest");
    }
    acting_ = PlayerId{};
    if (accepted) follow_cells(sent);
    follow_names(in_use_before_, p.id);
    in_use_before_.clear();
    check_new_names_saved();
    return accepted;
}

RequestAnswer Simulation::request(Player& p, const char* action, R body) {
    note_acting(body);
    const std::size_t actors_before = runtime_->session().world_objects.created_actor_count();
    const bool creates_actor = body.is<R::CreateActorReference>();
    std::map<std::uint64_t, TableActor> table_before;
    if (creates_actor) table_before = table_actors_;
    RequestAnswer answer = runtime_->answer_request(p.id, body);
    if (creates_actor) follow_actor_table(p, answer.response, std::move(table_before));
    count_room_made(p, body, answer.response, actors_before);
    count_usage(p, body, answer.response);
    // A repeat whose first answer a finished write holds is answered at
    // once, and its peers were told when it was written.
    const bool written = answer.saved_in_take && *answer.saved_in_take <= saved_take_;
    if (written) answer.outbound.clear();
    observe(answer.outbound);
    if (const auto* rejected = answer.response.get_if<protocol::ServerResponse::Rejected>()) {
        refusal(p, action, rejected->message);
    } else if (const auto* created = answer.response.get_if<protocol::ServerResponse::CreatedReference>()) {
        batch_.server_ids.emplace_back(created->reference.id.value,
                                       fmt::format("player {} operation {}", p.id.value, created->operation_id));
    }
    note_save(answer.save && !written);
    return answer;
}

void Simulation::start_fresh() {
    runtime_.emplace(SessionClock{[now = now_] { return *now; }});
    runtime_->set_stall_rules(0, false);
    runtime_->set_cell_name_grace_secs(name_grace_secs);
    runtime_->set_respawn_interval_secs(respawn_interval_secs);
    runtime_->set_quest_sync_policy(policies().quests);
    runtime_->set_global_sync_policy(policies().globals);
    runtime_->set_table_bounds(small_bounds());
    for (Player& p : players_) {
        if (!p.filler && !p.co_user) connect(p);
    }
    for (Player& p : players_) {
        if (p.honest) enter_honest_cells(p);
    }
}

void Simulation::restart(bool kill) {
    ++life_;
    if (kill) {
        forget_unwritten();
    } else {
        write_final_save();
    }
    auto save = read_save_file();
    if (!save) return;
    // The save kept which cell each id of a cell in use or in its grace
    // named, as the model took it; the restarted server holds those for a
    // grace from now.
    const std::vector<CellNameRecord> kept_names = written_names_;
    check_names_kept(save->cell_names);
    runtime_.reset();
    runtime_.emplace(SessionRuntime::with_interest_radius_and_save_game(250.0f, std::move(*save), policies()));
    runtime_->set_clock([now = now_] { return *now; });
    runtime_->set_stall_rules(0, false);
    runtime_->set_cell_name_grace_secs(name_grace_secs);
    runtime_->set_respawn_interval_secs(respawn_interval_secs);
    runtime_->set_table_bounds(small_bounds());
    resume_actor_table();
    saved_take_ = 0;  // the count of takes starts again
    for (Player& p : players_) p.connected = false;
    forget_names();  // learnt again from the players' reports, but for
    restore_names(kept_names);
    taken_names_.clear();
    for (const CellNameRecord& r : kept_names) taken_names_.emplace(r.name, r.cell);
    taken_version_ = version_;
    rejoin_after_restart();
    // Read back before the games seed what they were given: a quest, chest
    // or record the server lost is not put back by a client first. (The
    // rosters went with the cells' simulators; the games seed them again.)
    if (found_.empty()) check_all(false);
    if (!model_.globals.empty() || !model_.environments.empty()) reached("progress.read_after_restart");
    read_back_now_ = true;
}

void Simulation::check_save_round_trip() {
    const protocol::Bytes before = encode(*runtime_);
    auto save = decode_server_save_game(before);
    if (!save) {
        add({"save_loads_to_same_state", fmt::format("the save does not load: {}", save.error())});
        return;
    }
    const SessionRuntime loaded =
        SessionRuntime::with_interest_radius_and_save_game(250.0f, std::move(*save), policies());
    if (encode(loaded) != before) {
        add({"save_loads_to_same_state",
             fmt::format("a save of {} bytes loads to one of {}", before.size(), encode(loaded).size())});
    }
}

// Visitors (players never the cell's simulator, nor naming a cell of their
// own by its id) hold at most half of an honest cell, in records and in
// bytes: counted here from the records' two plug-in names, less than any
// record's encoding, so that a visitors' share past its half shows.
void Simulation::check_visitors_half(const SyncCellId& cell,
                                     const std::vector<protocol::WorldMutationRecord>& records) {
    const auto simulators = model_.simulated_by.find(cell);
    const auto aliases = model_.aliased_by.find(cell);
    std::size_t count = 0;
    std::size_t bytes = 0;
    for (const protocol::WorldMutationRecord& r : records) {
        if (simulators != model_.simulated_by.end() && simulators->second.contains(r.reporter)) continue;
        if (aliases != model_.aliased_by.end() && aliases->second.contains(r.reporter)) continue;
        ++count;
        bytes += r.mutation.reference.reference.plugin.size() + r.mutation.cell.form.plugin.size();
    }
    const auto& bounds = small_bounds().cell_records;
    if (count <= bounds.records_from_loaders() && bytes <= bounds.bytes_from_loaders()) return;
    add({"visitors_hold_at_most_half",
         fmt::format("visitors hold {} records of {} (at least {} bytes); their half is {} records, {} bytes", count,
                     protocol::debug::to_debug_string(cell), bytes, bounds.records_from_loaders(),
                     bounds.bytes_from_loaders())});
}

// What an honest player reads back of its cells, chests and actors.
void Simulation::check_all(bool rosters) {
    settle_spoiled();
    settle_co_users();
    const auto reader =
        std::find_if(players_.begin(), players_.end(), [](const Player& p) { return p.honest && p.connected; });
    if (reader == players_.end()) return;
    for (const SyncCellId& cell : honest_cells()) {
        const RequestAnswer answer = runtime_->answer_request(reader->id, R{R::WorldMutationsForCell{cell}});
        const auto* records = answer.response.get_if<protocol::ServerResponse::WorldMutationsForCell>();
        if (records == nullptr) {
            add({"honest_cell_written_by_its_simulator", fmt::format("cell {:?} cannot be read", cell)});
            continue;
        }
        // A read waits, as the front end makes it, for a write that holds
        // every change before it.
        Told read{{}, {}, records->records};
        if (answer.save && !(answer.saved_in_take && *answer.saved_in_take <= saved_take_)) {
            held_.emplace_back(version_, std::move(read));
        } else {
            tell(read);
        }
        check_cell_answer(model_, cell, records->records, found_);
        check_visitors_half(cell, records->records);
    }
    for (const ChestModel& chest : model_.chests) {
        const RequestAnswer answer = runtime_->answer_request(reader->id, R{R::ContainerSnapshot{chest.container}});
        if (const auto* read = answer.response.get_if<protocol::ServerResponse::ContainerSnapshot>()) {
            check_chest(chest, read->snapshot, found_);
        }
    }
    // One roster read per cell its actors stand in, while an honest game
    // simulates it (a released cell's roster goes with its simulator).
    std::map<SyncCellId, std::vector<const ActorModel*>> by_cell;
    for (const ActorModel& actor : model_.actors) {
        if (rosters && !actor.limbo_from && honest_simulator_of(actor.cell) != nullptr) {
            by_cell[actor.cell].push_back(&actor);
        }
    }
    for (const auto& [cell, actors] : by_cell) {
        const RequestAnswer answer = runtime_->answer_request(reader->id, R{R::ActorRosterSnapshot{cell}});
        const auto* roster = answer.response.get_if<protocol::ServerResponse::ActorRosterSnapshot>();
        std::vector<Violation> missing;
        const protocol::ActorRosterSnapshot none{cell, 0, {}};
        for (const ActorModel* actor : actors) check_actor(*actor, roster ? roster->snapshot : none, missing);
        // An honest cell's id a hostile player names its own cell by: an open fault.
        for (Violation& v : missing) add({name_taken(cell) ? "honest_name_kept" : v.check, std::move(v.detail)});
    }
    for (const Player& p : players_) {
        if (!p.honest || !p.connected) continue;
        const RequestAnswer answer = runtime_->answer_request(p.id, R{R::QuestState{}});
        if (const auto* read = answer.response.get_if<protocol::ServerResponse::QuestState>()) {
            check_quests(model_, p.id, read->records, found_);
        }
    }
    check_progress(reader->id);
    // Checks listed as skipped are dropped here too.
    std::erase_if(found_, [&](const Violation& v) {
        return options_.skipped.contains(v.check) ||
               (v.check.starts_with("honest_unrefused") && options_.skipped.contains("honest_unrefused"));
    });
}

// What clients are told and honest refusals are checked as they happen;
// what the honest players read back is checked after every restart and
// every few steps (reading it all back costs more than a step), and at the
// end.
SimResult Simulation::run() {
    constexpr std::size_t read_back_every = 5;
    start_fresh();
    settle_honest();
    log("start");
    write_saves(0);
    for (std::size_t step = 0; step < options_.steps && found_.empty(); ++step) {
        settle_spoiled();
        if (chance(4)) *now_ += pick(120);
        const std::size_t roll = pick(100);
        bool read_back = step % read_back_every == read_back_every - 1 || step + 1 == options_.steps;
        if (roll < 1) {
            log("restart");
            reached("restart");
            check_save_round_trip();
            restart(false);
            read_back = true;
        } else if (roll < 2) {
            log("kill");
            reached("kill");
            restart(true);
            read_back = true;
        } else {
            // Honest players take at least half the steps beside hostile ones.
            Player& p = options_.hostile && chance(2) ? players_[pick(honest_count)] : players_[pick(stepping_)];
            if (!p.connected) {
                log(fmt::format("p{} joins", p.key));
                if (p.honest) reached("reconnect");
                connect(p);
                if (p.honest) enter_honest_cells(p);
            } else if (p.honest) {
                honest_step(p);
            } else {
                hostile_step(p);
            }
        }
        write_saves(step + 1);
        settle_co_users();
        settle_honest();
        if (std::exchange(read_back_now_, false)) read_back = true;
        if (found_.empty() && read_back) check_all();
    }
    result_.violations = std::move(found_);
    return result_;
}

SimResult run_simulation(const SimOptions& options) { return Simulation(options).run(); }

std::string describe(const SimOptions& options, const SimResult& result) {
    std::string out = fmt::format("seed {} ({} steps{}):\n", options.seed, result.steps.size(),
                                  options.hostile ? ", hostile" : ", honest only");
    for (std::size_t i = 0; i < result.steps.size(); ++i) out += fmt::format("  {:3} {}\n", i, result.steps[i]);
    for (const Violation& v : result.violations) out += fmt::format("  FAILED {}: {}\n", v.check, v.detail);
    return out;
}

}  // namespace vyr::server::soundness_sim
