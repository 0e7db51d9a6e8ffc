// What lies in the shared world's containers: per container its item stacks
// and a revision, the answers given to players' transactions, and the
// containers whose first seeding is reserved for the cell authority.
//
// A transaction names the revision it was based on, so two players working
// on one container cannot overwrite each other; a player may still send a
// run of transactions against the revision it last saw, as long as nobody
// else wrote in between. Every answer is remembered under the player and the
// client-chosen operation id, so a retried transaction gets its first answer
// again (its status with the current contents, once the bounds let go of
// its snapshot) and is applied once.
//
// A plain value owned by `Session`; it sends nothing and logs only when a
// restored record is dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "protocol/container_values.hpp"
#include "protocol/identifiers.hpp"
#include "protocol/world_values.hpp"
#include "session/core/container_payer_record.hpp"
#include "session/core/operation_answer_table.hpp"
#include "session/core/player_retention.hpp"
#include "session/core/share_ledger.hpp"
#include "session/core/shared_records.hpp"

namespace vyr::server {

// One applied container transaction, kept so that a repeated operation id
// gets its first answer again after a restart. The operation id is inside
// the result.
struct ContainerOperationRecord {
    protocol::PlayerId player_id;  // never 0
    protocol::ContainerTransactionResult result;
    friend bool operator==(const ContainerOperationRecord&, const ContainerOperationRecord&) = default;
};

// The store's records as the save file takes them, encoded: each container
// snapshot and each remembered answer is encoded once when it changes and
// shared with every save taken until its next change (shared_records.hpp).
// A load followed by a save writes the records it read, in the same order.
struct ContainerSaveRecords {
    SharedRecordChunks containers;            // `encode_container_snapshot` bodies
    SharedRecordChunks container_operations;  // the player id, then `encode_container_transaction_result`
    // `encode_container_payer_record` bodies, one per container that anyone
    // pays for (or any of its stacks).
    SharedRecordChunks container_payers;
    // `encode_operation_answer_record` bodies: committed operations kept
    // as the revision their commit made.
    SharedRecordChunks committed_operations;
};

// The bounds on what players can make the store keep. Each table a client
// grows has a server-wide bound and a per-player share, so one player cannot
// use a bound up and lock the others out.
//
// Known containers. The host game's world holds on the order of 100,000
// containers and actors whose inventories could be shared (tens of thousands
// of cells, a few each outside, dozens in an interior); a long campaign
// touches a fraction of them, so 262,144 is never met by honest play. A
// container costs about 1 KiB in memory with a few stacks (its identity
// in the hash map, its state, its encoded save records and slots); the cost
// budget below bounds the memory of larger ones.
//
// Container cost. What `container_cost` counts for a container: its encoded
// snapshot (kept once, for the saves) plus 544 bytes for the container
// (its state and its payer record) and 196 per stack (the decoded stack,
// its comparison key and who pays for it), and 128 bytes for each player's
// share entry while it holds something. The store as a whole may cost
// 512 MiB: 262,144 containers of 2 KiB each; one of two stacks costs about
// 2.4 KiB with its groupings (2,016 + 2 x 196 + ~70 encoded), so about
// 215,000 of those meet the cost bound first. One griefer filling it would
// need ~500 new stacks a second for a quarter of an hour, against the
// shares and rates below.
//
// A player's share: 32,768 containers brought into being (seeded or created
// by a first put) that still exist, an eighth of the table; 64 MiB of the
// cost, an eighth too (32,768 containers at 2 KiB each, ~27,000 of two
// stacks), counted for
// what it brought into being and for every stack it added to anyone's
// container, and given back when that container or stack goes; and a rate
// of 600 new containers a minute, refilled at 10 a second, with a burst of
// 600 (a game entering a settlement may seed a few hundred containers at
// once). At that rate one identity fills its share in under an hour.
//
// An address block's share, and each network's it sits in: four players'
// shares of each (131,072 containers, 256 MiB of cost with its players'
// share entries, 2,400 new containers a minute), half the table and half
// its cost, so however many keys one address uses a player elsewhere can
// still bring containers into being. What a container or stack is charged
// to, player and block, is recorded with it when it comes into being.
//
// Containers never go by themselves, so a full store or a full network
// share makes room as the share ledger chooses (share_ledger.hpp; the
// policies are `count_policy` and `cost_policy` in
// container_share_store.cpp), the container given up forgotten as a new
// corpse's is: its contents go, the answers naming it keep their operations
// without its snapshot. The floor a network or creator keeps is one
// player's share of the bound that is full (32,768 containers, or 64 MiB).
// By cost a creator weighs what it is charged for its containers at their
// block (the container and the stacks it added itself), never the stacks
// others added to them: those count against the adders' networks but are
// never given up, so a network whose cost share is full of them still
// refuses. A new stack takes room only within its network's cost share,
// never the container it goes into, and none in a full store.
//
// Each container is counted twice, by count and by cost (two ledger
// entries, at most about 730 bytes each with each container in a network
// of its own); both are counted in its overhead.
//
// Restored containers and stacks are charged to the player and block the
// save says they were charged to (container_payer_record.hpp), exactly as
// when they came into being, so a restart gives no player or address a
// fresh share. A save written before payers were saved names none: its
// containers count against nobody, only against the server-wide bounds.
// Restored holdings past a share are kept; the share then refuses more.
//
// Remembered answers. A retry comes within seconds, so each player keeps
// its latest 1,000 answers and at most 4 MiB of them, an address block at
// most 16 MiB (four players' shares), and the server at most 64 MiB over
// all players. What an answer costs is `answer_cost`: its encoded save
// record (the player id, operation id and status, 17 bytes, and the
// snapshot of the container it answered, up to ~1 MiB) plus 512 bytes for
// the tables that find it (by operation, by age for the player, its block
// and the server, by container) and the container identity and the block
// it names. 1,000 answers of small containers (~100 bytes) cost ~600 KB;
// 4 MiB holds 4 answers of a full 1 MiB container.
//
// A cost bound never forgets an operation: it lets go of the oldest
// answer's snapshot and keeps its status, container and revision (a record
// of ~50 bytes plus an identity, ~600 bytes with the tables), and a repeat
// of that operation is answered with its status and the container's
// current snapshot. A player's 1,000 operations without snapshots cost at
// most 1,000 x ~1.6 KB (an identity of two 255-byte plug-in names) =
// 1.6 MB, so its own 4 MiB always holds them. The block bound holds for
// every network the block sits in (block_networks.hpp). Past it, the player
// holding the most in that network gives up its oldest there (snapshots
// first), while it holds more than an eighth of the bound (2 MiB; between
// players holding as many, the highest id first); past the server's, the
// network holding the most (an IPv4 /24, an IPv6 /48) does so, while it
// holds more than a sixteenth of the server's bound. When nobody may be
// made to give, the player answering gives up its own, then its new
// answer's snapshot, then that answer (its commit still kept as a number):
// so keys sharing an honest player's address or network, each holding more
// than it, never push its answers out, and nor do other networks.
// What forgets an answer is the player's own 1,000 newer ones, or the
// player holding the most (past the floor) of a full network or table.
// A committed operation is still not forgotten then: the revision its
// commit made is kept as a number (`committed_operations`), and a repeat is
// answered `Committed` with the container's current snapshot. Those
// numbers are 131,072 at about 250 bytes (operation_answer_table.hpp), so
// 31 MiB, and 75 MiB if every one were a player of its own in a network of
// its own; a full table of them makes room from the network holding the
// most (an IPv4 /24, an IPv6 /48) and in it from the player holding the
// most. Only when a number goes too, or for an answer of another status,
// is a repeat new; since it names a revision before its own commit, the
// player's run of writes on that container is cut to start after the
// commit (see `forget_answer`), so it is never applied twice.
struct ContainerBounds {
    std::size_t known_containers = 262'144;
    std::size_t container_cost = 512ull << 20;
    std::size_t containers_per_player = 32'768;
    std::size_t container_cost_per_player = 64ull << 20;
    std::uint32_t new_containers_per_minute = 600;  // also the burst
    std::size_t answers_per_player = 1'000;
    std::size_t answer_cost_per_player = 4ull << 20;
    std::size_t answer_cost = 64ull << 20;
    // Committed operations whose answers were forgotten, by their
    // revisions (see `ContainerBounds` above and operation_answer_table.hpp).
    std::size_t committed_operations = 131'072;
};

// Which bound refused a new container or a new stack.
enum class ContainerBound : std::uint8_t {
    KnownContainers,   // the server knows `known_containers` containers
    ContainerCost,     // the store's cost would pass `container_cost`
    PlayerContainers,  // the player brought `containers_per_player` into being
    PlayerRate,        // the player brought too many into being this minute
    PlayerCost,        // the player's containers and stacks would pass `container_cost_per_player`
    BlockContainers,   // the player's address block brought four players' shares into being
    BlockRate,         // the block brought too many into being this minute
    BlockCost,         // the block's containers and stacks would pass four players' cost shares
};
std::string_view to_string(ContainerBound bound);

// True when the identity names the local player's own reference (the master
// file's placed player, 0x14, or anything whose base is the player record,
// 0x7): a player's inventory is never kept on the server.
bool container_names_player_reference(const protocol::ContainerIdentity& container);

// A stack in comparable form: its item and its mods in key order. Built once
// per stored stack and once per transaction, so finding a stack compares
// sorted lists instead of sorting both on every comparison.
struct ContainerStackKey {
    protocol::SyncFormId item;
    std::vector<protocol::ObjectMod> sorted_mods;
    static ContainerStackKey of(const protocol::ContainerStackIdentity& stack);
    friend bool operator==(const ContainerStackKey&, const ContainerStackKey&) = default;
};

// The contents of one container.
struct ContainerState {
    std::vector<protocol::ContainerEntry> entries;  // seeded or first-put order; no count is 0
    std::vector<ContainerStackKey> keys;            // keys[i] is the key of entries[i]
    std::vector<ContainerPayer> adders;             // who added entries[i] and is charged for it
    std::uint64_t revision = 0;
    std::optional<protocol::PlayerId> last_writer;  // of the latest committed transaction
    // The revision just before `last_writer`'s first transaction of its
    // current unbroken run; never greater than `revision`.
    std::uint64_t last_writer_since = 0;
    std::size_t encoded_bytes = 0;  // the snapshot's size as a save record
    std::size_t cost = 0;           // what the store counts against its cost bound
    std::size_t slot = 0;           // of its save record
    // Of its payer record; none while nobody pays for it or its stacks.
    std::optional<std::size_t> payer_slot;
    // Who brought it into being and is charged for the container itself.
    ContainerPayer creator;
    // When it came into being among all containers (or was charged to its
    // creator), for the room-making above; 0 while not counted.
    std::uint64_t order = 0;
    // What the share ledgers counted it for: its cost, and what its creator
    // is charged for it at its block (`creator_charge`).
    std::size_t counted_cost = 0;
    std::size_t counted_charge = 0;

