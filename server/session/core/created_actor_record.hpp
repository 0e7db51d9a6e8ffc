// A server-created actor as the save file carries it, so that after a
// restart the server still knows it, and whom it is charged to.
//
// A record is the actor's `ReferenceIdentity`, of the server-created kind,
// then whom the actor is charged to, where that is known: the address block
// its creator made it from and, from version 17 of the save file, the
// creator's player id (at most 17 bytes, `write_entry_maker` in
// player_block_record.hpp). Records written before blocks were carried end
// after the identity. The world object store keeps one per actor, encoded
// once when the actor is created or restored, so a save takes them without
// copying them (shared_records.hpp).
#pragma once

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
    friend bool operator==(const CreatedActorRecord&, const CreatedActorRecord&) = default;
};

protocol::Bytes encode_created_actor_record(const protocol::ReferenceIdentity& actor, const EntryMaker& maker);
// Refuses an identity of another kind and a malformed tail
// (`read_entry_maker`); `names_maker` as that one's `names_player`.
protocol::DecodeResult<CreatedActorRecord> decode_created_actor_record(protocol::ByteSpan body,
                                                                       bool names_maker = true);

}  // namespace vyr::server
