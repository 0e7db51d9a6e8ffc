/*
 * Encodes and decodes the server save file: a header, then sections that are each a 64-bit count
 * followed by length-prefixed frames, with bare 64-bit counters between some of them. Both
 * encode_server_save_game overloads pass section writers to encode_save, which fixes the order of
 * the main parts; decoding reads the same order back and stops after the last section the file's
 * version has. Nothing in the bytes names a section, so the writers and read_later_sections must
 * agree on the order exactly. The first failure ends either direction, and the half-built result
 * is dropped.
 */
#include "persistence/server_save_game.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "persistence/save_reader.hpp"
#include "protocol/records.hpp"
#include "session/core/created_actor_record.hpp"
#include "session/core/identity_save_record.hpp"

namespace vyr::server {

namespace {

using protocol::Bytes;
using protocol::ByteSpan;
using protocol::DecodeErrorKind;
using protocol::DecodeResult;
using protocol::ProtocolDecodeError;
using Kind = ServerSaveGameError::Kind;

// ---- display ----

std::string_view kind_name(Kind kind) {
    // These names appear in the debug text only. A new decode kind also needs an entry in
    // decoded_subject, or its message would read "failed to decode : " with no subject.
    switch (kind) {
    case Kind::MessageTooShort: return "MessageTooShort";
    case Kind::BadMagic: return "BadMagic";
    case Kind::UnsupportedVersion: return "UnsupportedVersion";
    case Kind::RecordTooLarge: return "RecordTooLarge";
    case Kind::WorldMutationDecode: return "WorldMutationDecode";
    case Kind::ContainerDecode: return "ContainerDecode";
    case Kind::ContainerOperationDecode: return "ContainerOperationDecode";
    case Kind::EnvironmentDecode: return "EnvironmentDecode";
    case Kind::QuestDecode: return "QuestDecode";
    case Kind::GlobalVariableDecode: return "GlobalVariableDecode";
    case Kind::IdentitySessionDecode: return "IdentitySessionDecode";
    case Kind::CreatedActorDecode: return "CreatedActorDecode";
    case Kind::PlayerBlockDecode: return "PlayerBlockDecode";
    case Kind::ContainerPayerDecode: return "ContainerPayerDecode";
    case Kind::NewIdentityDecode: return "NewIdentityDecode";
    case Kind::ActorCellDecode: return "ActorCellDecode";
    case Kind::OperationAnswerDecode: return "OperationAnswerDecode";
    case Kind::VisitorRecordDecode: return "VisitorRecordDecode";
    case Kind::MovedReferenceDecode: return "MovedReferenceDecode";
    case Kind::CellNameDecode: return "CellNameDecode";
    case Kind::TrailingBytes: return "TrailingBytes";
    }
    return "Unknown";
}

// The subject of a *Decode kind's text, or empty for the other kinds.
std::string_view decoded_subject(Kind kind) {
    switch (kind) {
    case Kind::WorldMutationDecode: return "world mutation record";
    case Kind::ContainerDecode: return "container snapshot";
    case Kind::ContainerOperationDecode: return "container operation record";
    case Kind::EnvironmentDecode: return "environment snapshot";
    case Kind::QuestDecode: return "quest record";
    case Kind::GlobalVariableDecode: return "global variable record";
    case Kind::IdentitySessionDecode: return "identity session record";
    case Kind::CreatedActorDecode: return "created actor record";
    case Kind::PlayerBlockDecode: return "player block record";
    case Kind::ContainerPayerDecode: return "container payer record";
    case Kind::NewIdentityDecode: return "new identity record";
    case Kind::ActorCellDecode: return "actor cell record";
    case Kind::OperationAnswerDecode: return "operation answer record";
    case Kind::VisitorRecordDecode: return "visitor record";
    case Kind::MovedReferenceDecode: return "moved reference record";
    case Kind::CellNameDecode: return "cell name record";
    default: return {};
    }
}

// ---- visitor records: a world-mutation record's sequence, 8 bytes ----

std::uint64_t visitor_record_sequence(const Bytes& body) {
    // The sort key for visitor bodies. Comparing the numbers matters because the bytes are
    // little-endian: 256 begins with 00 01 and 1 with 01 00, so a byte-by-byte comparison would
    // put 256 first.
    protocol::ByteReader r(body);
    return r.read_u64();
}

DecodeResult<std::uint64_t> decode_visitor_record(ByteSpan body) {
    protocol::ByteReader r(body);
    std::uint64_t sequence = r.read_u64();
    return r.finish(std::move(sequence));
}

// ---- writing ----

void write_container_operation(Bytes& out, const ContainerOperationRecord& record) {
    // The player id must come first and take exactly 8 bytes, because decode_operation splits the
    // body there and hands the rest to the transaction result decoder.
    protocol::write_player_id(out, record.player_id);
    protocol::write_container_transaction_result(out, record.result);
}

void write_quest_durable(Bytes& out, const QuestDurableRecord& quest) {
    // The encoded body must have the layout decode_quest_durable takes apart: a 32-bit length, the
    // quest record of that length, a 16-bit stage count, then the stages at 16 bits each.
    protocol::write_raw(out, encode_quest_save_record(quest));
}

void write_identity_session(Bytes& out, const IdentitySessionRecord& session) {
    // The body must match decode_identity_session: one kind byte, the key, whose length depends on
    // the kind, then the player id.
    protocol::write_raw(out, encode_identity_save_record(session.identity, session.player_id));
}

// The check for sections whose records get no list count of their own. Their frames are still
// measured by write_frame, so an oversized body is refused all the same.
SaveCheck no_lists(const auto&) { return {}; }
// The snapshot check names the Containers section in its refusal; write_section overwrites that
// with ContainerOperations and the record's position.
SaveCheck operation_lists(const ContainerOperationRecord& r) { return check_list_lengths(r.result.snapshot); }
SaveCheck quest_lists(const QuestDurableRecord& q) {
    // The limit itself is allowed: 65,535 stages still fit the 16-bit count that read_stages reads
    // back.
    if (q.stage_history.size() <= list_element_limit) return {};
    return std::unexpected(SaveEncodeError{SaveEncodeError::Kind::ListTooLong, SaveSection::Quests, 0,
                                           q.stage_history.size(), list_element_limit});
}
// A named wrapper is needed because check_list_lengths is overloaded, and an overloaded name
// cannot be passed where the parameter type is deduced.
SaveCheck snapshot_lists(const protocol::ContainerSnapshot& s) { return check_list_lengths(s); }

// Takes the count from the vector, so the count written and the frames that follow cannot differ.
template <class T, class Check, class Write>
SaveCheck write_section(Bytes& out, SaveSection section, const std::vector<T>& items, Check&& check, Write&& write) {
    // The six-argument template lives in the enclosing namespace, where this one hides it from
    // ordinary lookup. It is found through its argument of type SaveSection, whose namespace is
    // searched as well, so the call does not come back here.
    return write_section(out, section, items.size(), items, check, write);
}

// A section of records the session keeps encoded (see
// session/core/shared_records.hpp): the same frames the values would make. The
// session refuses growth past what a record may hold, so the frame check
// here only guards against a bug.
SaveCheck write_encoded_section(Bytes& out, SaveSection section, const SharedRecordChunks& records) {
    // The count is written before the bodies are walked, so records.size must equal the number of
    // bodies records_of yields. Were it larger, the reader would take the bytes of the next
    // section for missing frames.
    protocol::write_u64(out, records.size);
    std::size_t i = 0;
    for (const Bytes& body : records_of(records)) {
        if (auto r = write_frame(out, section, i, [&](Bytes& b) { protocol::write_raw(b, body); }); !r) return r;
        ++i;
    }
    return {};
}

// A section of encoded records the session keeps in no order, written in
// the file's order: sorted here, off the runtime lock.
template <class Before>
SaveCheck write_sorted_encoded_section(Bytes& out, SaveSection section, const SharedRecordChunks& records,
                                       Before&& before) {
    // Only pointers are gathered and sorted, so each body is copied once, into `out`. They point
    // into the bodies of `records`, which must stay unchanged until the loop below has finished.
    std::vector<const Bytes*> sorted;
    sorted.reserve(records.size);
    for (const Bytes& body : records_of(records)) sorted.push_back(&body);
    // Stable, so bodies that `before` ranks as equal keep the order the session gave them, and the
    // same input gives the same bytes.
    std::ranges::stable_sort(sorted, [&before](const Bytes* a, const Bytes* b) { return before(*a, *b); });
    protocol::write_u64(out, sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        // The position reported in a refusal is the one in sorted order, that is, the position in
        // the file and not in the session's chunks.
        if (auto r = write_frame(out, section, i, [&](Bytes& b) { protocol::write_raw(b, *sorted[i]); }); !r) return r;
    }
    return {};
}

// The version 10 part, after the container payers.
SaveCheck write_identity_window(Bytes& out, const std::vector<NewIdentityRecord>& window,
                                std::uint64_t next_quest_sequence) {
    SaveCheck r = write_section(
        out, SaveSection::NewIdentities, window, no_lists<NewIdentityRecord>,
        [](Bytes& b, const NewIdentityRecord& record) { protocol::write_raw(b, encode_new_identity_record(record)); });
    // The quest counter follows the window without a frame or a count. It is written only if the
    // window was accepted, and read_identity_window reads it back directly after the last new
    // identity.
    if (r) protocol::write_u64(out, next_quest_sequence);
    return r;
}

// The version 16 part, after the moved references.
SaveCheck write_cell_names(Bytes& out, const std::vector<CellNameRecord>& names) {
    // Both encoders end with this section. The decoder refuses bytes left after the last section
    // it knows, so anything added after it needs a higher file version and a matching read.
    return write_section(out, SaveSection::CellNames, names, no_lists<CellNameRecord>,
                         [](Bytes& b, const CellNameRecord& n) { protocol::write_raw(b, encode_cell_name_record(n)); });
}

// The whole file; `mutations` is any range of `count` world-mutation records,
// the two container sections are written by `write_containers`, which holds
// `container_count` snapshots, the quest and identity sections by their
// own writers, and the created actors, player blocks, container payers, the
// next world-mutation sequence and the actor cells by `write_after_player_id`.
template <class Mutations, class WriteContainers, class WriteQuests, class WriteIdentities, class WriteAfterPlayerId>
std::expected<Bytes, SaveEncodeError> encode_save(std::size_t count, const Mutations& mutations,
                                                  std::size_t container_count, WriteContainers&& write_containers,
                                                  const std::vector<protocol::EnvironmentSnapshot>& environments,
                                                  WriteQuests&& write_quests,
                                                  const std::vector<protocol::GlobalVariableRecord>& globals,
                                                  WriteIdentities&& write_identities, std::uint64_t next_player_id,
                                                  WriteAfterPlayerId&& write_after_player_id) {
    // The usual size of a world-mutation record or container snapshot frame;
    // the buffer grows past it when records are larger.
    constexpr std::size_t usual_record_bytes = 128;
    Bytes out;
    // A starting size only, to save regrowth: 1,000 mutations and 200 snapshots reserve 128 *
    // 1,200 + 16 = 153,616 bytes. The other sections are not counted, and the buffer grows for
    // them.
    out.reserve(usual_record_bytes * (count + container_count) + 16);
    // The header is the 4-byte magic and the 16-bit version, 6 bytes in all, which is what
    // read_header expects. The encoders write the current version only; older layouts exist on the
    // reading side alone.
    protocol::write_raw(out, server_save_magic);
    protocol::write_u16(out, server_save_version);

    // `r` holds a value until a section is refused, and from then on each `if (r)` skips the
    // sections after it. The first refusal is therefore the one returned, and the partly filled
    // buffer never leaves this function.
    SaveCheck r = write_world_mutation_section(out, count, mutations);
    if (r) r = write_containers(out);
    if (r)
        r = write_section(out, SaveSection::Environments, environments, no_lists<protocol::EnvironmentSnapshot>,
                          protocol::write_environment_snapshot);
    if (r) r = write_quests(out);
    if (r)
        r = write_section(out, SaveSection::Globals, globals, no_lists<protocol::GlobalVariableRecord>,
                          protocol::write_global_variable_record);
    if (r) r = write_identities(out);
    if (!r) return std::unexpected(r.error());
    // A bare 64-bit number between two sections. It stands directly after the identity sessions,
    // where version 7 readers look for it, so nothing may be put between the two.
    protocol::write_u64(out, next_player_id);
    if (r = write_after_player_id(out); !r) return std::unexpected(r.error());
    return out;
}

// ---- reading ----

ServerSaveGameError error_of(Kind kind, std::uint64_t value = 0) { return {kind, value, {}, {}}; }

// Reads the stage list behind the quest record, starting after the 4-byte length and the record
// itself. The caller has already checked that the 2-byte count lies inside the body.
DecodeResult<std::vector<std::uint16_t>> read_stages(ByteSpan body, std::size_t record_length) {
    protocol::ByteReader r(body, 4 + record_length);
    const std::uint16_t count = r.read_u16();
    // The body must be filled exactly. A 30-byte quest record with 3 stages takes 4 + 30 + 2 + 6 =
    // 42 bytes, and the test computes 2 * 3 + 30 + 6 = 42. Since this precedes the reserve and the
    // loop, the count is known to fit the body; a longer body is refused with the same error as a
    // shorter one.
    if (2u * count + record_length + 6 != body.size()) {
        return std::unexpected(ProtocolDecodeError::make(DecodeErrorKind::MessageTooShort));
    }
    std::vector<std::uint16_t> stages;
    stages.reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) stages.push_back(r.read_u16());
    return r.finish(std::move(stages));
}

DecodeResult<QuestDurableRecord> decode_quest_durable(ByteSpan body) {
    const auto too_short = std::unexpected(ProtocolDecodeError::make(DecodeErrorKind::MessageTooShort));
    if (body.size() < 4) return too_short;
    protocol::ByteReader r(body);
    const std::size_t length = r.read_u32();
    // Six is the 4-byte length plus the 2-byte stage count. Passing this keeps the subspan below
    // inside the body and lets read_stages read its count; in a 20-byte body the quest record may
    // take at most 14 bytes.
    if (length + 6 > body.size()) return too_short;
    auto record = protocol::decode_quest_record(body.subspan(4, length));
    if (!record) return std::unexpected(record.error());
    auto stages = read_stages(body, length);
    if (!stages) return std::unexpected(stages.error());
    // The record and its stages are put together only once both have decoded, so a damaged stage
    // list discards the quest record too.
    return QuestDurableRecord{std::move(*record), std::move(*stages)};
}

DecodeResult<IdentitySessionRecord> decode_identity_session(ByteSpan body) {
    if (body.empty()) return std::unexpected(ProtocolDecodeError::make(DecodeErrorKind::MessageTooShort));
    // Reading starts at offset 1, past the kind byte. The empty check above must come first, since
    // body[0] is read next.
    protocol::ByteReader r(body, 1);
    const std::uint8_t kind = body[0];
    std::optional<IdentityKey> identity;
    // The length is tested for equality per kind: 1 + 32 + 8 = 41 bytes for a local key, 1 + 16 +
    // 8 = 25 for a kernel key. Any other length leaves `identity` empty and ends in the
    // MessageTooShort below, even when the body is too long.
    if (kind == 0 && body.size() == 41) identity = IdentityKey::local(r.read_array<32>());
    if (kind == 1 && body.size() == 25) identity = IdentityKey::kernel(r.read_array<16>());
    // Tested before the empty identity, so that an unknown kind is reported with its number and
    // not as a body of the wrong length.
    if (kind > 1) return std::unexpected(ProtocolDecodeError::make(DecodeErrorKind::UnsupportedMessageKind, kind));
    if (!identity) return std::unexpected(ProtocolDecodeError::make(DecodeErrorKind::MessageTooShort));
    const protocol::PlayerId player = protocol::read_player_id(r);
    if (!r.ok()) return std::unexpected(r.error());
    return IdentitySessionRecord{player, std::move(*identity)};
}

DecodeResult<ContainerOperationRecord> decode_operation(ByteSpan body, bool legacy) {
    if (body.size() < 8) return std::unexpected(ProtocolDecodeError::make(DecodeErrorKind::MessageTooShort));
    // This reader sees the 8 bytes of the player id and nothing more. The result decoder gets the
    // bytes from offset 8 on; a body of exactly 8 bytes passes the size test and leaves it an
    // empty span.
    protocol::ByteReader r(body.first(8));
    const protocol::PlayerId player = protocol::read_player_id(r);
    if (!r.ok()) return std::unexpected(r.error());
    // Only the transaction result differs between the two formats; the player id in front of it is
    // read the same way for both.
    auto result = legacy ? protocol::decode_container_transaction_result_v37(body.subspan(8))
                         : protocol::decode_container_transaction_result(body.subspan(8));
    if (!result) return std::unexpected(result.error());
    return ContainerOperationRecord{player, std::move(*result)};
}

// The version 10 part: the new identities of the last hour, then the next
// quest sequence.
std::expected<void, ServerSaveGameError> read_identity_window(SaveReader<ServerSaveGameError>& in,
                                                              ServerSaveGame& save) {
    auto window = in.read_records<NewIdentityRecord>(decode_new_identity_record, Kind::NewIdentityDecode);
    if (!window) return std::unexpected(window.error());
    // Stored before the counter is read, so a file cut off at the counter leaves `save` partly
    // filled. The caller passes the error up and discards `save`.
    save.new_identities = std::move(*window);
    auto next = in.read_u64();
    if (!next) return std::unexpected(next.error());
    save.next_quest_sequence = *next;
    return {};
}

// The sections after the first two, as far as `version` has them.
std::expected<void, ServerSaveGameError> read_later_sections(SaveReader<ServerSaveGameError>& in, std::uint16_t version,
                                                             bool legacy, ServerSaveGame& save) {
    // The `legacy` flag is bound here because read_records calls its decoder with the body alone.
    const auto operation = [legacy](ByteSpan b) { return decode_operation(b, legacy); };
    // Reads one section into its field. The field is assigned only when every frame decoded, so a
    // damaged section leaves it as it was, and `kind` tells which sort of record failed.
    const auto read = [&in]<class T>(std::vector<T>& into, auto&& decode, Kind kind) {
        auto records = in.read_records<T>(decode, kind);
        if (records) into = std::move(*records);
        // Moving the vector out leaves `records` still holding a value, so has_value() is true
        // here whenever the read succeeded.
        return records.has_value() ? std::expected<void, ServerSaveGameError>{} : std::unexpected(records.error());
    };
    // The version tests below follow the order of the file, and each one stands for a part that
    // version added. A version 4 file, for example, is read through the quests and then every
    // later test is false. Fields of absent sections keep their defaults. Because `ok` is tested
    // first each time, nothing is read from a position left by a failed section.
    std::expected<void, ServerSaveGameError> ok;
    if (ok && version >= 2) ok = read(save.container_operations, operation, Kind::ContainerOperationDecode);
    if (ok && version >= 3)
        ok = read(save.environments, protocol::decode_environment_snapshot, Kind::EnvironmentDecode);
    if (ok && version >= 4) ok = read(save.quests, decode_quest_durable, Kind::QuestDecode);
    if (ok && version >= 5)
        ok = read(save.globals, protocol::decode_global_variable_record, Kind::GlobalVariableDecode);
    // There is no step for version 6, because it added no section. It differs from version 5 in
    // its record formats, which the `legacy` flag covers.
    if (ok && version >= 7) ok = read(save.identity_sessions, decode_identity_session, Kind::IdentitySessionDecode);
    if (ok && version >= 7) {
        auto next = in.read_u64();
        if (!next) return std::unexpected(next.error());
        save.next_player_id = *next;
    }
    // Lets the user of the save tell a file from before version 8, which has no such section, from
    // a later one whose list is merely empty.
    save.holds_created_actors = version >= 8;
    // Makers are named from version 17: an older record carrying more is
    // refused as too long.
    const bool names_makers = version >= 17;
    // Actors' local cells and cells' last simulators are named from
    // version 18.
    const bool names_local_cells = version >= 18;
    if (ok && version >= 8) {
        // Decoded into a list of its own because take_created_actors distributes the records over
        // `save`. After a failed read that list is empty, and the error in `ok` ends the decoding
        // anyway.
        std::vector<CreatedActorRecord> actors;
        ok = read(
            actors,
            [names_makers, names_local_cells](ByteSpan b) {
                return decode_created_actor_record(b, names_makers, names_local_cells);
            },
            Kind::CreatedActorDecode);
        take_created_actors(std::move(actors), save);
    }
    if (ok && version >= 9) ok = read(save.player_blocks, decode_player_block_record, Kind::PlayerBlockDecode);
    if (ok && version >= 9) ok = read(save.container_payers, decode_container_payer_record, Kind::ContainerPayerDecode);
    // Version 10 added two parts in a row: the identity window with the quest counter, then the
    // world-mutation counter. They must be read in this order, as the counters are plain numbers
    // and a swap would go unnoticed.
    if (ok && version >= 10) ok = read_identity_window(in, save);
    if (ok && version >= 10) {
        auto next = in.read_u64();
        if (!next) return std::unexpected(next.error());
        save.next_world_mutation_sequence = *next;
    }
    if (ok && version >= 11) ok = read(save.actor_cells, decode_actor_cell_record, Kind::ActorCellDecode);
    // The three lists share one record format and one error kind, so a failure here does not say
    // which list it was in. Their order must be the one the encoders use: lists in the wrong order
    // would decode without an error into the wrong fields.
    for (auto* answers :
         {&save.world_reference_answers, &save.actor_reference_answers, &save.committed_container_operations}) {
        if (ok && version >= 12) ok = read(*answers, decode_operation_answer_record, Kind::OperationAnswerDecode);
    }
    if (ok && version >= 13) ok = read(save.visitor_records, decode_visitor_record, Kind::VisitorRecordDecode);
    if (ok && version >= 14) {
        auto next = in.read_u64();
        if (!next) return std::unexpected(next.error());
        save.next_server_ref_id = *next;
    }
    // The moved references and the cell names are older than some of the fields in their records,
    // so their decoders are told by flag which fields this file's version carries. A version 15
    // file has moved references without makers.
    if (ok && version >= 15)
        ok = read(
            save.moved_references,
            [names_makers](ByteSpan b) { return decode_moved_reference_record(b, names_makers); },
            Kind::MovedReferenceDecode);
    if (ok && version >= 16)
        ok = read(
            save.cell_names, [names_local_cells](ByteSpan b) { return decode_cell_name_record(b, names_local_cells); },
            Kind::CellNameDecode);
    return ok;
}

}  // namespace

