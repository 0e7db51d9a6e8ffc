// Encoded save records kept in numbered slots and shared with the saves in
// progress, so that taking them for a save costs one pointer per 1,024
// slots, however many records there are.
//
// A record is the body of one save-file frame, encoded once when its value
// changes. The slots are kept in chunks; a save takes a copy of the chunk
// pointers, and a later change to a chunk that a save still reads copies that
// chunk first (1,024 pointers), never the records. A removed record leaves a
// free slot, which the next added record takes, so the table never holds
// more slots than it held records at its fullest.
//
// Used under the runtime lock only; what `chunks` hands out is immutable and
// may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ranges>
#include <vector>

#include "protocol/primitives.hpp"

namespace vyr::server {

using SharedRecord = std::shared_ptr<const protocol::Bytes>;

// The records of a table at one moment, in slot order; a free slot is null.
struct SharedRecordChunks {
    using Chunk = std::vector<SharedRecord>;
    std::vector<std::shared_ptr<const Chunk>> chunks;
    std::size_t size = 0;  // records (non-null slots) over all chunks
};

// Every record of `records`, in slot order, free slots skipped.
inline auto records_of(const SharedRecordChunks& records) {
    return records.chunks |
           std::views::transform([](const auto& chunk) -> const SharedRecordChunks::Chunk& { return *chunk; }) |
           std::views::join | std::views::filter([](const SharedRecord& record) { return record != nullptr; }) |
           std::views::transform([](const SharedRecord& record) -> const protocol::Bytes& { return *record; });
}

class SharedRecordTable {
public:
    static constexpr std::size_t slots_per_chunk = 1024;

    // Puts the record in a free slot (or a new one) and returns the slot.
    std::size_t add(SharedRecord record);
    // Replaces the record of an occupied slot.
    void set(std::size_t slot, SharedRecord record);
    // Frees an occupied slot.
    void remove(std::size_t slot);
    // For an entry that has a record only at times: puts the record in
    // `slot`, taking a slot first when it has none.
    void put(std::optional<std::size_t>& slot, SharedRecord record);
    // Frees `slot` when it has one, and leaves it with none.
    void clear(std::optional<std::size_t>& slot);
    std::size_t size() const { return size_; }
    // Moves with every change to a slot: what a save taken since then lacks.
    std::uint64_t changes() const { return changes_; }
    // The records shared, for a save.
    SharedRecordChunks chunks() const;

private:
    SharedRecord& writable(std::size_t slot);

    // Only this table writes a chunk, and only while no save holds it.
    std::vector<std::shared_ptr<SharedRecordChunks::Chunk>> chunks_;
    std::vector<std::size_t> free_slots_;
    std::size_t size_ = 0;
    std::uint64_t changes_ = 0;
};

}  // namespace vyr::server
