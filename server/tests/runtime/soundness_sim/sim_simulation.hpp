// The simulation's state and its two halves: the server side (runtime,
// saves, restarts, what clients are told, the checks) in sim_driver.cpp and
// the players' actions in sim_actions.cpp.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>

#include "base/address_key.hpp"
#include "persistence/server_save_game.hpp"
#include "runtime/runtime.hpp"
#include "tests/runtime/soundness_sim/sim_driver.hpp"
#include "tests/runtime/soundness_sim/sim_file_layer.hpp"

namespace vyr::server::soundness_sim {

using protocol::CellId;
using protocol::SyncFormId;
using M = protocol::ReliableClientMessage;
using R = protocol::ClientRequest;

inline SyncFormId form(std::uint32_t id) { return SyncFormId{"Base.esm", id}; }
inline CellId cell_of(std::uint32_t id) { return CellId::interior(protocol::FormId{id}); }
inline SyncCellId sync_of(std::uint32_t id) { return SyncCellId::interior(form(id)); }

// What a player's game remembers of its trades and builds, for retries and
// repeats; kept with the model of what the file holds, so that a kill takes
// the game back to what the file told it.
struct GameRecall {
    // Its last container transaction and whether it committed.
    std::optional<protocol::ContainerTransaction> last_transaction;
    bool last_committed = false;
    // The few before it, oldest first, and whether each committed: a game
    // that missed one of their answers sends it again after newer ones.
    std::vector<std::pair<protocol::ContainerTransaction, bool>> earlier_transactions;
    std::map<ContainerIdentity, std::uint64_t> known_revision;
    // Its last build, the reference it was answered and the server's life
    // (restarts so far) it was answered in.
    std::optional<protocol::CreateWorldReferenceRequest> last_build;
    std::optional<ReferenceIdentity> last_built;
    std::uint32_t last_build_life = 0;
};

// One client: honest players 0..2, hostile ones after them.
struct Player {
    std::uint8_t key = 0;
    AddressBlock block{};
    bool honest = false;
    // A hostile key that only joins its network's fills (hostile_fill),
    // taking no steps of its own.
    bool filler = false;
    // Another user's key behind an honest player's address (a carrier-grade
    // NAT): it only trades when `co_users_trade` makes it, never in the
    // hostile fills, so the honest player's block shares stay its own.
    bool co_user = false;
    PlayerId id{};
    bool connected = false;
    std::map<CellId, std::uint64_t> generation;  // the authority it was told it holds
    std::uint64_t next_op = 1;
    std::uint32_t transform_sequence = 0;
    std::uint32_t quest_sequence = 0;
    std::uint16_t quest_stage = 0;
    // Honest players: the cell it stands in, the one it also simulates.
    std::uint32_t home = 0;
    std::uint32_t yard = 0;
    GameRecall recall;
    std::uint32_t next_clutter = 0;
    // Where the server has the player (sim_moves.cpp follows every accepted
    // cell command): the cell it stands in and the cells it loaded (the one
    // it stands in too). Honest players: cells just given to them, whose
    // rosters their games seed.
    std::optional<CellId> stands;
    std::optional<CellId> left;  // the cell it stood in before, since it connected
    std::set<CellId> loads;
    std::set<SyncCellId> to_seed;
    std::map<CellId, SyncCellId> named;  // the portable id it last gave each of those cells
    std::uint32_t world_tick = 0;
    std::uint32_t snapshot_sequence = 0;
    // Its game's counters of global and environment reports, and the
    // environment leases it was told it holds (by scope, their epochs).
    std::uint32_t global_sequence = 0;
    std::uint64_t environment_sequence = 0;
    std::map<protocol::EnvironmentScope, std::uint64_t> leases;
};

// A door of the player's home (k below 16).
inline ReferenceIdentity door(const Player& p, std::uint32_t k) {
    return ReferenceIdentity::static_placed(form(0x4000 + (p.key - 1u) * 16 + k), sync_of(p.home));
}

// The chest of the player's home.
inline ContainerIdentity home_chest(const Player& p) {
    return ContainerIdentity::StaticReference{
        ReferenceIdentity::static_placed(form(0x3000 + (p.key - 1u)), sync_of(p.home))};
}

// The grace of cell names the simulated server is given: a minute, so that
// absences past it come up within a run of a few hundred steps. The model
// keeps the figure itself, so a server that keeps ids for less than it is
// set to is caught.
inline constexpr std::uint64_t name_grace_secs = 60;
// The grace of a server run with its documented default file, as the model
// knows it: ten minutes. Every other long absence lasts just under it, the
// server given what that file says for the while (sim_crossings.cpp).
inline constexpr std::uint64_t default_name_grace_secs = 10 * 60;
inline constexpr std::uint32_t hub_cell = 0x200;
inline constexpr std::size_t honest_count = 3;
// The cell honest players step out into through their homes' doors, and a
// row of exterior cells whose simulators share the actors walking between
// them (nobody loads the last at first).
inline constexpr std::uint32_t porch_cell = 0x280;
inline constexpr std::uint32_t field_worldspace = 0x3C;
inline constexpr std::int16_t field_count = 4;
inline SyncCellId field(std::int16_t x) { return SyncCellId::exterior(form(field_worldspace), x, 0); }
inline CellId cell_id(const SyncCellId& s) {
    const protocol::FormId f{s.form.local_form_id};
    return s.is_interior() ? CellId::interior(f) : CellId::exterior(f, s.grid_x, s.grid_y);
}
inline SyncCellId sync_for(const CellId& c) {
    return c.is_interior() ? sync_of(c.form.value) : SyncCellId::exterior(form(c.form.value), c.grid_x, c.grid_y);
}

// Where the hostile players connect from (sim_hostile.cpp), and the keys
// that only join their networks' fills, among them a key on each of
// `rented_addresses` more addresses of one rented IPv4 /24.
inline constexpr int rented_addresses = 16;
const std::vector<std::string>& hostile_addresses();
const std::vector<std::string>& filler_addresses();
// The co-users behind honest player 1's address (sim_actions.cpp says why
// so many).
inline constexpr int co_users = 32;
// Other users of honest player 1's IPv4 /24 (sim_co_users.cpp): a few keys
// on each of two more addresses there.
inline constexpr int network_co_user_addresses = 2;
inline constexpr int network_co_users_per_address = 4;

// The tables' bounds made small, so that they fill within a run
// (sim_bounds.cpp).
TableBounds small_bounds();

class Simulation {
public:
    explicit Simulation(const SimOptions& options);
    SimResult run();

