// The durable record of world changes. Every accepted mutation becomes a
// record with the next sequence number; for each reference and aspect (axis)
// the store keeps the latest record, and only that one: a newer record of
// the same reference and axis takes the older one's place. One aspect is
// kept in two: a reference's creation (what it is and where it was put)
// stays beside the latest removal or re-enabling that followed it, so a
// created object disabled and enabled again can still be placed by a client
// that joins later. A newer creation supersedes both. The checks made
// before a report is accepted are one hash lookup however many records there
// are, and a cell's current records are found through a per-cell index, so
// answering one cell costs what that cell holds, not what the world holds.
//
// A plain value, owned by the session and touched only under its lock.
//
// What clients can make it keep is bounded (see the bounds below): a
// server-wide cost, a share of it per reporting player and per address block,
// per cell what one answer can carry, and of that a share per reporter and
// per address block. A record is charged to its reporter (and the reporter's
// address block, remembered with the record), and a record that takes an
// older one's place moves the charge from the older record's reporter to its
// own. Callers ask `refusal` before `record`; `record` itself never refuses,
// so the records a save restores are kept whatever they hold.
//
// A record of a kind that can respawn (a kill, a pick-up, a detonation) is
// also indexed by the time it was recorded, so that once it has respawned
// `drop_respawned` can take it out, oldest first, a bounded number at a time.
//
// The records are kept in slots, one per reference and axis, in chunks of
// `records_per_chunk`. A save shares the chunks with the worker thread that
// encodes the file instead of copying them: taking the records for a save
// under the runtime lock costs one pointer per chunk, however many records
// there are. A later change to a chunk a save still reads copies that
// chunk's 1,024 record pointers first, never the records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <set>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/address_key.hpp"
#include "protocol/identifiers.hpp"
#include "protocol/world_values.hpp"
#include "session/core/player_retention.hpp"
#include "session/core/share_ledger.hpp"
#include "session/core/shared_records.hpp"

