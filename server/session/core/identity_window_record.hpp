// A new identity made in the last hour, as the save file carries it, so that
// a restart charges each address block's hourly share of new identities with
// what it already made (player_store.hpp).
//
// A record is the time it was made (Unix seconds, 64 bits, little endian),
// the block's family (1 byte: 4 or 6) and its bits (8 bytes, little endian):
// 17 bytes. Only identities of known blocks are counted, so every record's
// block is known.
#pragma once

#include <cstdint>

#include "base/address_key.hpp"
#include "protocol/decode_error.hpp"
#include "protocol/primitives.hpp"

namespace vyr::server {

struct NewIdentityRecord {
    std::uint64_t made_at = 0;
    AddressBlock block;  // known
    friend bool operator==(const NewIdentityRecord&, const NewIdentityRecord&) = default;
};

protocol::Bytes encode_new_identity_record(const NewIdentityRecord& record);
// Refuses a block that is not known.
protocol::DecodeResult<NewIdentityRecord> decode_new_identity_record(protocol::ByteSpan body);

}  // namespace vyr::server
