// A server-created actor as the save file carries it, so that after a
// restart the server still knows it, where it stands, and whom it is
// charged to.
//
// A record is the actor's `ReferenceIdentity`, of the server-created kind;
// from version 18 of the save file, the local cell it stands in as an
// optional value (a tag byte, then a kind byte, a 32-bit form and, for an
// exterior cell, the two 16-bit grid coordinates: at most 10 bytes); then
// whom the actor is charged to, where that is known: the address block its
// creator made it from and, from version 17, the creator's player id (at
// most 17 bytes, `write_entry_maker` in player_block_record.hpp). Records
// written before blocks were carried end after the identity (or the cell).
// The world object store keeps one per actor, encoded when the actor is
// created or restored and again when its local cell changes, so a save
// takes them without copying them (shared_records.hpp).
#pragma once

#include <optional>

#include "base/address_key.hpp"
#include "protocol/decode_error.hpp"
#include "protocol/identifiers.hpp"
#include "protocol/primitives.hpp"
#include "session/core/player_block_record.hpp"

namespace vyr::server {

struct CreatedActorRecord {
    protocol::ReferenceIdentity reference;
    AddressBlock block;        // unknown where the creator's block was not known
    protocol::PlayerId maker;  // 0 where the save does not name the creator
    // The local cell it stood in: recorded beside the portable id it was
    // named by, so an id naming another cell later does not move it. None
    // where the save does not know it.
    std::optional<protocol::CellId> local_cell;
    friend bool operator==(const CreatedActorRecord&, const CreatedActorRecord&) = default;
};

protocol::Bytes encode_created_actor_record(const protocol::ReferenceIdentity& actor, const EntryMaker& maker,
                                            const std::optional<protocol::CellId>& local_cell);
// Refuses an identity of another kind and a malformed tail
// (`read_entry_maker`); `names_maker` as that one's `names_player`;
// `names_cell`: the record carries its local cell (version 18 on).
protocol::DecodeResult<CreatedActorRecord> decode_created_actor_record(protocol::ByteSpan body, bool names_maker = true,
                                                                       bool names_cell = true);

}  // namespace vyr::server