namespace vyr::server {

// The aspect of a reference that `kind` changes. Removal, creation and
// re-enabling share `Existence`: whichever came last is the reference's
// existence state. (The store keeps a creation beside the existence records
// that follow it: see the top of this file.)
protocol::WorldMutationAxis world_mutation_axis(const protocol::WorldMutationKind& kind);

// Whether a record of `kind` can respawn: a dead actor, and a reference that
// was carried off or blown up. Disabled, scrapped and stored references stay
// gone, and no other change wears off.
bool world_mutation_can_respawn(const protocol::WorldMutationKind& kind);
// Whether the record has respawned by `now`: of a kind that can, at least
// `interval_secs` old. An interval of 0 means nothing respawns, and a record
// made at time 0 (an old save's) never wears off: its age is unknown. A
// server-created reference's removal never wears off either.
bool world_mutation_respawned(const protocol::WorldMutationRecord& record, std::uint64_t now,
                              std::uint64_t interval_secs);

// The records of a store at one moment, in slot order. The chunks and the
// records they point to are immutable and may be read from any thread.
struct WorldMutationChunks {
    using Chunk = std::vector<std::shared_ptr<const protocol::WorldMutationRecord>>;
    std::vector<std::shared_ptr<const Chunk>> chunks;
    std::size_t size = 0;  // records over all chunks
    // The sequence the store's next record takes: above every number handed
    // out, the records no longer held included.
    std::uint64_t next_sequence = 1;
    // The sequences of the records visitors made (see the loaders' half
    // below), each 8 bytes little-endian, in no order.
    SharedRecordChunks visitors;
};

// Every record of `chunks`, in slot order, read in place.
inline auto records_of(const WorldMutationChunks& chunks) {
    return chunks.chunks |
           std::views::transform([](const auto& chunk) -> const WorldMutationChunks::Chunk& { return *chunk; }) |
           std::views::join |
           std::views::transform([](const auto& record) -> const protocol::WorldMutationRecord& { return *record; });
}

// ---- Bounds -----------------------------------------------------------------
//
// A record costs its encoded bytes twice (the strings of the record's own
// values and of the copy of its reference that keys the latest index) plus a
// fixed 1,344 bytes for the rest of what one record holds, measured on a
// 64-bit build (glibc's heap in use, 100,000 records) in the worst case, each
// record of a kind that respawns, in a cell of its own, by a reporter and
// address block of its own: the shared record with its control block (592 +
// 16 B), the latest-index node (a 160-byte reference, its slot, hash and
// link: ~210 B with its bucket), the per-cell index node (64 B), its slot
// pointer (16 B) and charge (32 B, up to twice that in a vector's spare
// room), the cell's share entries of its reporter and block (64 + 80 B, and
// the two maps in the cell's entry, 96 B), and the respawn index node (64 B).
// That measured 1,465 B for a 71-byte record, which costs 2 x 71 + 1,344 =
// 1,486. The cell's share is now also counted for each network the block
// sits in (an IPv6 /48 and /56 beside the /64, an IPv4 /24 beside the
// address): at most two more share entries, 2 x 80 B, so 1,504. A usual
// record (110-130 encoded bytes) so costs about 1,740 B.
inline constexpr std::size_t world_mutation_fixed_cost = 1504;
// A loader's record (see the loaders' half below) is also indexed by the
// networks of its block so that room can be made from them: its index entry,
// at most about 730 B with each record in a /48 of its own (share_ledger.hpp's
// measurement, taken again with this 8-byte sequence as its key), up to three
// more share entries of the cell's loaders and one of its reporter within its
// block, 4 x 80 B, and, for a cell's first such record, the index itself, a
// 16-byte allocation holding some 540 B of empty maps and sets: about
// 1,590 B. The save marks the record as a visitor's, so that a restart keeps
// it one: its sequence, 8 bytes in a shared allocation with its control block
// and vector (about 80 B with the heap's rounding) and the chunk slot
// pointing at it (16 B), about 1,690 B in all, counted as 1,720.
inline constexpr std::size_t world_mutation_loader_cost = 1720;
// Server-wide: 512 MiB of cost, about 310,000 usual records. A change to an
// aspect of a reference takes the place of that aspect's record, so this
// bounds the aspects changed, not the changes.
//
// Keys and networks are cheap and most records never go by themselves, so a
// full store, or a full network's share of it, makes room rather than
// refuse (share_ledger.hpp; a report's records are one batch there), with
// the bounds of `ledger_policy`: a reporter's share below, a network's four,
// and a floor of one share, so a builder's network keeps its 32 MiB and about
// 12 networks each within one share (32 MiB of share cost is some 48 MiB
// with the grouping below) keep theirs; new records are then refused,
// `Server`, and past a full network's room, `AddressBlock`. Every record of a
// known block may be given up, a simulator's and a server-created
// reference's included (the save keeps the next server reference id, so a
// given-up id is never handed out again); records of no known block never
// are.
inline constexpr std::uint64_t max_world_mutation_cost = std::uint64_t{512} << 20;
// Each record of a known block is indexed by its networks and reporter for
// that, counted as 768 B: the index entry was measured at about 730 B with
// each record in a /48 of its own (the ledger's entry with its per-reporter
// and per-network sums, bench_share_ledger's `mutation_ledger`: 573 B with
// all in one /48 to 837 B each in a /48 of its own, where the groups and
// shares before it took 579 to 948). It counts against the server-wide cost
// only, not the shares: a builder's 32 MiB share still holds its 8,000
// objects (below).
inline constexpr std::size_t world_mutation_grouped_cost = 768;
// One reporter's share: a sixteenth, 32 MiB, about 19,000 usual records; an
// address block, and each network it sits in, holds 4 players' shares,
// 128 MiB. A network is often many players (a carrier's NAT, a household, a
// campus), so a reporter whose network's share is full is not refused for
// what others there hold: room is made within that network (above). Four
// keys at their shares behind one address keep what they hold, and a fifth
// there is refused; a reporter over its share there only trades its own.
inline constexpr std::uint64_t max_world_mutation_cost_per_player = max_world_mutation_cost / 16;
// Per cell, what one answer to `WorldMutationsForCell` can carry: its count
// is 16 bits, so at most 65,535 records, and at most 65,535 x 256 =
// 16,776,960 encoded record bytes. 256 B a record leaves room for a
// builder's records (see the shares below); ordinary records meet the count
// first. The whole answer is then at most 7 (header) + 8 (request id) + 1
// (kind) + 2 (count) + 16,776,960 = 16,776,978 bytes.
inline constexpr std::size_t max_world_mutations_per_cell = protocol::max_list_elements;
inline constexpr std::size_t max_world_mutation_bytes_per_cell = max_world_mutations_per_cell * 256;
// Of a cell, one address block's share, and that of each network it sits
// in (block_networks.hpp): a quarter, 65,535 / 4 = 16,383 records and
// 16,776,960 / 4 = 4,194,240 encoded bytes, so keys on two networks (IPv4
// /24s, IPv6 /48s) reach what visitors may bring a cell to (below), and only
// simulators of the cell fill the rest.
// A network is often many players (a household, a campus, a carrier's
// NAT), so a reporter whose network's quarter is full is not refused for
// what its co-users brought: its record takes the place of the oldest
// loader's record of whoever in that network holds the most there (the
// heaviest narrower network, then its heaviest block), while that one
// holds more than the reporter's block and more than one visitor's share
// of the loaders' half (below). Failing that (the reporter's block holds
// the most of its network itself), it takes the place of the oldest
// loader's record of the heaviest other reporter of its own block, while
// that one holds more than the reporter's loaders' records there and more
// than one visitor's share, and the reporter no more than one: co-users
// behind one NAT do not lock a builder out of its own workshop, and a
// visitor over its share only trades its own. A builder's own records are
// never given up. To keep a builder of a /24 out of its own workshop, its
// co-users must fill the quarter with no block, and no reporter of a
// block, over a visitor's share (2,047 records or 524,280 bytes): at least
// eight reporters of that /24. The reporters of a block are counted in one
// more share entry per reporter and block holding loaders' records.
//
// One reporter may hold its whole block's share: an honest builder is one
// player, and what it builds in a settlement is what the share must hold.
// Each object it places with workshop membership leaves two records, its
// creation and its membership. A server-created reference in an exterior
// cell, with every form from a plug-in of n-byte name (a form is 2 + n + 4
// bytes, a cell 1 + form + 4, the reference 1 + 8 + cell + base form), a
// creation without mods and a membership with a recipe, encode to:
//   creation    32 (sequence, reporter, generation, time) + cell (n + 11)
//               + reference (2n + 26) + kind (1 + 12 + 12 + 4 + 2) = 3n + 100
//   membership  32 + cell (n + 11) + reference (2n + 26)
//               + kind (1 + form (n + 6) + 1 + form (n + 6)) = 5n + 83
// that is 8n + 183 bytes an object: 279 with 12-byte names, 423 with 30-byte
// ones. 8,000 objects are 16,000 records, inside 16,383, and with 30-byte
// names 3,384,000 bytes, inside 4,194,240 (9,915 objects' worth; with
// shorter names the records run out first, at 8,191 objects). A quarter of
// 8 MiB would not do: 2 MiB holds 7,516 objects with 12-byte names.
// Other play leaves fewer: a simulator leaves one record per reference and
// aspect it changes (a door opened and closed a hundred times is one
// record), and killing, looting, opening and unlocking every one of a busy
// cell's 1,000 references leaves at most 4,000.
inline constexpr std::size_t max_world_mutations_per_cell_per_address_block = max_world_mutations_per_cell / 4;
inline constexpr std::size_t max_world_mutation_bytes_per_cell_per_address_block =
    max_world_mutation_bytes_per_cell / 4;
// Of a cell, what the records of players who are not its simulator
// (loaders) may hold: half, 32,767 records and 8,388,480 encoded bytes. Any
// player in or near a cell may report a door it opened or an object it took,
// but a player who only loaded the cell has nothing to build there, so its
// records are the loose changes of a visitor. A record counts as a loader's
// when its reporter did not simulate the cell as it made it, so visitors'
// records (made-up references with long names, from however many keys and
// networks) never take the room the simulator's own share needs: its
// quarter fits in the half they leave. A cell nobody but visitors filled
// answers at most half of what one answer carries. The save keeps which
// records were loaders' (a file written before it did counts each as the
// simulator's), so a restart neither exposes a builder's records to the
// room-making below nor makes visitors' records ones that never go.
//
// Keys and networks are cheap, and a visitor's records never go by
// themselves, so a full loaders' half (or a full cell) makes room by the
// ledger's index (share_index.hpp): a new record takes the place of the
// oldest loader's record of the network holding the most loaders' records
// in the cell (an IPv4 /24 or IPv6 /48, then the heaviest narrower network
// in it), when the reporter's own network holds fewer there and the
// heaviest holds more than one visitor's share of the loaders' half, a
// sixteenth: 2,047 records or 524,280 encoded bytes. An honest visitor
// leaves a handful of records in a cell, so networks within that share keep
// theirs, and 16 such networks are needed to hold the half for good; two
// /24s at a quarter each only trade their own records with every honest
// report. A simulator's records are never given up, and neither are the
// records of server-created references (their ids must stay named) or of
// no known block.
inline constexpr std::size_t max_world_mutations_per_cell_from_loaders = max_world_mutations_per_cell / 2;
inline constexpr std::size_t max_world_mutation_bytes_per_cell_from_loaders = max_world_mutation_bytes_per_cell / 2;
inline constexpr std::size_t max_world_mutations_per_cell_per_player = max_world_mutations_per_cell_per_address_block;
inline constexpr std::size_t max_world_mutation_bytes_per_cell_per_player =
    max_world_mutation_bytes_per_cell_per_address_block;

// One cell's bounds above, and the shares derived from them the same way;
// a test makes them small so that a cell fills within a run.
struct CellRecordBounds {
    std::size_t records = max_world_mutations_per_cell;
    std::size_t bytes() const { return records * 256; }
    std::size_t records_per_address_block() const { return records / 4; }
    std::size_t bytes_per_address_block() const { return bytes() / 4; }
    std::size_t records_from_loaders() const { return records / 2; }
    std::size_t bytes_from_loaders() const { return bytes() / 2; }
    // What one network may keep of the loaders' half when room is made.
    std::size_t loader_records_kept() const { return records_from_loaders() / 16; }
    std::size_t loader_bytes_kept() const { return bytes_from_loaders() / 16; }
};

// The bound a refused record would pass.
enum class WorldMutationBound : std::uint8_t {
    Server,            // the server-wide cost
    Player,            // the reporter's share
    AddressBlock,      // the share of the reporter's address block
    Cell,              // what one cell answer can carry (records or bytes), and no room can be made
    CellPlayer,        // the reporter's share of the cell
    CellAddressBlock,  // the share of the cell of the reporter's address block or a network it sits in
    CellLoaders,       // what those who do not simulate the cell may hold there, and no room can be made
};
std::string_view to_string(WorldMutationBound bound);

class WorldMutationStore {
public:
    // Durable records name their reporter.
    static constexpr PlayerRetention player_retention = PlayerRetention::KeepsAfterDisconnect;