static std::string to_string(const ServerSaveGameError& e) {
    switch (e.kind) {
    case Kind::MessageTooShort: return "server save game is too short";
    case Kind::BadMagic: return fmt::format("bad server save game magic [{}]", fmt::join(e.magic, ", "));
    case Kind::UnsupportedVersion: return fmt::format("unsupported server save game version {}", e.value);
    case Kind::RecordTooLarge: return fmt::format("server save game record is too large ({} bytes)", e.value);
    case Kind::TrailingBytes: return fmt::format("server save game has {} trailing bytes", e.value);
    // Every kind not named above is a decode kind, whose `cause` holds the record decoder's error,
    // so a damaged quest reads "failed to decode quest record: " and then that error.
    default: return fmt::format("failed to decode {}: {}", decoded_subject(e.kind), e.cause);
    }
}

static std::string debug_string(const ServerSaveGameError& e) {
    switch (e.kind) {
    case Kind::MessageTooShort: return std::string(kind_name(e.kind));
    case Kind::BadMagic: return fmt::format("BadMagic([{}])", fmt::join(e.magic, ", "));
    case Kind::UnsupportedVersion:
    case Kind::RecordTooLarge:
    case Kind::TrailingBytes: return fmt::format("{}({})", kind_name(e.kind), e.value);
    // The cause is printed quoted and escaped, while the numeric kinds above show their value
    // bare, as in TrailingBytes(3).
    default: return fmt::format("{}({:?})", kind_name(e.kind), e.cause);
    }
}

