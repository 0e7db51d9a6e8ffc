// Where a server-created actor stands when that is not the cell it was
// created in, as the save file carries it, so that after a restart the cell
// it walked into may still list it and the cell it left may not.
//
// A record is the actor's server reference id (8 bytes, little endian, never
// 0) and its current cell in its wire encoding (a kind byte; the form, a
// 16-bit name length, the plug-in name and a 32-bit local id; for an
// exterior cell the two 16-bit grid coordinates): at most 8 + 1 + 2 +
// 65,535 + 4 + 4 = 65,554 bytes, far under what a save record may hold. The world object store keeps one
// per actor standing outside its creation cell, encoded once when the actor
// moves, so a save takes them without copying them (shared_records.hpp).
#pragma once

#include "protocol/decode_error.hpp"
#include "protocol/identifiers.hpp"
#include "protocol/primitives.hpp"

namespace vyr::server {

struct ActorCellRecord {
    protocol::ServerRefId actor;  // never 0
    protocol::SyncCellId cell;
    friend bool operator==(const ActorCellRecord&, const ActorCellRecord&) = default;
};

protocol::Bytes encode_actor_cell_record(protocol::ServerRefId actor, const protocol::SyncCellId& cell);
// Refuses an id of 0 and a malformed cell.
protocol::DecodeResult<ActorCellRecord> decode_actor_cell_record(protocol::ByteSpan body);

}  // namespace vyr::server
