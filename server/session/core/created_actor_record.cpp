/*
 * Turns a created actor into save bytes and back in one fixed order: identity, local cell, maker.
 * The maker goes last because its part varies in length and may be absent.
 */
#include "session/core/created_actor_record.hpp"

namespace vyr::server {

protocol::Bytes encode_created_actor_record(const protocol::ReferenceIdentity& actor, const EntryMaker& maker,
                                            const std::optional<protocol::CellId>& local_cell) {
    protocol::Bytes out;
    protocol::write_reference_identity(out, actor);
    protocol::write_optional(out, local_cell, protocol::write_cell_id);
    write_entry_maker(out, maker);
    return out;
}

protocol::DecodeResult<CreatedActorRecord> decode_created_actor_record(protocol::ByteSpan body, bool names_maker,
                                                                       bool names_cell) {
    protocol::ByteReader r(body);
    CreatedActorRecord record;
    record.reference = r.read_reference_identity();
    // A broken identity is reported as the reader's own error, before its kind is judged.
    if (!r.ok()) return std::unexpected(r.error());
    if (!record.reference.is_server_created()) {
        return std::unexpected(
            protocol::ProtocolDecodeError::make(protocol::DecodeErrorKind::UnsupportedReferenceIdentityKind, 1));
    }
    // Without the flag not even the tag byte is read, or the maker's first byte would be taken for
    // it.
    if (names_cell) record.local_cell = r.read_optional([](protocol::ByteReader& rr) { return rr.read_cell_id(); });
    const EntryMaker maker = read_entry_maker(r, names_maker);
    record.block = maker.block;
    record.maker = maker.player;
    return r.finish(std::move(record));
}

}  // namespace vyr::server