// Encodes from plain values. The vectors are written in the order they stand, without sorting, so
// quests, identity sessions and visitor records must already be in file order to give the same
// bytes as the other overload.
std::expected<Bytes, SaveEncodeError> encode_server_save_game(const ServerSaveGame& save) {
    const auto write_containers = [&save](Bytes& out) {
        // The operations must follow the snapshots within this one writer, since encode_save goes
        // straight on to the environments.
        SaveCheck r = write_section(out, SaveSection::Containers, save.containers, snapshot_lists,
                                    protocol::write_container_snapshot);
        if (r)
            r = write_section(out, SaveSection::ContainerOperations, save.container_operations, operation_lists,
                              write_container_operation);
        return r;
    };
    const auto write_quests = [&save](Bytes& out) {
        return write_section(out, SaveSection::Quests, save.quests, quest_lists, write_quest_durable);
    };
    const auto write_identities = [&save](Bytes& out) {
        return write_section(out, SaveSection::IdentitySessions, save.identity_sessions,
                             no_lists<IdentitySessionRecord>, write_identity_session);
    };
    const auto write_after_player_id = [&save](Bytes& out) {
        // An actor's maker and cell are looked up in `save` by the actor's position, which
        // write_section does not pass to its writer. So the section is written over a list of
        // positions 0, 1, 2 and so on, and each one fetches all three values.
        std::vector<std::size_t> actor_order(save.created_actors.size());
        for (std::size_t i = 0; i < actor_order.size(); ++i) actor_order[i] = i;
        SaveCheck r = write_section(
            out, SaveSection::CreatedActors, actor_order, no_lists<std::size_t>, [&save](Bytes& b, std::size_t i) {
                protocol::write_raw(b, encode_created_actor_record(save.created_actors[i], created_actor_maker(save, i),
                                                                   created_actor_cell(save, i)));
            });
        if (r)
            r = write_section(out, SaveSection::PlayerBlocks, save.player_blocks, no_lists<PlayerBlockRecord>,
                              [](Bytes& b, const PlayerBlockRecord& p) {
                                  protocol::write_raw(b, encode_player_block_record(p.player, p.block));
                              });
        if (r)
            r = write_section(out, SaveSection::ContainerPayers, save.container_payers, no_lists<ContainerPayerRecord>,
                              [](Bytes& b, const ContainerPayerRecord& p) {
                                  protocol::write_raw(b,
                                                      encode_container_payer_record(p.container, p.creator, p.adders));
                              });
        if (r) r = write_identity_window(out, save.new_identities, save.next_quest_sequence);
        if (r) protocol::write_u64(out, save.next_world_mutation_sequence);
        if (r)
            r = write_section(out, SaveSection::ActorCells, save.actor_cells, no_lists<ActorCellRecord>,
                              [](Bytes& b, const ActorCellRecord& c) {
                                  protocol::write_raw(b, encode_actor_cell_record(c.actor, c.cell));
                              });
        // One writer serves all three answer lists, as one decoder does on the reading side; only
        // the section named in a refusal differs.
        const auto write_answer = [](Bytes& b, const OperationAnswerRecord& a) {
            protocol::write_raw(b, encode_operation_answer_record(a));
        };
        if (r)
            r = write_section(out, SaveSection::WorldReferenceAnswers, save.world_reference_answers,
                              no_lists<OperationAnswerRecord>, write_answer);
        if (r)
            r = write_section(out, SaveSection::ActorReferenceAnswers, save.actor_reference_answers,
                              no_lists<OperationAnswerRecord>, write_answer);
        if (r)
            r = write_section(out, SaveSection::CommittedContainerOperations, save.committed_container_operations,
                              no_lists<OperationAnswerRecord>, write_answer);
        if (r)
            r = write_section(out, SaveSection::VisitorRecords, save.visitor_records, no_lists<std::uint64_t>,
                              [](Bytes& b, std::uint64_t sequence) { protocol::write_u64(b, sequence); });
        // Written bare between the visitor records and the moved references, where
        // read_later_sections expects it from version 14 on.
        if (r) protocol::write_u64(out, save.next_server_ref_id);
        if (r)
            r = write_section(
                out, SaveSection::MovedReferences, save.moved_references, no_lists<MovedReferenceRecord>,
                [](Bytes& b, const MovedReferenceRecord& m) {
                    protocol::write_raw(b, encode_moved_reference_record(m.reference, m.cell, {m.block, m.mover}));
                });
        if (r) r = write_cell_names(out, save.cell_names);
        return r;
    };
    // The writers capture `save` by reference and run inside this call, so nothing of them
    // outlives it.
    return encode_save(save.world_mutations.size(), save.world_mutations, save.containers.size(), write_containers,
                       save.environments, write_quests, save.globals, write_identities, save.next_player_id,
                       write_after_player_id);
}

