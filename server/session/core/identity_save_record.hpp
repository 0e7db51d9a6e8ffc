// An identity session as the save file carries it: the key's tag (0 local,
// 1 kernel), its 32 or 16 bytes, then the player id (8 bytes, little
// endian): 41 or 25 bytes. The player table keeps each record encoded once
// when it changes, so a save takes them without copying them (see
// shared_records.hpp).
#pragma once

#include "protocol/identifiers.hpp"
#include "protocol/primitives.hpp"
#include "session/core/identity_key.hpp"

namespace vyr::server {

// The frame body of one identity session record.
protocol::Bytes encode_identity_save_record(const IdentityKey& identity, protocol::PlayerId player);

// The file's order of identity records: local identities before kernel ones,
// then the identity bytes compared as unsigned values from the first byte.
// Keys are unique and of one length per kind, so comparing the whole bodies
// is decided by the tag and the key bytes, never by the player id.
bool identity_save_record_before(protocol::ByteSpan a, protocol::ByteSpan b);

}  // namespace vyr::server
