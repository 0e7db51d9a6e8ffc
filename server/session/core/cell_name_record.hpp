// Which local cell a portable cell id named when the save was taken, and
// who simulated it under that id last, as the save file carries it, so that
// after a restart the id stays with that cell for its grace instead of going
// to whichever client names it first, and its last simulator, back with
// another load order, takes it along as before the restart
// (cell_authority_store.hpp).
//
// A record is the portable id in its wire encoding (a kind byte; the form, a
// 16-bit name length, the plug-in name and a 32-bit local id; for an
// exterior cell the two 16-bit grid coordinates), then the local cell in its
// wire encoding (a kind byte, a 32-bit form and, for an exterior cell, the
// two 16-bit grid coordinates) and, from version 18 of the save file, the
// player id of its last simulator under that id (8 bytes, 0 for none): at
// most 1 + 2 + 65,535 + 4 + 4 + 9 + 8 = 65,563 bytes, far under what a save
// record may hold.
#pragma once

#include "protocol/decode_error.hpp"
#include "protocol/identifiers.hpp"
#include "protocol/primitives.hpp"

namespace vyr::server {

struct CellNameRecord {
    protocol::SyncCellId name;
    protocol::CellId cell;
    protocol::PlayerId simulator{};  // 0 where none is known
    friend bool operator==(const CellNameRecord&, const CellNameRecord&) = default;
};

protocol::Bytes encode_cell_name_record(const CellNameRecord& record);
// Refuses a malformed id or cell. `names_simulator`: the record carries its
// last simulator (version 18 on); an older one carrying more is refused.
protocol::DecodeResult<CellNameRecord> decode_cell_name_record(protocol::ByteSpan body, bool names_simulator = true);

}  // namespace vyr::server
