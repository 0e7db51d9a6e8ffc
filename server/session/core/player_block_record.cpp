/*
 * Writes and reads the save-file bytes that tie a player or a table entry to an address block.
 * Readers take the fields in the order the writers put them and mark a bad value on the shared
 * byte reader instead of returning an error.
 */
#include "session/core/player_block_record.hpp"

namespace vyr::server {

void write_address_block(protocol::Bytes& out, const AddressBlock& block) {
    protocol::write_u8(out, block.family);
    protocol::write_u64(out, block.bits);
}

AddressBlock read_address_block(protocol::ByteReader& r) {
    AddressBlock block;
    block.family = r.read_u8();
    block.bits = r.read_u64();
    // Family 0 passes here because an entry tail may hold the zero block; a caller that needs a
    // known block checks that itself.
    if (block.family != 0 && block.family != 4 && block.family != 6) {
        r.fail(protocol::DecodeErrorKind::UnsupportedMessageKind, block.family);
    }
    return block;
}

void write_entry_maker(protocol::Bytes& out, const EntryMaker& maker) {
    if (maker.player.value == 0) {
        if (maker.block.known()) write_address_block(out, maker.block);
        return;
    }
    // A default block replaces one that is not known, so stray bits in it never reach the file and
    // the reader's comparison with the zero block holds.
    write_address_block(out, maker.block.known() ? maker.block : AddressBlock{});
    protocol::write_player_id(out, maker.player);
}

EntryMaker read_entry_maker(protocol::ByteReader& r, bool names_player) {
    EntryMaker maker;
    if (!r.ok() || r.remaining() == 0) return maker;
    maker.block = read_address_block(r);
    if (names_player && r.ok() && r.remaining() > 0) maker.player = protocol::read_player_id(r);
    // An unknown block is written only as the zero block before a player
    // id, so every record reads back to the one state it was written from.
    const bool zero_before_player = maker.player.value != 0 && maker.block == AddressBlock{};
    // Nine zero bytes with no player after them are refused: for that state the writer writes
    // nothing.
    if (r.ok() && !maker.block.known() && !zero_before_player)
        r.fail(protocol::DecodeErrorKind::UnsupportedMessageKind, 0);
    return maker;
}

protocol::Bytes encode_player_block_record(protocol::PlayerId player, const AddressBlock& block) {
    protocol::Bytes out;
    out.reserve(17);
    protocol::write_player_id(out, player);
    write_address_block(out, block);
    return out;
}

protocol::DecodeResult<PlayerBlockRecord> decode_player_block_record(protocol::ByteSpan body) {
    protocol::ByteReader r(body);
    PlayerBlockRecord record;
    record.player = protocol::read_player_id(r);
    record.block = read_address_block(r);
    if (r.ok() && !record.block.known()) r.fail(protocol::DecodeErrorKind::UnsupportedMessageKind, 0);
    return r.finish(std::move(record));
}

}  // namespace vyr::server