    // 1,024 record pointers: a chunk is 16 KiB, and 430,000 records make 420
    // chunk pointers.
    static constexpr std::size_t records_per_chunk = 1024;

    // An empty store; its first record takes sequence 1.
    WorldMutationStore() = default;
    // Moved, never copied: a copy would share chunks with this store's saves
    // as if they were its own.
    WorldMutationStore(const WorldMutationStore&) = delete;
    WorldMutationStore& operator=(const WorldMutationStore&) = delete;
    WorldMutationStore(WorldMutationStore&&) noexcept = default;
    WorldMutationStore& operator=(WorldMutationStore&&) noexcept = default;

    // A store holding the latest of `records` for each reference and axis:
    // within one reference and axis the record that comes last in the list
    // is the latest, whatever the sequence numbers say. A creation and the
    // removals and re-enablings of the same reference are told apart by
    // sequence instead: an existence record is kept when it is newer than
    // the reference's creation (a file's list order need not be the order
    // recorded). The next sequence is one more than the highest loaded
    // (saturating at 2^64 - 1). Every record is kept, past the bounds too,
    // and counts against them, against its reporter's share and against
    // `block_of(reporter)`, the block the reporter last proved its identity
    // from (none given: no block).
    // `visitors`: the sequences of the records loaders made (see the
    // loaders' half above), in any order; the rest count as their cells'
    // simulators'.
    static WorldMutationStore from_records(std::vector<protocol::WorldMutationRecord> records,
                                           const std::function<AddressBlock(protocol::PlayerId)>& block_of = {},
                                           std::span<const std::uint64_t> visitors = {});

