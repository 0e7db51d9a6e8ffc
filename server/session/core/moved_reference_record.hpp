// Where a loose object lies when that is not the cell its identity names, as
// the save file carries it, so that after a restart the object is still in
// the cell it was carried, thrown or rolled into: a grab there counts, and a
// grab from the cell it left does not.
//
// A record is the reference in its wire encoding, its current cell in its
// wire encoding, and whom the entry is charged to, where that is known: the
// address block of the player whose move it was and, from version 17 of the
// save file, that player's id (at most 17 bytes, `write_entry_maker` in
// player_block_record.hpp). A reference names at most four forms and a cell
// one, each at most 2 + 65,535 + 4 bytes with a few bytes of kind and grid
// around them: about 330 KiB at worst, far under what a save record may
// hold. The world object store keeps
// one per moved reference, encoded once when the reference moves, so a save
// takes them without copying them (shared_records.hpp).
#pragma once

#include "base/address_key.hpp"
#include "protocol/decode_error.hpp"
#include "protocol/identifiers.hpp"
#include "protocol/primitives.hpp"
#include "session/core/player_block_record.hpp"

namespace vyr::server {

struct MovedReferenceRecord {
    protocol::ReferenceIdentity reference;
    protocol::SyncCellId cell;
    AddressBlock block;        // unknown where the mover's block was not known
    protocol::PlayerId mover;  // 0 where the save does not name the mover
    friend bool operator==(const MovedReferenceRecord&, const MovedReferenceRecord&) = default;
};

protocol::Bytes encode_moved_reference_record(const protocol::ReferenceIdentity& reference,
                                              const protocol::SyncCellId& cell, const EntryMaker& mover);
// Refuses a malformed reference or cell and a malformed tail
// (`read_entry_maker`); `names_mover` as that one's `names_player`.
protocol::DecodeResult<MovedReferenceRecord> decode_moved_reference_record(protocol::ByteSpan body,
                                                                           bool names_mover = true);

}  // namespace vyr::server
