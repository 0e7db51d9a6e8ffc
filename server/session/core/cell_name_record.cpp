/*
 * Writes and reads a record field by field in one fixed order, name, cell, simulator, so both
 * functions must change together.
 */
#include "session/core/cell_name_record.hpp"

namespace vyr::server {

protocol::Bytes encode_cell_name_record(const CellNameRecord& record) {
    protocol::Bytes out;
    protocol::write_sync_cell_id(out, record.name);
    protocol::write_cell_id(out, record.cell);
    protocol::write_u64(out, record.simulator.value);
    return out;
}

protocol::DecodeResult<CellNameRecord> decode_cell_name_record(protocol::ByteSpan body, bool names_simulator) {
    protocol::ByteReader r(body);
    CellNameRecord record;
    record.name = r.read_sync_cell_id();
    record.cell = r.read_cell_id();
    // For an older record no bytes are read here and the simulator stays 0.
    if (names_simulator) record.simulator = protocol::PlayerId{r.read_u64()};
    return r.finish(std::move(record));
}

}  // namespace vyr::server