    protocol::ContainerSnapshot snapshot(const protocol::ContainerIdentity& container) const;
};

// A seeding's answer from the store; `refused_by` is set when a bound kept
// the container from coming into being (the answer then shows the current,
// empty, snapshot with `NotCellAuthority`: a seeding this player may not
// make).
struct ContainerSeedOutcome {
    protocol::ContainerSeedResult result;
    std::optional<ContainerBound> refused_by;
};
// A transaction's answer; `refused_by` is set when a bound refused the
// container or stack the transaction would have added (status
// `CountOverflow`: the store can take no more).
struct ContainerTransactionOutcome {
    protocol::ContainerTransactionResult result;
    std::optional<ContainerBound> refused_by;
    // A repeated operation id, answered from memory: nothing was applied.
    bool replayed = false;
    // A repeat answered with its first answer's own snapshot: the save take
    // that holds that answer (Session::save_takes; 0 for one restored from
    // the save). None for a new answer, and for a repeat told with the
    // container's current contents, which may hold changes of others.
    std::optional<std::uint64_t> saved_in_take{};
};

class ContainerStateStore {
public:
    // Remembered answers and creator shares outlive the connection, so a
    // reconnecting player replays its operations and keeps its share. A
    // player's or block's share entry exists only while it holds something.
    static constexpr PlayerRetention player_retention = PlayerRetention::KeepsAfterDisconnect;