// Encodes from the running session's state, most of which arrives as finished record bodies that
// are only framed here. World mutations, environments, global variables, new identities and cell
// names are still encoded from values. A section added or moved here must change in the other
// overload and in read_later_sections too.
std::expected<Bytes, SaveEncodeError> encode_server_save_game(const SaveGameSource& source) {
    const ContainerSaveRecords& containers = source.containers;
    const auto write_containers = [&containers](Bytes& out) {
        SaveCheck r = write_encoded_section(out, SaveSection::Containers, containers.containers);
        if (r) r = write_encoded_section(out, SaveSection::ContainerOperations, containers.container_operations);
        return r;
    };
    // The session keeps no stage history longer than a list may be, so the
    // quest bodies need no list check here (see write_encoded_section).
    const auto write_quests = [&source](Bytes& out) {
        // Quests come in no fixed order and are sorted by the sequence read out of each body.
        // Unsorted, the same state could give different bytes from one save to the next, and a
        // caller comparing them with the last save would write the file again.
        return write_sorted_encoded_section(out, SaveSection::Quests, source.quests,
                                            [](const Bytes& a, const Bytes& b) {
                                                return quest_save_record_sequence(a) < quest_save_record_sequence(b);
                                            });
    };
    const auto write_identities = [&source](Bytes& out) {
        return write_sorted_encoded_section(
            out, SaveSection::IdentitySessions, source.identity_sessions,
            [](const Bytes& a, const Bytes& b) { return identity_save_record_before(a, b); });
    };
    const auto write_after_player_id = [&source](Bytes& out) {
        SaveCheck r = write_encoded_section(out, SaveSection::CreatedActors, source.created_actors);
        if (r) r = write_encoded_section(out, SaveSection::PlayerBlocks, source.player_blocks);
        if (r) r = write_encoded_section(out, SaveSection::ContainerPayers, source.containers.container_payers);
        if (r) r = write_identity_window(out, source.new_identities, source.next_quest_sequence);
        // This counter is kept with the world mutations in the source, but in the file it stands
        // after the identity window, far from the records themselves.
        if (r) protocol::write_u64(out, source.world_mutations.next_sequence);
        if (r) r = write_encoded_section(out, SaveSection::ActorCells, source.actor_cells);
        if (r) r = write_encoded_section(out, SaveSection::WorldReferenceAnswers, source.world_reference_answers);
        if (r) r = write_encoded_section(out, SaveSection::ActorReferenceAnswers, source.actor_reference_answers);
        if (r)
            r = write_encoded_section(out, SaveSection::CommittedContainerOperations,
                                      source.containers.committed_operations);
        // The visitor bodies are the 8-byte sequences the other overload writes with write_u64, so
        // both give equal frames once these are sorted.
        if (r)
            r = write_sorted_encoded_section(
                out, SaveSection::VisitorRecords, source.world_mutations.visitors,
                [](const Bytes& a, const Bytes& b) { return visitor_record_sequence(a) < visitor_record_sequence(b); });
        if (r) protocol::write_u64(out, source.next_server_ref_id);
        if (r) r = write_encoded_section(out, SaveSection::MovedReferences, source.moved_references);
        if (r) r = write_cell_names(out, source.cell_names);
        return r;
    };
    // The number of mutations is passed apart from the range, and both must come from the same
    // source.world_mutations, because the count is written before the first record is seen.
    return encode_save(source.world_mutations.size, records_of(source.world_mutations), containers.containers.size,
                       write_containers, source.environments, write_quests, source.globals, write_identities,
                       source.next_player_id, write_after_player_id);
}