    // The bound that recording `mutations`, in order, by `reporter` from
    // `block` would pass, if any. A bound only refuses growth: a record
    // that takes the place of one as large (a door opened again) passes
    // wherever its predecessor did. The mutations must name distinct
    // references or axes.
    // `simulates` tells whether the reporter simulates a cell records are
    // filed under; none given: it simulates every cell.
    using Simulates = std::function<bool(const protocol::SyncCellId&)>;
    // A full cell, or its loaders' half, refuses only when no room can be
    // made there for `block` (see `max_world_mutations_per_cell_from_loaders`).
    // A full store refuses only when no room can be made for `block`
    // either (see `max_world_mutation_cost`), and a full network's share
    // only when no room can be made within it (see
    // `max_world_mutation_cost_per_player`).
    std::optional<WorldMutationBound> refusal(std::span<const protocol::WorldMutation> mutations,
                                              protocol::PlayerId reporter, const AddressBlock& block,
                                              const Simulates& simulates = {}) const;
    // What `make_room` gave up: loaders' records for their cells, and
    // records for the server-wide cost or a full network's share of it.
    struct GivenUp {
        std::vector<protocol::WorldMutationRecord> for_cells;
        std::vector<protocol::WorldMutationRecord> for_server;
    };
    // After `refusal` said none: takes out the records that must go for
    // `mutations` to fit their cells, their networks' shares and the
    // server-wide cost, and returns them.
    GivenUp make_room(std::span<const protocol::WorldMutation> mutations, protocol::PlayerId reporter,
                      const AddressBlock& block, const Simulates& simulates = {});

