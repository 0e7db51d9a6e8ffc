// Where a player last proved its identity from, as the save file carries it,
// so that after a restart what the player holds is charged to that address
// block again (block_networks.hpp) instead of to none.
//
// A record is the player id (8 bytes, little endian), the block's family (1
// byte: 4 or 6) and its bits (8 bytes, little endian): 17 bytes. The player
// table keeps one per identity whose block is known, encoded once when the
// block changes, so a save takes them without copying them
// (shared_records.hpp).
#pragma once

#include "base/address_key.hpp"
#include "protocol/decode_error.hpp"
#include "protocol/identifiers.hpp"
#include "protocol/primitives.hpp"

namespace vyr::server {

struct PlayerBlockRecord {
    protocol::PlayerId player;  // never 0
    AddressBlock block;         // known
    friend bool operator==(const PlayerBlockRecord&, const PlayerBlockRecord&) = default;
};

// The 9 bytes of a block: its family, then its bits.
void write_address_block(protocol::Bytes& out, const AddressBlock& block);
// Fails the reader on a family other than 0, 4 or 6.
AddressBlock read_address_block(protocol::ByteReader& r);

// Whom an entry of the created-actor and moved-reference tables is charged
// to: the address block it was made from and the player that made it, each
// where known.
struct EntryMaker {
    AddressBlock block;
    protocol::PlayerId player;  // 0: not known
    friend bool operator==(const EntryMaker&, const EntryMaker&) = default;
};

// The tail of those entries' save records: nothing where neither is known;
// the block (9 bytes) where only it is known; the block (9 zero bytes where
// not known) and then the player id (8 bytes) where the player is known.
// Records of files before version 17 never carry the player id.
void write_entry_maker(protocol::Bytes& out, const EntryMaker& maker);
// Reads the tail, which ends the record. `names_player`: the record is of a
// file that may carry the player id (version 17 on); otherwise 8 more bytes
// are left unread, so the record is refused as too long. Fails the reader
// on a block that is present but not known, unless it is the zero block
// before a player id, and on a player id of 0.
EntryMaker read_entry_maker(protocol::ByteReader& r, bool names_player);

protocol::Bytes encode_player_block_record(protocol::PlayerId player, const AddressBlock& block);
// Refuses a player id of 0 and a block that is not known.
protocol::DecodeResult<PlayerBlockRecord> decode_player_block_record(protocol::ByteSpan body);

}  // namespace vyr::server