std::expected<ServerSaveGame, ServerSaveGameError> decode_server_save_game(ByteSpan bytes) {
    SaveReader<ServerSaveGameError> in(bytes);
    // Versions from 1 to the current one are read. A newer file is refused here, before any
    // section is touched, since its layout is not known.
    auto version = in.read_header(server_save_magic, 1, server_save_version);
    if (!version) return std::unexpected(version.error());
    // Files up to version 5 hold world mutations, container snapshots and container operations in
    // the older v37 record format. The choice is made once here and applies to all three.
    const bool legacy = *version <= 5;

    ServerSaveGame save;
    // The world mutations and the container snapshots are in every version, so they are read
    // without a version test and their errors are returned at once.
    auto mutations = in.read_records<protocol::WorldMutationRecord>(
        legacy ? protocol::decode_world_mutation_record_v37 : protocol::decode_world_mutation_record,
        Kind::WorldMutationDecode);
    if (!mutations) return std::unexpected(mutations.error());
    save.world_mutations = std::move(*mutations);
    auto containers = in.read_records<protocol::ContainerSnapshot>(
        legacy ? protocol::decode_container_snapshot_v37 : protocol::decode_container_snapshot, Kind::ContainerDecode);
    if (!containers) return std::unexpected(containers.error());
    save.containers = std::move(*containers);
    if (auto later = read_later_sections(in, *version, legacy, save); !later) return std::unexpected(later.error());
    // Only meaningful after the last section. Bytes left over mean the file does not have the
    // layout its version promises, so the whole save is refused even though every record decoded.
    if (in.remaining() != 0) return std::unexpected(error_of(Kind::TrailingBytes, in.remaining()));
    return save;
}

// Takes one record body without its 32-bit frame length, which read_records has already removed
// when a file is read.
DecodeResult<ContainerOperationRecord> decode_container_operation_record(ByteSpan body) {
    return decode_operation(body, false);
}

// The same for a body in the record format of save versions 2 to 5.
DecodeResult<ContainerOperationRecord> decode_container_operation_record_v37(ByteSpan body) {
    return decode_operation(body, true);
}

}  // namespace vyr::server

auto fmt::formatter<vyr::server::ServerSaveGameError>::format(const vyr::server::ServerSaveGameError& e,
                                                              format_context& ctx) const -> format_context::iterator {
    // Both texts are built in full before being written out, and the error's cause is inserted as
    // an argument, so braces in it do no harm.
    return fmt::format_to(ctx.out(), "{}", debug() ? vyr::server::debug_string(e) : vyr::server::to_string(e));
}
