// The plain model the soundness simulation checks the server against: what
// the honest players built, toggled and keep in their containers, and what
// every client was told (record sequences, server ids, container revisions),
// kept across restarts.
//
// The model knows nothing of the session's stores: it is fed the answers and
// events the clients receive, and each check compares it with what an honest
// client reads back through a request.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/container_values.hpp"
#include "protocol/environment_values.hpp"
#include "protocol/identifiers.hpp"
#include "protocol/server_events.hpp"
#include "protocol/world_values.hpp"

namespace vyr::server::soundness_sim {

using protocol::ContainerIdentity;
using protocol::PlayerId;
using protocol::ReferenceIdentity;
using protocol::SyncCellId;

// A world object an honest player created, and whether it last disabled it.
struct ObjectModel {
    ReferenceIdentity reference;
    PlayerId owner;
    std::uint32_t count = 0;
    protocol::Vec3 position;
    bool disabled = false;
    PlayerId disabled_by{};  // the first remover keeps a reference out of the world
    // The cell a player carried or threw it into, while not the one its
    // identity names (the server forgets it at a restart and a removal).
    std::optional<SyncCellId> moved_to;
    PlayerId moved_by{};  // who reported it into `moved_to` (charged for it)

    const SyncCellId& current() const { return moved_to ? *moved_to : reference.cell; }
};

// A placed door in an honest player's cell, and the state it last set.
struct DoorModel {
    ReferenceIdentity reference;
    PlayerId owner;
    std::optional<bool> open;
    PlayerId set_by{};  // who set it last
};

// A chest in an honest player's cell: its contents by item form, as every
// committed transaction (honest or not) left them.
struct ChestModel {
    ContainerIdentity container;
    SyncCellId cell;
    std::map<std::uint32_t, std::uint32_t> contents;
    std::uint64_t revision = 0;
    // Who made each commit, by the revision it left.
    std::map<std::uint64_t, PlayerId> committed_by;

    // Whether a player other than `player` committed past `revision`.
    bool moved_on_by_other(std::uint64_t revision, PlayerId player) const;
};

// An actor an honest simulator had the server create, and the cell it last
// listed it in. An actor in limbo walked into `cell` while no game had it
// loaded: the roster it left let it go alive, and whoever loads `cell`
// lists it.
struct ActorModel {
    ReferenceIdentity reference;
    PlayerId owner;
    SyncCellId cell;
    std::optional<SyncCellId> limbo_from;  // in limbo: the cell it walked out of
};

// A failed check: its name (see `check_names`) and what was found.
struct Violation {
    std::string check;
    std::string detail;
};

// What clients were told, kept whatever happens to the server.
class ToldLedger {
public:
    // Each returns the violation when the told value contradicts an earlier
    // one: a record sequence naming another record, a server id another
    // creation, a quest sequence another report, a container revision going
    // back for one recipient.
    std::optional<Violation> record(const protocol::WorldMutationRecord& record);
    std::optional<Violation> server_id(std::uint64_t id, const std::string& creation);
    std::optional<Violation> quest(const protocol::QuestRecord& record);
    std::optional<Violation> container_event(PlayerId recipient, const protocol::ContainerSnapshot& snapshot);

private:
    std::map<std::uint64_t, protocol::WorldMutationRecord> records_;
    std::map<std::uint64_t, std::string> server_ids_;
    std::map<std::uint64_t, protocol::QuestRecord> quests_;
    std::map<std::pair<std::uint64_t, ContainerIdentity>, std::uint64_t> revisions_;
};

struct HonestModel {
    std::vector<ObjectModel> objects;
    std::vector<DoorModel> doors;
    std::vector<ChestModel> chests;
    std::vector<ActorModel> actors;
    // Every player the rules made simulator of each honest cell, as told
    // by `CellAuthorityAssigned`: only they may write its simulator-only
    // records. A cell a hostile player was given is spoiled: its simulator
    // may kill its actors, which the model then drops.
    std::map<SyncCellId, std::set<PlayerId>> simulated_by;
    std::set<SyncCellId> spoiled;
    // Players that named a cell of their own by an honest cell's portable
    // id (an open fault when their records show there).
    std::map<SyncCellId, std::set<PlayerId>> aliased_by;
    ToldLedger told;
    std::set<PlayerId> hostile;  // the hostile players' ids

    // The operations (player, operation id) answered `Committed` so far.
    std::set<std::pair<std::uint64_t, std::uint64_t>> committed_operations;
    // The stage each honest player last had accepted, by (player, quest).
    std::map<std::pair<std::uint64_t, std::uint32_t>, std::uint16_t> quests;
    // Every global an accepted report set, with its reporter, and each
    // environment scope's last accepted snapshot: what the server holds
    // and a save keeps.
    std::map<protocol::SyncFormId, std::pair<protocol::GlobalVariableValue, PlayerId>> globals;
    std::map<protocol::EnvironmentScope, protocol::EnvironmentSnapshot> environments;

    ChestModel* chest(const ContainerIdentity& container);
    // A change of an honest door or object an honest player was told of
    // (another player's, which its game then shows).
    void apply_told(const protocol::WorldMutation& mutation, PlayerId reporter);
    // A transaction answered `Committed`: the first answer of its operation
    // applies it to the modelled chest (others are not modelled), one
    // revision on; a repeat of a committed operation changes nothing. The
    // violation when the chest did not hold what it took.
    std::optional<Violation> apply_committed(PlayerId player, const protocol::ContainerTransaction& t);
};

// An accepted removal or enabling of the object by `reporter`.
void apply_existence(ObjectModel& o, const protocol::WorldMutation& m, PlayerId reporter);

// Contents by item form of a snapshot's entries (mods are never used here).
std::map<std::uint32_t, std::uint32_t> contents_of(const protocol::ContainerSnapshot& snapshot);

// The checks of one honest cell's answer against the model.
void check_cell_answer(const HonestModel& model, const SyncCellId& cell,
                       const std::vector<protocol::WorldMutationRecord>& records, std::vector<Violation>& out);
// The check of one honest chest against what the server reads back.
void check_chest(const ChestModel& chest, const protocol::ContainerSnapshot& read, std::vector<Violation>& out);
// The quests an honest player reads back against the stages it had accepted.
void check_quests(const HonestModel& model, PlayerId player, const std::vector<protocol::QuestRecord>& read,
                  std::vector<Violation>& out);
// Whether the roster of an honest actor's cell lists it alive.
void check_actor(const ActorModel& actor, const protocol::ActorRosterSnapshot& roster, std::vector<Violation>& out);

}  // namespace vyr::server::soundness_sim