    // Numbers below `next` are never handed out: records since taken out of
    // the store may have told clients those numbers. Raises the next
    // sequence to `next` when it is lower.
    void skip_sequences_below(std::uint64_t next);

    // Stores the mutation as the next record, the latest of its reference
    // and axis, charged to `reporter` and `block`. A creation also takes the
    // place of the reference's removal or re-enabling. The reference stays
    // valid until the next record of the same reference and axis, or until
    // `drop_respawned` or `make_room` takes the record out. `loader`: the
    // reporter does not simulate the record's cell.
    const protocol::WorldMutationRecord& record(protocol::WorldMutation mutation, protocol::PlayerId reporter,
                                                std::uint64_t authority_generation, std::uint64_t recorded_at_secs,
                                                const AddressBlock& block = {}, bool loader = false);

    // The latest record for the reference and axis, or null. For
    // `Existence`: the removal or re-enabling that followed the reference's
    // creation, else the creation. References compare by full identity: a
    // placed and a server-created reference never match each other.
    const protocol::WorldMutationRecord* latest_for_reference(const protocol::ReferenceIdentity& reference,
                                                              protocol::WorldMutationAxis axis) const;

    // The reference's creation record, or null: kept beside its existence
    // state, whatever removal or re-enabling followed it.
    const protocol::WorldMutationRecord* creation_of(const protocol::ReferenceIdentity& reference) const;