    explicit ContainerStateStore(ContainerBounds bounds = {})
        : bounds_(bounds),
          containers_(count_policy(bounds)),
          costs_(cost_policy(bounds)),
          block_answer_limit_(bounds.answer_cost_per_player * players_per_address_block),
          committed_(bounds.committed_operations) {}

    // A store rebuilt from a save: each snapshot in list order (a later one
    // of the same container replaces an earlier one; one that names the
    // player reference is dropped with a warning), then each operation
    // record (a later one of the same player and operation id replaces an
    // earlier one). No hold survives a restart. Every restored container is
    // kept, even past the bounds, which then refuse new ones; restored
    // answers past the answer bounds go oldest first.
    //
    // Each payer record charges its container and stacks to the players and
    // blocks it names, as live ones are charged (no rate is taken): the
    // i-th payer pays for the i-th stack of the container as restored. A
    // record naming a container the store does not hold is ignored; stacks
    // without a payer, and containers without a record, count against
    // nobody. A later record of the same container replaces an earlier one.
    // `block_of` gives the block a restored answer's player is charged to
    // (none: no block).
    static ContainerStateStore from_durable_state(std::vector<protocol::ContainerSnapshot> snapshots,
                                                  std::vector<ContainerOperationRecord> operations,
                                                  ContainerBounds bounds = {},
                                                  const std::vector<ContainerPayerRecord>& payers = {},
                                                  const std::function<AddressBlock(protocol::PlayerId)>& block_of = {});

