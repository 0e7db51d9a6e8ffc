// What lies in the shared world's containers: per container its item stacks
// and a revision, the answers given to players' transactions, and the
// containers whose first seeding is reserved for the cell authority.
//
// A transaction names the revision it was based on, so two players working
// on one container cannot overwrite each other; a player may still send a
// run of transactions against the revision it last saw, as long as nobody
// else wrote in between. Every answer is remembered under the player and the
// client-chosen operation id, so a retried transaction gets its first answer
// again and is applied once.
//
// A plain value owned by `Session`; it sends nothing and logs only when a
// restored record is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "protocol/container_values.hpp"
#include "protocol/identifiers.hpp"
#include "protocol/world_values.hpp"

namespace vyr::server {

// One applied container transaction, kept so that a repeated operation id
// gets its first answer again after a restart. The operation id is inside
// the result.
struct ContainerOperationRecord {
    protocol::PlayerId player_id;  // never 0
    protocol::ContainerTransactionResult result;
    friend bool operator==(const ContainerOperationRecord&, const ContainerOperationRecord&) = default;
};

// The store's records as the save file takes them: the states in the order
// the containers got their contents (restored ones first, in file order), and
// the remembered answers in the order they were given (restored ones first).
// A load followed by a save therefore writes the records it read, in the
// same order.
struct ContainerSaveRecords {
    std::vector<protocol::ContainerSnapshot> containers;
    std::vector<ContainerOperationRecord> container_operations;
    friend bool operator==(const ContainerSaveRecords&, const ContainerSaveRecords&) = default;
};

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
    std::uint64_t revision = 0;
    std::optional<protocol::PlayerId> last_writer;  // of the latest committed transaction
    // The revision just before `last_writer`'s first transaction of its
    // current unbroken run; never greater than `revision`.
    std::uint64_t last_writer_since = 0;
    std::size_t encoded_bytes = 0;  // the snapshot's size as a save record
    std::uint64_t order = 0;        // when the container got its contents, for the save order

    protocol::ContainerSnapshot snapshot(const protocol::ContainerIdentity& container) const;
};

class ContainerStateStore {
public:
    // The latest answers kept per player, as for reference creations (see
    // reference_answers.hpp): a retry comes within seconds, and the bound
    // keeps one player's transactions from growing memory without limit.
    // An answer holds the container's snapshot, which `container_snapshot_limit`
    // bounds (save_record_limits.hpp).
    static constexpr std::size_t default_answer_window = 1000;

    explicit ContainerStateStore(std::size_t answer_window = default_answer_window)
        : answer_window_(answer_window < 1 ? 1 : answer_window) {}

    // A store rebuilt from a save: each snapshot in list order (a later one
    // of the same container replaces an earlier one; one that names the
    // player reference is dropped with a warning), then each operation
    // record (a later one of the same player and operation id replaces an
    // earlier one). No hold survives a restart.
    static ContainerStateStore from_durable_state(std::vector<protocol::ContainerSnapshot> snapshots,
                                                  std::vector<ContainerOperationRecord> operations,
                                                  std::size_t answer_window = default_answer_window);

    // The container's current contents; no entries and revision 0 when the
    // store holds none.
    protocol::ContainerSnapshot snapshot_for(const protocol::ContainerIdentity& container) const;
    bool holds(const protocol::ContainerIdentity& container) const { return states_.contains(container); }
    std::size_t container_count() const { return states_.size(); }

    // Installs a restored snapshot as the container's state, with its saved
    // revision and without its empty stacks.
    void seed_snapshot(protocol::ContainerSnapshot snapshot);
    // The first contents of a container, at revision 1 whatever the offered
    // revision; `AlreadyExists` with the current contents when it has some.
    // Ends any seed hold of the container either way.
    protocol::ContainerSeedResult seed_snapshot_if_absent(protocol::ContainerSnapshot snapshot);

    // Applies one transaction, unremembered.
    protocol::ContainerTransactionResult apply_transaction(protocol::PlayerId player,
                                                           const protocol::ContainerTransaction& transaction);
    // The remembered answer of the player's operation id, or the answer of
    // applying the transaction, then remembered whatever its status.
    protocol::ContainerTransactionResult apply_transaction_for_player(protocol::PlayerId player,
                                                                      const protocol::ContainerTransaction& transaction);
    std::size_t answers_kept_for(protocol::PlayerId player) const;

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

    // The records for the save file; built once per change and shared with
    // the saves taken until the next change.
    std::shared_ptr<const ContainerSaveRecords> save_records() const;

private:
    struct RememberedAnswer {
        protocol::ContainerTransactionResult result;
        std::uint64_t order = 0;
    };
    struct PlayerAnswers {
        std::unordered_map<std::uint64_t, RememberedAnswer> by_operation;
        std::map<std::uint64_t, std::uint64_t> operation_by_order;  // oldest first
    };

    void remember(protocol::PlayerId player, protocol::ContainerTransactionResult result);
    ContainerState& new_state(const protocol::ContainerIdentity& container);
    void changed() { saved_.reset(); }

    std::unordered_map<protocol::ContainerIdentity, ContainerState> states_;
    std::unordered_map<protocol::PlayerId, PlayerAnswers> applied_operations_;
    std::unordered_map<protocol::ContainerIdentity, std::uint64_t> held_seeds_;  // until, in clock seconds
    std::size_t answer_window_;
    std::uint64_t next_order_ = 0;  // shared by states and answers; only compared within one kind
    mutable std::shared_ptr<const ContainerSaveRecords> saved_;
};

}  // namespace vyr::server