    // The records filed under `cell`, in ascending sequence; `visit` is
    // called with each. Costs what the cell holds.
    template <class Visit>
    void for_each_in_cell(const protocol::SyncCellId& cell, Visit&& visit) const {
        const auto it = cells_.find(cell);
        if (it == cells_.end()) return;
        for (const auto& [sequence, slot] : it->second.slots) visit(at(slot));
    }
    // Records filed under `cell`.
    std::size_t cell_size(const protocol::SyncCellId& cell) const;
    // Records filed under `cell` charged to `reporter`, and to `block`.
    std::size_t cell_size_of(const protocol::SyncCellId& cell, protocol::PlayerId reporter) const;
    std::size_t cell_size_of(const protocol::SyncCellId& cell, const AddressBlock& block) const;
    // Records filed under `cell` that loaders made.
    std::size_t cell_loader_size(const protocol::SyncCellId& cell) const;

    // Takes out at most `limit` records that have respawned by `now`: of a
    // kind that can respawn, of a placed reference (a server-created one
    // keeps its id named), recorded at a known time (not 0) at least
    // `interval_secs` ago; oldest first. An interval of 0 means nothing
    // respawns. Their charges are given back as if they had been replaced.
    // Returns how many were taken out. Costs O(log n) a record taken, and
    // nothing more when none has respawned.
    std::size_t drop_respawned(std::uint64_t now, std::uint64_t interval_secs, std::size_t limit);

    // A copy of every record, in slot order.
    std::vector<protocol::WorldMutationRecord> records() const;
    // The same records shared, for a save: see the top of this file.
    WorldMutationChunks chunks() const;
    // The record in slot `position`; `position < size()`.
    const protocol::WorldMutationRecord& at(std::size_t position) const;
    std::size_t size() const { return slots_.size(); }
    bool empty() const { return slots_.empty(); }
    // The sequence the next record takes.
    std::uint64_t next_sequence() const { return next_sequence_; }

    // What the records cost in all, and what `reporter` and `block` are
    // charged.
    std::uint64_t cost() const { return ledger_.total(Server); }
    std::uint64_t cost_of(protocol::PlayerId reporter) const { return ledger_.held_by(reporter.value, Share); }
    std::uint64_t cost_of(const AddressBlock& block) const { return ledger_.held(block, Share); }
    // What the widest network `block` sits in (an IPv4 /24, an IPv6 /48)
    // is charged, and one reporter's share of the server-wide cost.
    std::uint64_t cost_of_network(const AddressBlock& block) const { return ledger_.held_by_network(block, Share); }
    std::uint64_t cost_share() const { return cost_bound_ / 16; }