    // ---- Server side (sim_driver.cpp) ----
    void start_fresh();
    // A save, read back into a fresh runtime; `kill` reads the last save
    // the runtime asked for instead of saving now.
    void restart(bool kill);
    void connect(Player& p);
    // Ticks `commands` queued for `p`; an error of an honest player's
    // command is a refusal of `action`.
    bool send(Player& p, const char* action, RuntimeCommand command);
    bool send(Player& p, const char* action, ClientCommand::Body body);
    RequestAnswer request(Player& p, const char* action, R body);
    void observe(const Messages& messages);
    void note_save(bool asked);
    void refusal(const Player& p, const char* action, const std::string& detail);
    // Every check of what the honest players read back; `rosters` false
    // right after a restart, before the games seed the rosters.
    void check_all(bool rosters = true);
    void check_save_round_trip();
    void check_visitors_half(const SyncCellId& cell, const std::vector<protocol::WorldMutationRecord>& records);
    void add(Violation v);

    // ---- Players (sim_actions.cpp) ----
    void enter_honest_cells(Player& p);
    void seed_roster(Player& p, const SyncCellId& cell);
    void list_in_limbo(Player& p, const SyncCellId& cell);
    void honest_step(Player& p);
    void hostile_step(Player& h);
    void build(Player& p);
    void build_in(Player& p, std::uint32_t cell);
    void repeat_build(Player& p);
    void toggle_door(Player& p);
    void toggle_door_of(Player& p, const Player& owner);
    void set_existence(Player& p);
    void pick_up(Player& p);
    void trade(Player& p);
    void retry_trade(Player& p);
    void retry_trade(Player& p, const protocol::ContainerTransaction& retry, bool& committed);
    bool co_users_trade(const Player& p);
    void create_actor(Player& p);
    void walk_actor(Player& p);
    void report_quest(Player& p);
    // Globals and the environment (sim_progress.cpp).
    void set_global(Player& p);
    void report_environment(Player& p);
    void drop_leases_left(Player& p);
    void follow_environment_lease(const OutboundMessage& m,
                                  const protocol::ServerEvent::EnvironmentSimulatorAssigned& a);
    void check_progress(PlayerId reader);
    void hostile_cells(Player& h);
    void hostile_reports(Player& h);
    void hostile_containers(Player& h);
    void hostile_creations(Player& h);
    void hostile_actors(Player& h);
    // Campaigns of the hostile players (sim_hostile.cpp).
    void hostile_names(Player& h);
    void hostile_carry(Player& h);
    bool carry_from_empty_home(Player& h);
    std::uint64_t waits_ = 0;  // hostile waits on honest homes so far
    void put_down(Player& h, const ReferenceIdentity& object, const SyncCellId& cell);
    void hostile_adopt(Player& h);
    void adopt(Player& h, const ActorModel& a);
    void hostile_fill(Player& h);
    Player& fill_leader();
    std::uint64_t fills_ = 0;
    void fill_created(Player& g, bool actors);
    void fill_loaders(Player& g, const Player& victim, bool stay);
    void fill_moved(Player& g);
    void fill_own_records(Player& g);
    void fill_roster(Player& g);
    void hostile_hand_over(Player& h);
    // Co-users of honest player 1's address or /24 crowd its networks'
    // shares, and it plays on within its own (sim_co_users.cpp).
    void co_users_crowd(Player& h);
    bool address_co_users() const { return options_.seed % 2 == 1; }
    std::vector<Player*> co_users_of(const Player& victim, bool address);
    bool co_users_create_actors(const std::vector<Player*>& group, bool address);
    bool co_users_fill_cell(const std::vector<Player*>& group, const Player& victim, bool address);
    bool co_users_fill_answers(const std::vector<Player*>& group, Player& victim, bool address);
    void honest_trade_beside_co_users(Player& p);
    std::size_t network_cell_records(const Player& victim, bool address) const;
    // The check a refusal of honest player 1 falls under once its co-users
    // crowded its networks: none when the refusal names no network's share.
    std::optional<std::string> co_user_check(const Player& p, const std::string& detail) const;
    void settle_co_users();
    // What the crowded network holds, for a failure's detail.
    std::string co_users_holdings() const;
    bool co_users_excuse(const Player& p, const std::string& detail);
    // The actors the co-users were answered, with the address each made it
    // from and its maker.
    struct CoUserActor {
        protocol::ServerRefId id;
        AddressBlock block;
        PlayerId maker;
    };
    std::vector<CoUserActor> co_user_actors_;
    // Every actor the server answered created, by id (so oldest first),
    // with the address it was made from and its maker: what the model
    // counts each network, address and key as holding of the actor table.
    // `table_actors_` holds those the server still has: one a creation gave
    // up goes from it then (the only way an actor goes), and after a
    // restart it holds those the save kept.
    struct TableActor {
        AddressBlock block;
        PlayerId maker;
    };
    std::map<std::uint64_t, TableActor> created_actors_;
    std::map<std::uint64_t, TableActor> table_actors_;
    // The actors given up as the full-table rule owes them
    // (`owed_to_full_table`).
    std::set<std::uint64_t> owed_give_ups_;
    // After a creation answered `response`, with the table as the model
    // held it before: notes the actor made and those given up.
    void follow_actor_table(const Player& p, const protocol::ServerResponse& response,
                            std::map<std::uint64_t, TableActor> before);
    void resume_actor_table();
    // Whether the full-table rule owed actor `id` when the model's table
    // held `held`: the table full, the actor's network the heaviest and
    // holding more than one share, its address the heaviest of that network,
    // its maker the heaviest key of that address, and the actor that key's
    // oldest. Ties count, as the rule breaks them by age.
    static bool owed_to_full_table(const std::map<std::uint64_t, TableActor>& held, std::uint64_t id);
    // The tables the co-users have grown this run ("created_actors",
    // "cell_records", "answers").
    std::set<std::string> co_users_filled_;
    std::string last_refusal_;  // the detail of the last refusal, of any player
    void enter_own_made_up_cell(Player& h);
    void give_back(Player& o, std::uint32_t cell, bool enter);
    void report_mutation(Player& p, const char* action, protocol::WorldMutation mutation);
    protocol::ActorRosterEntry roster_entry(const ActorModel& actor) const;

