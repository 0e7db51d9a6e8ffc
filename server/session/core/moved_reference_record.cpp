#include "session/core/moved_reference_record.hpp"

#include "session/core/player_block_record.hpp"

namespace vyr::server {

protocol::Bytes encode_moved_reference_record(const protocol::ReferenceIdentity& reference,
                                              const protocol::SyncCellId& cell, const AddressBlock& block) {
    protocol::Bytes out;
    protocol::write_reference_identity(out, reference);
    protocol::write_sync_cell_id(out, cell);
    if (block.known()) write_address_block(out, block);
    return out;
}

protocol::DecodeResult<MovedReferenceRecord> decode_moved_reference_record(protocol::ByteSpan body) {
    protocol::ByteReader r(body);
    MovedReferenceRecord record;
    record.reference = r.read_reference_identity();
    record.cell = r.read_sync_cell_id();
    if (r.ok() && r.remaining() > 0) {
        record.block = read_address_block(r);
        if (r.ok() && !record.block.known()) r.fail(protocol::DecodeErrorKind::UnsupportedMessageKind, 0);
    }
    return r.finish(std::move(record));
}

}  // namespace vyr::server
