/*
 * Packs an actor's id and then its cell into bytes and reads them back in the same order, which
 * both functions must share; r.finish turns the reads into a result.
 */
#include "session/core/actor_cell_record.hpp"

namespace vyr::server {

protocol::Bytes encode_actor_cell_record(protocol::ServerRefId actor, const protocol::SyncCellId& cell) {
    protocol::Bytes out;
    protocol::write_u64(out, actor.value);
    protocol::write_sync_cell_id(out, cell);
    return out;
}

protocol::DecodeResult<ActorCellRecord> decode_actor_cell_record(protocol::ByteSpan body) {
    protocol::ByteReader r(body);
    ActorCellRecord record;
    record.actor = r.read_server_ref_id();
    record.cell = r.read_sync_cell_id();
    return r.finish(std::move(record));
}

}  // namespace vyr::server