    // The players that take steps: the honest ones and the hostile ones,
    // not the fillers and co-users after them.
    std::size_t stepping_ = 0;
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    bool chance(std::size_t one_in) { return pick(one_in) == 0; }
    void log(std::string text) { result_.steps.push_back(std::move(text)); }
    // Counts a path of the reach report (sim_reach.cpp lists those a run of
    // many seeds must reach).
    void reached(const std::string& path) { ++result_.reach[path]; }
    std::uint32_t life_ = 0;  // restarts so far
    Player* by_id(PlayerId id);
    std::uint64_t generation(const Player& p, std::uint32_t cell) const;
    // A random portable cell id among the honest ones, the hub and made-up ones.
    std::uint32_t some_cell();

    // ---- Saves through the stand-in disk (sim_saves.cpp) ----
    // What clients are told: the ledger's share of what `observe` sees, and
    // the server ids answered.
    struct Told {
        Messages messages;
        std::vector<std::pair<std::uint64_t, std::string>> server_ids;
        std::vector<protocol::WorldMutationRecord> records;  // read back
    };
    // What a player's game remembers of its id, trades and builds.
    struct GameMemory {
        PlayerId id;
        GameRecall recall;
    };
    // A take of the state, written now or a few steps later.
    struct Take {
        std::uint64_t version = 0;
        std::uint64_t take = 0;
        protocol::Bytes bytes;
        HonestModel model;
        std::vector<GameMemory> games;
        // The ids the take holds, each with its cell (those of cells in use
        // or in their grace), and the created actors it holds: what a start
        // from it keeps, as the model has it.
        std::vector<CellNameRecord> names;
        std::map<std::uint64_t, TableActor> actors;
        std::size_t due_step = 0;
        bool slow = false;
    };
    void tell(const Told& told);
    Take take_now();
    // The front end's writes at the end of a step: a take of every change
    // asked to be saved, written through `files_`; what it held is told once
    // the write succeeded.
    void write_saves(std::size_t step);
    void finish_write(Take take);
    // The process dies: what was not written is lost and nobody was told of
    // it; the model is what the file holds.
    void forget_unwritten();
    // The shutdown's write, which succeeds, and the read a start makes.
    void write_final_save();
    std::optional<ServerSaveGame> read_save_file();
    std::vector<GameMemory> game_memories() const;