    // Takes the remembered answers' budgets of `bounds` (a test makes them
    // small so that answers are given up within a run); the other bounds
    // size the shares the store was built with and stay. Answers held past
    // the new budgets go as the next answers come.
    void set_answer_bounds(const ContainerBounds& bounds) {
        bounds_.answers_per_player = bounds.answers_per_player;
        bounds_.answer_cost_per_player = bounds.answer_cost_per_player;
        bounds_.answer_cost = bounds.answer_cost;
        block_answer_limit_ = bounds.answer_cost_per_player * players_per_address_block;
    }

    // The container's current contents; no entries and revision 0 when the
    // store holds none.
    protocol::ContainerSnapshot snapshot_for(const protocol::ContainerIdentity& container) const;
    bool holds(const protocol::ContainerIdentity& container) const { return states_.contains(container); }
    std::size_t container_count() const { return states_.size(); }
    // What the store counts against `ContainerBounds::container_cost`, and
    // what of it is charged to `player`'s share and to `block`'s.
    std::size_t container_cost() const { return containers_.total(TableCost); }
    std::size_t container_cost_for(protocol::PlayerId player) const { return costs_.held_by(player.value, Charged); }
    std::size_t container_cost_for(const AddressBlock& block) const { return costs_.held(block, Charged); }
    std::size_t containers_brought_by(const AddressBlock& block) const { return containers_.held(block); }
    // Players holding a share of the containers (something brought in that
    // is still there).
    std::size_t creator_share_count() const { return creators_.size(); }

    // Installs a restored snapshot as the container's state, with its saved
    // revision and without its empty stacks.
    void seed_snapshot(protocol::ContainerSnapshot snapshot);
    // The first contents of a container, at revision 1 whatever the offered
    // revision; `AlreadyExists` with the current contents when it has some.
    // Ends any seed hold of the container either way. A new container counts
    // against `player`'s share and that of `block`, the address block it
    // came from (unknown: never limited); `now_secs` (Session clock) runs
    // their rates.
    ContainerSeedOutcome seed_snapshot_if_absent(protocol::ContainerSnapshot snapshot, protocol::PlayerId player,
                                                 std::uint64_t now_secs, const AddressBlock& block = {});

