/*
 * Encodes an identity and its player id as one record and orders records by plain byte comparison,
 * which puts the kinds in order because the tag is written first.
 */
#include "session/core/identity_save_record.hpp"

#include <algorithm>

namespace vyr::server {

protocol::Bytes encode_identity_save_record(const IdentityKey& identity, protocol::PlayerId player) {
    protocol::Bytes out;
    out.reserve(1 + identity.bytes().size() + 8);
    protocol::write_u8(out, identity.tag());
    protocol::write_raw(out, identity.bytes());
    protocol::write_player_id(out, player);
    return out;
}

bool identity_save_record_before(protocol::ByteSpan a, protocol::ByteSpan b) {
    return std::ranges::lexicographical_compare(a, b);
}

}  // namespace vyr::server