    // ---- Which refusals of honest play are allowed (sim_refusals.cpp) ----
    // What an honest player holds of the bounded tables, counted from its
    // accepted actions: never less than the server charges it.
    struct Usage {
        std::size_t actors = 0;
        std::map<SyncCellId, std::set<std::string>> cell_records;  // record keys per cell
    };
    // The table and cell the acting command may grow, before it runs.
    void note_acting(const ClientCommand::Body& body);
    void note_acting(const R& body);
    // After it ran: what an accepted honest command added to its usage.
    void count_usage(const Player& p, const ClientCommand::Body& body);
    void count_usage(const Player& p, const R& body, const protocol::ServerResponse& response);
    // Whether the rules or the player's own full share explain the refusal.
    bool refusal_allowed(const Player& p, const std::string& detail);
    bool lost_chest_race(const Player& p, const protocol::ContainerTransaction& t,
                         protocol::ContainerTransactionStatus status) const;
    bool lost_report_race(const Player& p, const protocol::ServerEvent::WorldMutationRejected& r) const;
    // The references each hostile player reported a change or state of.
    std::set<std::pair<ReferenceIdentity, std::uint64_t>> hostile_reported_;
    // What the players of `block`'s network (an IPv4 /24, an IPv6 /48) hold
    // of the world-mutation records, summed from each player's.
    std::uint64_t network_cost(const AddressBlock& block);
    // The model's own count of the world-mutation records: every accepted
    // report and creation names its cell here, and a report whether its
    // reporter was a loader of the cell then (a loader's record costs
    // more). What the cells hold now is read back as any client reads it,
    // and each record is priced and charged to its reporter's key and
    // address here, never from the server's counts.
    std::set<SyncCellId> record_cells_;
    std::map<std::pair<std::string, std::uint64_t>, bool> loader_record_;  // (record slot, reporter) -> loader
    struct HeldRecord {
        PlayerId reporter;
        std::uint64_t cost = 0;
    };
    std::vector<HeldRecord> held_records(const SyncCellId& cell);
    // The cost each reporter holds, by player id, over every cell.
    std::map<std::uint64_t, std::uint64_t> cost_by_reporter();
    std::optional<std::map<std::uint64_t, std::uint64_t>> costs_;  // this refusal's, read once
    void note_record(const Player& p, const protocol::WorldMutation& m);
    void count_bound_reached(const std::string& detail);
    // A creation answered while the created-actor table was full: room was
    // made from the network holding the most.
    void count_room_made(const Player& p, const R& body, const protocol::ServerResponse& response,
                         std::size_t actors_before);
    std::map<std::uint8_t, Usage> usage_;  // by key
    std::string acting_table_;             // "" when the command grows no bounded table
    std::optional<SyncCellId> acting_cell_;
    std::optional<ReferenceIdentity> acting_reference_;
    // The cell the acting command names, when it names one: a refusal under
    // a taken id is excused only when the id is that cell's.
    std::optional<SyncCellId> named_cell_;
    std::set<ReferenceIdentity> carried_off_;  // what hostile players carried into their cells
    // Honest homes whose id a hostile cell took while they were empty and
    // had an object carried into, until the id names the home again.
    std::set<SyncCellId> homes_carried_into_;
    // Honest actors a hostile player listed while a hostile player held
    // their cell's id: the server may take them to stand in its cell.
    std::set<ReferenceIdentity> listed_by_name_;
    std::size_t acting_records_ = 0;  // the cell records it would add

