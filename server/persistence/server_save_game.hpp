// One save of the server's durable state and its file format, "VYRG".
//
// The file is a header (the magic and a 16-bit version), seven sections,
// from version 7 the next player id, from version 8 an eighth section,
// from version 9 two more, from version 10 one more, the next quest
// sequence and the next world-mutation sequence (64-bit numbers after the
// last section), from version 11 one more section at the end, from
// version 12 three more after it, from version 13 one more after
// those, from version 14 the next server reference id (a 64-bit number
// after the last section), from version 15 one more section after it, and
// from version 16 one more after that. Version 17 adds no section: its
// created-actor and moved-reference records may end with their maker's
// player id. Version 18 adds none either: its created-actor records carry
// the local cell the actor stands in, and its cell-name records the last
// simulator of the cell under the id.
// A section is a 64-bit record count and that many frames; a frame is a
// 32-bit body length and the body. Bodies are the durable record encodings
// of the protocol, except for the two record kinds defined here (container
// operations and identity sessions), the quest record, which the file wraps
// with its stage history, and the player block, container payer, new
// identity, created actor, actor cell, moved reference and cell name
// records (session/core/player_block_record.hpp,
// session/core/created_actor_record.hpp,
// session/core/container_payer_record.hpp,
// session/core/identity_window_record.hpp,
// session/core/actor_cell_record.hpp,
// session/core/moved_reference_record.hpp,
// session/core/operation_answer_table.hpp,
// session/core/cell_name_record.hpp).
//
//   version  sections present                      record layouts
//   1        world mutations, containers           older (`_v37` decoders)
//   2        + container operations                older
//   3        + environments                        older
//   4        + quests                              older
//   5        + globals                             older
//   6        (no new section)                      current
//   7        + identity sessions, next player id   current
//   8        + created actors (after the player id) current
//   9        + player blocks, container payers       current
//   10       + new identities, next quest sequence,
//              next world-mutation sequence          current
//   11       + actor cells (at the end)              current
//   12       + world reference answers, actor
//              reference answers, committed container
//              operations (at the end)               current
//   13       + visitor records (at the end): the
//              8-byte sequence of each world-mutation
//              record a visitor made, ascending      current
//   14       + next server reference id (at the end) current
//   15       + moved references (at the end)         current
//   16       + cell names (at the end): the portable
//              id and local cell of each cell in use
//              or in its grace                       current
//   17       (no new section) created actors and
//              moved references may end with the
//              player id of their maker (8 bytes)    current
//   18       (no new section) created actors carry
//              their local cell (optional, after the
//              identity), cell names their last
//              simulator's player id (8 bytes, 0 for
//              none, at the end)                     current
//
// The writer always produces version 18; the reader accepts 1 to 18. A file
// without the version 9 sections restores what players brought in charged
// to nobody; one without the version 10 ones gives every block a fresh
// hourly share of new identities and continues the quest and world-mutation
// numbers after the highest kept; one without the version 11 section puts
// every created actor back in the cell it was created in; one without the
// version 12 ones answers a creation or a container operation repeated after
// the restart as before, from the container operations alone; one without
// the version 13 section counts every world-mutation record as its cell's
// simulator's; one without the version 14 number hands out ids after the
// highest the file names; one without the version 15 section puts every
// loose object back in the cell its identity names; one without the version
// 16 section learns every portable cell id again from the players' reports;
// one before version 17 names no created actor's or moved reference's maker,
// so a restart charges each to its block alone (to no player's share, and
// within its block to no key: share_ledger.hpp); one before version 18
// binds each created actor to the cell its id names at the restart, and
// lets no returning simulator move a restored cell's id at once (it waits
// for the grace, as any report naming another cell).
// A section
// a version lacks is absent from the file, not written empty, and reads back
// as an empty list.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "persistence/save_limits.hpp"
#include "protocol/container_values.hpp"
#include "protocol/decode_error.hpp"
#include "protocol/environment_values.hpp"
#include "protocol/error_format.hpp"
#include "protocol/identifiers.hpp"
#include "protocol/primitives.hpp"
#include "protocol/world_values.hpp"
#include "session/core/created_actor_record.hpp"
#include "session/core/save_game.hpp"

namespace vyr::server {

inline constexpr protocol::Magic server_save_magic{'V', 'Y', 'R', 'G'};
inline constexpr std::uint16_t server_save_version = 18;

// Why a save file was refused. `value` carries the version, body length or
// trailing byte count; `magic` the four bytes of a BadMagic; `cause` the
// record decoder's error of the *Decode kinds.
struct ServerSaveGameError {
    enum class Kind : std::uint8_t {
        MessageTooShort,
        BadMagic,
        UnsupportedVersion,
        RecordTooLarge,
        WorldMutationDecode,
        ContainerDecode,
        ContainerOperationDecode,
        EnvironmentDecode,
        QuestDecode,
        GlobalVariableDecode,
        IdentitySessionDecode,
        CreatedActorDecode,
        PlayerBlockDecode,
        ContainerPayerDecode,
        NewIdentityDecode,
        ActorCellDecode,
        OperationAnswerDecode,
        VisitorRecordDecode,
        MovedReferenceDecode,
        CellNameDecode,
        TrailingBytes,
    };
    Kind kind = Kind::MessageTooShort;
    std::uint64_t value = 0;
    protocol::Magic magic{};
    protocol::ProtocolDecodeError cause{};
    friend bool operator==(const ServerSaveGameError&, const ServerSaveGameError&) = default;
};

// The version 18 encoding of the whole save. Refuses a save holding a record
// the reader would refuse or read back cut short (see save_limits.hpp)
// instead of writing a file that cannot be loaded again.
std::expected<protocol::Bytes, SaveEncodeError> encode_server_save_game(const ServerSaveGame& save);
// The same bytes from a save taken for encoding off the runtime lock.
std::expected<protocol::Bytes, SaveEncodeError> encode_server_save_game(const SaveGameSource& source);

// Decodes a file of any version from 1 to 18. All or nothing: on failure no
// record decoded before it is returned. Never reserves memory from a count
// it read, so a forged count costs no more than the input's own size.
std::expected<ServerSaveGame, ServerSaveGameError> decode_server_save_game(protocol::ByteSpan bytes);

// The record bodies the file defines itself, current and older layouts.
protocol::DecodeResult<ContainerOperationRecord> decode_container_operation_record(protocol::ByteSpan body);
protocol::DecodeResult<ContainerOperationRecord> decode_container_operation_record_v37(protocol::ByteSpan body);

}  // namespace vyr::server

template <>
struct fmt::formatter<vyr::server::ServerSaveGameError> : vyr::protocol::ErrorFormatSpec {
    format_context::iterator format(const vyr::server::ServerSaveGameError& e, format_context& ctx) const;
};