    // Applies one transaction, unremembered. A container whose revision
    // reached 2^64-1 takes no more changes (`CountOverflow`): a revision
    // never wraps, since 0 means no contents and a wrapped one would let
    // stale transactions through.
    ContainerTransactionOutcome apply_transaction(protocol::PlayerId player,
                                                  const protocol::ContainerTransaction& transaction,
                                                  std::uint64_t now_secs, const AddressBlock& block = {});
    // The remembered answer of the player's operation id (with the
    // container's current snapshot when the remembered one was let go), or
    // the answer of applying the transaction, then remembered whatever its
    // status, as going into save take `take`.
    ContainerTransactionOutcome apply_transaction_for_player(protocol::PlayerId player,
                                                             const protocol::ContainerTransaction& transaction,
                                                             std::uint64_t now_secs, const AddressBlock& block = {},
                                                             std::uint64_t take = 0);
    // Whether a repeat of the player's operation id is answered from memory
    // (its answer, or the fact that it committed).
    bool remembers(protocol::PlayerId player, std::uint64_t operation_id) const;
    std::size_t answers_kept_for(protocol::PlayerId player) const;
    // What the player's answers, and everyone's, count against the bounds.
    std::size_t answer_cost_for(protocol::PlayerId player) const;
    std::size_t answer_cost_for(const AddressBlock& block) const;
    std::size_t answer_cost() const { return answer_cost_; }
    // The committed operations kept as numbers once their answers went.
    const OperationAnswerTable& committed_operations() const { return committed_; }
    // Restored committed operations, in list order (`block_of` as for
    // `from_durable_state`).
    void restore_committed_operations(const std::vector<OperationAnswerRecord>& records,
                                      const std::function<AddressBlock(protocol::PlayerId)>& block_of = {});

    // A new corpse's container: its contents, the answers that name it and
    // its hold go. True when contents were removed.
    bool reset_for_new_corpse(const protocol::ContainerIdentity& container);

    // Reserves the first seeding for the cell authority until `until_secs`
    // (an existing hold keeps the later time). False, and nothing held, when
    // the container already has contents.
    bool hold_seed_for_cell_authority(const protocol::ContainerIdentity& container, std::uint64_t until_secs);
    bool seed_is_held_for_cell_authority(const protocol::ContainerIdentity& container, std::uint64_t now_secs) const;
    // Drops every hold that ended at or before `now_secs`.
    void expire_seed_holds(std::uint64_t now_secs);
    std::size_t held_seed_count() const { return held_seeds_.size(); }
    // How many containers were forgotten to make room, in this process.
    std::uint64_t containers_given_up() const { return containers_given_up_; }

    // Moves whenever a record the save file holds changes.
    std::uint64_t durable_changes() const {
        return container_records_.changes() + operation_records_.changes() + payer_records_.changes() +
               committed_.changes();
    }