    // Bounds of each cell's records for what is added from now on; what is
    // held stays.
    void set_cell_bounds(const CellRecordBounds& bounds) { cell_bounds_ = bounds; }
    // The server-wide cost bound, and the shares derived from it as from
    // `max_world_mutation_cost`, for what is added from now on; a test makes
    // it small so that the store fills within a run.
    void set_cost_bound(std::uint64_t bound) {
        cost_bound_ = bound;
        ledger_.set_policy(ledger_policy(bound));
    }

private:
    // A slot of a reference: its axis, and for `Existence` whether it is the
    // creation or the state that followed it.
    struct Key {
        protocol::ReferenceIdentity reference;
        protocol::WorldMutationAxis axis;
        bool creation = false;
        friend bool operator==(const Key&, const Key&) = default;
    };
    static Key key_of(const protocol::WorldMutation& mutation);
    // The encoded size of the record `mutation` would make.
    static std::size_t encoded_bytes(const protocol::WorldMutation& mutation);
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };
    // What a slot's record is charged, so that replacing or moving it gives
    // back exactly that.
    struct Charge {
        protocol::PlayerId reporter;
        AddressBlock block;
        std::uint32_t bytes = 0;  // the record's encoded size
        bool loader = false;      // made by a reporter that did not simulate the cell
        // A loader's record's slot in `visitor_records_`.
        std::optional<std::size_t> visitor_slot{};
    };
    // A network a block sits in, at its level (block_networks): a /56 whose
    // last byte is 0 has its /48's bits.
    struct CellNetwork {
        AddressBlock net;
        std::size_t level = 0;
    };
    struct CellNetworkLess {
        bool operator()(const CellNetwork& a, const CellNetwork& b) const {
            return std::tuple(a.level, a.net.family, a.net.bits) < std::tuple(b.level, b.net.family, b.net.bits);
        }
    };
    // A reporter within the address block its records came from.
    struct CellHolder {
        AddressBlock block;
        protocol::PlayerId reporter;
    };
    struct CellHolderLess {
        bool operator()(const CellHolder& a, const CellHolder& b) const {
            return std::tuple(a.block.family, a.block.bits, a.reporter) <
                   std::tuple(b.block.family, b.block.bits, b.reporter);
        }
    };
    // What one reporter or address block holds of a cell.
    struct CellShare {
        std::uint32_t records = 0;
        std::uint64_t bytes = 0;  // encoded
    };
    // A cell's shares keep rules of their own, ranked by the ledger's index:
    // its network bound counts every record, a floor counts visitors' records
    // only and holds in records or bytes, two table bounds (the cell, its
    // visitors' half) apply by who reports, the simulator takes from its
    // co-users whatever they hold, and one record that can go lets a batch
    // in; the share ledger's one weight, floor and table do not fit.
    struct CellRecords {
        std::set<std::pair<std::uint64_t, std::size_t>> slots;  // (sequence, slot)
        std::uint64_t bytes = 0;                                // encoded, over the cell's records
        // Only reporters and known blocks holding a record here have an
        // entry, so neither map outgrows the cell's records. Ordered maps:
        // most cells have few reporters, and a hash map's bucket array would
        // cost a cell of one record more than its tree nodes.
        std::map<protocol::PlayerId, CellShare> players;
        std::map<CellNetwork, CellShare, CellNetworkLess> blocks;  // each network of each block
        // Of those, the records loaders made: in all, per network of each
        // known block, and those room may be made from by sequence (made
        // with the cell's first such record, so a cell without costs one
        // pointer).
        CellShare loaders;
        std::map<CellNetwork, CellShare, CellNetworkLess> loader_blocks;
        std::map<CellHolder, CellShare, CellHolderLess> loader_holders;  // per reporter of each known block
        std::unique_ptr<ShareIndex<std::uint64_t, 1>> loader_groups;
    };
    // What a batch of records adds to each cell and to the shares.
    struct CellDelta;
    struct BatchDelta;
    BatchDelta batch_delta(std::span<const protocol::WorldMutation> mutations, protocol::PlayerId reporter,
                           const AddressBlock& block, const Simulates& simulates) const;
    // Whether the cell has room for `d`, or for the loaders' part of it.
    bool cell_fits(const CellRecords& held, const CellDelta& d) const;
    bool loaders_fit(const CellRecords& held, const CellDelta& d) const;
    // The loader's record room would be taken from for `block`, if any.
    std::optional<std::uint64_t> room_from(const CellRecords& held, const AddressBlock& block) const;
    // The same, or failing that the record of a co-user of `reporter`'s
    // block (`co_user_room_from`), for a full cell or visitors' half.
    std::optional<std::uint64_t> cell_room_from(const CellRecords& held, const AddressBlock& block,
                                                protocol::PlayerId reporter, bool loader) const;
    // The narrowest of `block`'s networks whose share of the cell `d` would
    // pass, if any; and the loader's record within that network room would
    // be taken from for `block`, if any.
    std::optional<std::size_t> narrowest_full_network(const CellRecords& held, const CellDelta& d,
                                                      const AddressBlock& block) const;
    // `loader`: whether the reporter's records there are a visitor's.
    std::optional<std::uint64_t> network_room_from(const CellRecords& held, const AddressBlock& block,
                                                   protocol::PlayerId reporter, bool loader, std::size_t level) const;
    // Within `block`, the loader's record of its heaviest other reporter
    // room would be taken from for `reporter`, if any.
    std::optional<std::uint64_t> co_user_room_from(const CellRecords& held, const AddressBlock& block,
                                                   protocol::PlayerId reporter, bool loader) const;
    // Whether a share is over what one network, or one reporter of a block,
    // keeps of the loaders' half when room is made.
    bool over_loader_share(const CellShare& share) const;
    // Whether a record can be given up: see the loaders' half above.
    static bool may_give_up(const protocol::WorldMutationRecord& record, const Charge& charged);

