/*
 * Writes and reads the record of a new identity, with the time before the block in both
 * directions.
 */
#include "session/core/identity_window_record.hpp"

#include "session/core/player_block_record.hpp"

namespace vyr::server {

protocol::Bytes encode_new_identity_record(const NewIdentityRecord& record) {
    protocol::Bytes out;
    out.reserve(17);
    protocol::write_u64(out, record.made_at);
    write_address_block(out, record.block);
    return out;
}

protocol::DecodeResult<NewIdentityRecord> decode_new_identity_record(protocol::ByteSpan body) {
    protocol::ByteReader r(body);
    NewIdentityRecord record;
    record.made_at = r.read_u64();
    record.block = read_address_block(r);
    // Tested only while the reads have succeeded, so a body that ended early is not reported as
    // one with an unknown block.
    if (r.ok() && !record.block.known()) r.fail(protocol::DecodeErrorKind::UnsupportedMessageKind, 0);
    return r.finish(std::move(record));
}

}  // namespace vyr::server