    // The encoded records for a save: one pointer per 1,024 records.
    ContainerSaveRecords save_records() const;
    // The same records decoded, in the same order.
    std::vector<protocol::ContainerSnapshot> saved_containers() const;
    std::vector<ContainerOperationRecord> saved_operations() const;
    std::vector<ContainerPayerRecord> saved_payers() const;

private:
    struct RememberedAnswer {
        SharedRecord record;  // the encoded operation record
        protocol::ContainerIdentity container;
        AddressBlock block;  // charged for it
        protocol::ContainerTransactionStatus status{};
        // Whether the record still holds the answered snapshot. Without it
        // (let go under a cost bound, or an answer of no entries, which a
        // restored record cannot tell apart) a repeat is answered with the
        // container's current snapshot.
        bool full = false;
        std::uint64_t revision = 0;  // of the answered snapshot
        std::uint64_t order = 0;     // unique over all players; higher is newer
        std::uint64_t take = 0;      // the save take that holds it (0: restored)
        std::size_t slot = 0;
        std::size_t cost = 0;
    };
    struct PlayerAnswers {
        std::unordered_map<std::uint64_t, RememberedAnswer> by_operation;
        std::map<std::uint64_t, std::uint64_t> operation_by_order;  // oldest first
        std::set<std::uint64_t> full;                               // the orders of its full answers
        std::size_t cost = 0;
    };
    // What the answers of one network (an address block, or a network it
    // sits in, block_networks.hpp) cost, in all and by player; the answers of
    // no known block count as one network of their own, at the widest level
    // only, which no network bound limits.
    struct NetAnswers {
        std::size_t cost = 0;
        std::unordered_map<std::uint64_t, std::size_t> by_player;  // player id to cost
        std::set<std::pair<std::size_t, std::uint64_t>> ranked;    // cost, player id: the heaviest last
    };
    using NetRank = std::tuple<std::size_t, std::uint8_t, std::uint64_t>;  // cost, then the network
    struct AnswerKey {
        protocol::PlayerId player;
        std::uint64_t operation_id = 0;
    };
    // An allowance of new containers, in sixtieths of a container so that a
    // second's refill of `per_minute` a minute is exact.
    struct RateCredit {
        std::uint64_t credit = 0;
        std::uint64_t credited_at = 0;
        // The allowance at `now_secs`, refilled up to a burst of `per_minute`.
        RateCredit at(std::uint64_t now_secs, std::uint64_t per_minute) const;
    };
    // A player's allowance of new containers, and the block its share
    // entry's own cost is charged to. Exists while it is charged something.
    struct CreatorShare {
        RateCredit rate;
        AddressBlock block;
    };

    void remember(protocol::PlayerId player, const AddressBlock& block,
                  const protocol::ContainerTransactionResult& result, std::uint64_t take = 0);
    // Forgets the answer; a committed one is kept as its revision in
    // `committed_` unless `replaced` (a new answer to the same operation).
    void forget_answer(protocol::PlayerId player, std::uint64_t operation_id, bool replaced = false);
    // Keeps the answer's status, container and revision, without its
    // entries; false when it had none.
    bool let_go_of_snapshot(const AnswerKey& key);
    // Brings the answers back within the network and server bounds after
    // the answer `key` (of `order`, from `block`) was remembered.
    void make_answer_room(protocol::PlayerId player, const AddressBlock& block, const AnswerKey& key,
                          std::uint64_t order);
    // Within `net` at `level`: the player holding the most there, while it
    // holds more than `floor`, lets go of its oldest snapshot there but
    // `keep`'s, or else forgets its oldest answer there but `keep` (the
    // next heaviest when it holds only `keep`). False when none gave.
    bool give_up_in(std::size_t level, const AddressBlock& net, std::uint64_t keep, std::size_t floor);
    // The same within one player's answers of `net` at `level`.
    bool give_up_of(protocol::PlayerId player, std::size_t level, const AddressBlock& net, std::uint64_t keep);
    // Moves what the player's answers from `block` cost, at each network
    // `block` sits in, by `added` less `removed`.
    void recount_nets(protocol::PlayerId player, const AddressBlock& block, std::size_t added, std::size_t removed);
    std::size_t net_answer_cost(std::size_t level, const AddressBlock& net) const;
    // The share ledgers (share_ledger.hpp). `containers_` counts every
    // container, one each and by its cost, against the store's bounds; those
    // of a creator are its share and its block's, and room is chosen by
    // their count. `costs_` weighs each creator's container by what the
    // creator is charged for it at its block (room is chosen by that), and
    // counts beside them every charge to a payer and each share entry.
    using ContainerKey = const protocol::ContainerIdentity*;
    enum CountDimension : std::size_t { Containers, TableCost };
    enum CostDimension : std::size_t { Weight, Charged };
    using CountLedger = ShareLedger<ContainerKey, 2>;
    using CostLedger = ShareLedger<ContainerKey, 2>;
    static CountLedger::Policy count_policy(const ContainerBounds& bounds);
    static CostLedger::Policy cost_policy(const ContainerBounds& bounds);

