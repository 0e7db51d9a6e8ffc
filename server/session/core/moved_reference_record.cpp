/*
 * Turns a moved reference, its current cell and the entry's maker into one byte string and back.
 */
#include "session/core/moved_reference_record.hpp"

#include "session/core/player_block_record.hpp"

namespace vyr::server {

protocol::Bytes encode_moved_reference_record(const protocol::ReferenceIdentity& reference,
                                              const protocol::SyncCellId& cell, const EntryMaker& mover) {
    protocol::Bytes out;
    protocol::write_reference_identity(out, reference);
    protocol::write_sync_cell_id(out, cell);
    write_entry_maker(out, mover);
    return out;
}

protocol::DecodeResult<MovedReferenceRecord> decode_moved_reference_record(protocol::ByteSpan body, bool names_mover) {
    protocol::ByteReader r(body);
    MovedReferenceRecord record;
    // Reads must follow the encoder's order: reference, cell, maker.
    record.reference = r.read_reference_identity();
    record.cell = r.read_sync_cell_id();
    // The flag must match how the body was written, since it tells the reader whether the tail
    // names a player.
    const EntryMaker mover = read_entry_maker(r, names_mover);
    record.block = mover.block;
    record.mover = mover.player;
    return r.finish(std::move(record));
}

}  // namespace vyr::server