    using Record = protocol::WorldMutationRecord;
    using Chunk = WorldMutationChunks::Chunk;

    const Record& store(Record record, const AddressBlock& block, std::size_t bytes, bool loader = false);
    // The slot of the existence record a creation of `reference` supersedes,
    // if any.
    std::optional<std::size_t> existence_after_creation(const protocol::ReferenceIdentity& reference) const;
    // The chunk, or the slot's place in it, to write: a chunk a save still
    // reads is copied first.
    Chunk& writable_chunk(std::size_t index);
    std::shared_ptr<const Record>& writable(std::size_t slot);
    void charge(const Charge& charge, const Record& record, std::size_t slot);
    void release(const Charge& charge, const Record& record, std::size_t slot);
    void move_slot(std::size_t from, std::size_t to);
    void drop(std::size_t slot);

    // Slot chunks, shared with saves in progress: a chunk a save holds is
    // copied before it is written.
    std::vector<std::shared_ptr<Chunk>> chunks_;
    std::vector<Charge> slots_;
    std::unordered_map<Key, std::size_t, KeyHash> latest_;  // key -> slot
    std::unordered_map<protocol::SyncCellId, CellRecords> cells_;
    // Records that can respawn, by (recorded time, slot).
    std::set<std::pair<std::uint64_t, std::size_t>> respawnable_;
    // The shares of the server-wide cost: every record by sequence, in
    // share cost (`Share`, the weight room is chosen by) and server-wide
    // cost (`Server`). A record is there by its address, which stays while
    // it is held, whatever slot it moves to.
    enum Dimension : std::size_t { Share, Server };
    using Ledger = ShareLedger<const Record*, 2>;
    static Ledger::Policy ledger_policy(std::uint64_t cost_bound);
    static Ledger::Amounts amounts_of(const Charge& charged);
    Ledger ledger_{ledger_policy(max_world_mutation_cost)};
    CellRecordBounds cell_bounds_;
    std::uint64_t cost_bound_ = max_world_mutation_cost;
    // The sequence of each loader's record, for the save.
    SharedRecordTable visitor_records_;
    std::uint64_t next_sequence_ = 1;
};

// What one record costs against the shares: see `world_mutation_fixed_cost`
// and `world_mutation_loader_cost`.
std::uint64_t world_mutation_cost(std::size_t encoded_bytes, bool loader = false);
// What it costs against the server-wide bound: a record of a known block is
// also grouped (`world_mutation_grouped_cost`).
std::uint64_t world_mutation_server_cost(std::size_t encoded_bytes, bool loader, bool grouped);

}  // namespace vyr::server
