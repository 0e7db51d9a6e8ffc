#include "session/core/cell_name_record.hpp"

namespace vyr::server {

protocol::Bytes encode_cell_name_record(const CellNameRecord& record) {
    protocol::Bytes out;
    protocol::write_sync_cell_id(out, record.name);
    protocol::write_cell_id(out, record.cell);
    return out;
}

protocol::DecodeResult<CellNameRecord> decode_cell_name_record(protocol::ByteSpan body) {
    protocol::ByteReader r(body);
    CellNameRecord record;
    record.name = r.read_sync_cell_id();
    record.cell = r.read_cell_id();
    return r.finish(std::move(record));
}

}  // namespace vyr::server