    SimFiles files_;
    Told batch_;                                        // observed since the last `note_save`
    std::vector<std::pair<std::uint64_t, Told>> held_;  // waiting for a write of their version
    std::uint64_t version_ = 0;                         // changes asked to be saved so far
    std::uint64_t written_version_ = 0;                 // held by the file
    std::uint64_t saved_take_ = 0;                      // the take the file holds
    std::optional<Take> writing_;                       // a slow write under way
    bool failed_since_written_ = false;
    HonestModel written_model_;
    std::vector<GameMemory> written_games_;
    std::vector<CellNameRecord> written_names_;
    std::map<std::uint64_t, TableActor> written_actors_;
    // The ids and cells the latest take held, and the change it held: an id
    // that comes to name a cell in use while the take does not hold it
    // asks for a save (`cell_name_asks_save`).
    std::set<std::pair<SyncCellId, CellId>> taken_names_;
    std::uint64_t taken_version_ = 0;
    void check_new_names_saved();
    void check_names_kept(const std::vector<CellNameRecord>& saved);
    // ---- Honest moves (sim_moves.cpp) ----
    void honest_move(Player& p);
    // Who simulates what, from the authority events a client is told.
    void follow_authority(const OutboundMessage& m);
    // After each step: the rosters the honest players' games seed for the
    // cells they were given.
    void settle_honest();
    // Cells handed from one simulator to another, which keep their rosters:
    // read back before the new simulator's game seeds them.
    std::set<SyncCellId> roster_kept_;
    void forget_spoiled_actors();
    // A cell spoiled while an action runs: its actors and their chests are
    // dropped from the model between steps, as the action may hold them.
    bool spoil_pending_ = false;
    void settle_spoiled();
    // Actors a hostile simulator took by the rules (it was at the cell they
    // left): dropped from the model with their pockets after the step.
    std::vector<ReferenceIdentity> taken_actors_;
    void rejoin_after_restart();
    void forget_whereabouts(Player& p);
    bool simulates(const Player& p, const SyncCellId& cell) const;
    bool observes(const Player& p, const SyncCellId& cell) const;
    bool reaches(const Player& p, const SyncCellId& cell) const;
    bool enter(Player& p, const SyncCellId& cell);
    void load(Player& p, const SyncCellId& cell);
    // The cell change an accepted command made, as the server made it.
    void follow_cells(const RuntimeCommand& command);
    void name_cell(Player& p, const CellId& cell, const SyncCellId& name);
    void note_listed_by_name(PlayerId lister, const ReferenceIdentity& reference);
    void note_alias_simulators(const CellId& cell);
    bool told_of_honest_change(PlayerId target, const protocol::WorldMutation& m) const;
    void apply_accepted_report(const Player& p, const protocol::WorldMutation& m);
    std::vector<SyncCellId> honest_cells() const;
    // Whether a refusal of an honest report may come from a hostile player
    // naming a cell of its own by an honest cell's portable id.
    bool name_taken_refusal(const std::string& detail) const;
    bool name_taken(const SyncCellId& honest_cell) const;
    void move_actor(Player& h, const SyncCellId& cell, const ReferenceIdentity& actor);
    // The server's rule for which cell a portable id names (sim_names.cpp):
    // followed for every accepted entry and load, every cell going out of
    // use, and the hand-over of waiting names each tick. Nothing of it is
    // saved.
    struct NameState {
        std::optional<CellId> holder;
        std::vector<std::pair<PlayerId, CellId>> waits;  // oldest first
        std::uint64_t given_at = 0;                      // when it came to name `holder`
    };
    std::uint64_t names_given_ = 0;
    struct EndedUse {
        std::uint64_t at = 0;
        PlayerId last_user{};
    };
    std::set<CellId> cells_in_use() const;
    bool name_held(const CellId& cell) const;
    // The ids a restart put back, each with its cell, in its grace from now.
    void restore_names(const std::vector<CellNameRecord>& kept);
    // The ids a save taken now holds, by the model's rule.
    std::vector<CellNameRecord> names_to_keep() const;
    void learn_name(const Player& p, const CellId& cell, const SyncCellId& name);
    void give_name(const SyncCellId& name, const CellId& cell);
    void move_name(const SyncCellId& name, const CellId& cell);
    void follow_names(const std::set<CellId>& in_use_before, PlayerId actor);
    void follow_simulator_names();
    // Present players naming the cell by the id.
    std::size_t claimants(const SyncCellId& name, const CellId& cell) const;
    void forget_names();
    std::map<SyncCellId, NameState> names_;
    // The id each cell's simulator named it by, kept while the id names it,
    // and that simulator: whose report naming another cell by the id while
    // nobody uses the cell moves the id at once.
    std::map<CellId, std::pair<SyncCellId, PlayerId>> simulator_names_;
    std::map<CellId, EndedUse> ended_use_;
    // The cells in use before the command being followed: one it takes out
    // of use starts its grace in the same tick, before the names it gives
    // are learnt.
    std::set<CellId> in_use_before_;
    void step_out_and_back(Player& p);
    void change_cells(Player& p);
    void leave_and_disconnect(Player& p);
    void neighbour_cells(Player& p);
    void carry_object(Player& p);
    // Reach and carries across cells (sim_reach_moves.cpp), run once the
    // server's mends have landed (`reach_mends_landed`).
    ObjectModel* loose_object_in(const SyncCellId& cell);
    void check_object_recorded(const ObjectModel& o, const char* check);
    void regrab_by_simulator(ObjectModel& o);
    void carry_through_doors(Player& p);
    void loader_grab_and_move(Player& h);
    void change_load_order(Player& p);
    void enter_then_killed(Player& p);
    // The cell each cell's last simulator, by local cell.
    std::map<CellId, PlayerId> last_simulator_;
    // Across borders, cells and absences (sim_crossings.cpp).
    void border_grab(Player& p);
    void roll_over_border(Player& c);
    std::set<std::int16_t> rolled_;  // the fields whose rolling object rolled out
    void carry_across_restart(Player& p);
    void walk_into_unloaded_neighbour(Player& p);
    void away_while_waited(Player& o);
    bool hostile_loaded_first(const SyncCellId& cell) const;
    // The grace the model counts (`name_grace_`) and the one the server is
    // given, set together.
    void use_name_grace(std::uint64_t model_secs, std::uint64_t server_secs);
    std::uint64_t name_grace_ = name_grace_secs;
    std::uint64_t long_absences_ = 0;
    std::uint64_t loader_moves_ = 0;  // loader_grab_and_move's turns
    void list_then_release(Player& q);
    bool read_back_now_ = false;  // a restart inside a step: read back after it
    // A hostile key that enters a made-up cell under an honest home's id
    // first after the next restart: (key, home).
    std::optional<std::pair<std::uint8_t, std::uint32_t>> waits_first_;
    // The fields whose loose object a grab over a border took into the
    // grabber's cell: it no longer lies in its field.
    std::set<std::int16_t> border_grabbed_;
    // Every other honest game with the cell the model has the object in
    // loaded was told of the transform that put it down there.
    void check_object_lies(const Player& sender, const ObjectModel& o);
    Messages last_outbound_;  // what the last tick sent
    void stall(Player& p);
    void tick_world(Player& p);
    bool is_honest(PlayerId id) const;
    Player* honest_simulator_of(const SyncCellId& cell);
    std::set<std::pair<std::uint64_t, bool>> counted_authority_;  // (generation, released)

    SimOptions options_;
    std::mt19937_64 rng_;
    std::shared_ptr<std::uint64_t> now_ = std::make_shared<std::uint64_t>(1'000'000);
    std::optional<SessionRuntime> runtime_;
    HonestModel model_;
    std::vector<Player> players_;
    SimResult result_;
    std::vector<Violation> found_;  // this step's violations
    PlayerId acting_{};             // whose command is being ticked
    const char* acting_action_ = "";
    bool acting_rejected_ = false;
};

}  // namespace vyr::server::soundness_sim