    // The containers to give up, in order, for a new container (or, with
    // `into`, a new stack going into that container, which is never given
    // up) charging `cost` to the payer; or the bound that refuses it.
    std::expected<std::vector<ContainerKey>, ContainerBound> room_for(
        const ContainerPayer& payer, std::size_t cost, std::uint64_t now_secs,
        const protocol::ContainerIdentity* into = nullptr);
    // room_for, then gives up what it names; the bound that refused, if any.
    std::optional<ContainerBound> make_room(const ContainerPayer& payer, std::size_t cost, std::uint64_t now_secs,
                                            const protocol::ContainerIdentity* into = nullptr);
    std::optional<ContainerBound> refuse_rate(const ContainerPayer& payer, std::uint64_t now_secs) const;
    // Opens the payer's share entry when it holds nothing yet, and takes a
    // new container from both rates when `container`. A restored holding
    // (no `now_secs`) takes nothing from the rates. `refund` closes the
    // entry once the payer holds nothing.
    void charge(const ContainerPayer& payer, bool container, std::optional<std::uint64_t> now_secs);
    void refund(const ContainerPayer& payer);
    // Counts or uncounts, in `costs_`, what the container's stacks cost the
    // players other than its creator who added them; `count_costs` the
    // container's own entry there too.
    void count_charges(const ContainerState& state, bool adding);
    void count_costs(const protocol::ContainerIdentity& container, const ContainerState& state, bool adding);
    // Charges a restored container to the record's payers.
    void restore_payers(const ContainerPayerRecord& record);
    // Forgets a container to make room (as a new corpse's).
    bool give_up_container(const protocol::ContainerIdentity& container);
    // Records who brought the new container into being; `state` is the
    // container's.
    void set_creator(const protocol::ContainerIdentity& container, ContainerState& state,
                     const ContainerPayer& creator);
    // What the creator is charged for the container at its block: the
    // container and the stacks it added itself from there.
    static std::size_t creator_charge(const protocol::ContainerIdentity& container, const ContainerState& state);
    // Counts the container in the ledgers again as it now stands (a fresh
    // order with `reorder`); `uncount` takes it out.
    void recount(const protocol::ContainerIdentity& container, ContainerState& state, bool reorder = false);
    void uncount(ContainerState& state);
    ContainerState& new_state(const protocol::ContainerIdentity& container);
    void erase_state(const protocol::ContainerIdentity& container);
    // Re-encodes the container's save records and recounts its cost.
    void changed(const protocol::ContainerIdentity& container, ContainerState& state);
    // Re-encodes its payer record only.
    void payers_changed(const protocol::ContainerIdentity& container, ContainerState& state);

    ContainerBounds bounds_;
    std::unordered_map<protocol::ContainerIdentity, ContainerState> states_;
    std::unordered_map<protocol::PlayerId, PlayerAnswers> applied_operations_;
    std::map<std::uint64_t, AnswerKey> answers_by_order_;  // every player's, oldest first
    // The orders of the answers whose snapshot names each container, for a
    // corpse reset.
    std::unordered_map<protocol::ContainerIdentity, std::unordered_set<std::uint64_t>> answers_by_container_;
    std::unordered_map<protocol::ContainerIdentity, std::uint64_t> held_seeds_;  // until, in clock seconds
    std::unordered_map<protocol::PlayerId, CreatorShare> creators_;
    CountLedger containers_;
    CostLedger costs_;
    std::uint64_t next_container_order_ = 1;  // 0: not counted
    std::uint64_t containers_given_up_ = 0;
    std::unordered_map<AddressBlock, RateCredit> block_rates_;
    std::size_t block_answer_limit_ = 0;  // four players' answer cost shares
    // Per level of block_networks, what each network's answers cost; and
    // the widest level's networks by that cost, the heaviest last.
    std::array<std::unordered_map<AddressBlock, NetAnswers>, block_networks::max_levels> answer_nets_;
    std::set<NetRank> nets_by_answer_cost_;
    SharedRecordTable container_records_;
    SharedRecordTable operation_records_;
    SharedRecordTable payer_records_;
    OperationAnswerTable committed_;
    std::size_t answer_cost_ = 0;
    std::uint64_t next_order_ = 0;
};

}  // namespace vyr::server
