/*
 * Converts environment snapshots, quest records and global variable records to and from bytes. The
 * encode and decode functions at the end pass a writer or reader to encode_value or decode_value,
 * and the record functions in turn call those of the value they wrap. Readers return plain values
 * and leave a failure in the ByteReader, so a result means something only once the reader has been
 * checked. Reader and writer must go through the fields in the same order. Unlike the datagram
 * writers, those here write no header.
 */
#include "protocol/environment_values.hpp"

namespace vyr::protocol {
namespace {

// Starting sizes for encode_value, not limits: editor ids, names and objectives vary in length.
constexpr std::size_t environment_snapshot_capacity = 96;
constexpr std::size_t quest_record_capacity = 128;
constexpr std::size_t global_variable_record_capacity = 64;

}  // namespace

// Only the worldspace form gets a prefix; an interior cell is shown by its cell's own text.
std::string to_string(const EnvironmentScope& scope) {
    switch (scope.kind) {
    case EnvironmentScopeKind::GlobalTime: return "global_time";
    case EnvironmentScopeKind::Worldspace: return "worldspace:" + to_string(scope.worldspace);
    case EnvironmentScopeKind::InteriorCell: return to_string(scope.cell);
    }
    return "unknown";
}

// The tag decides what follows it: nothing for global time, a form id for a worldspace, a cell id
// for an interior.
EnvironmentScope read_environment_scope(ByteReader& r) {
    const auto tag =
        static_cast<EnvironmentScopeKind>(r.read_enum_byte(DecodeErrorKind::UnsupportedEnvironmentScopeKind, 1, 3));
    // After a failed read the tag means nothing, so it must not pick a branch and read further.
    // The empty scope is a placeholder; the caller learns of the failure from the reader.
    if (!r.ok()) return {};
    switch (tag) {
    case EnvironmentScopeKind::GlobalTime: return EnvironmentScope::global_time();
    case EnvironmentScopeKind::Worldspace: return EnvironmentScope::of_worldspace(r.read_sync_form_id());
    case EnvironmentScopeKind::InteriorCell: return EnvironmentScope::of_interior_cell(r.read_sync_cell_id());
    }
    return {};
}

EnvironmentSnapshot read_environment_snapshot(ByteReader& r) {
    EnvironmentSnapshot s;
    // When the scope fails, the reads below still run on the failed reader, and their results are
    // thrown away with the snapshot.
    s.scope = read_environment_scope(r);
    s.lease_epoch = r.read_u64();
    s.sequence = r.read_u64();
    s.game_time_days = r.read_f32();
    s.timescale = r.read_f32();
    // A raw byte, taken without a range check.
    s.sky_mode = r.read_u8();
    s.current_weather = r.read_optional_sync_form_id();
    s.outgoing_weather = r.read_optional_sync_form_id();
    s.transition = r.read_f32();
    return s;
}

// The objective stays unset when its presence byte is zero or the reader has already failed. A
// present but empty text is a different value from an absent one, and the writer keeps the two
// apart.
QuestProgress read_quest_progress(ByteReader& r) {
    QuestProgress p;
    p.quest = r.read_sync_form_id();
    p.editor_id = r.read_string();
    p.name = r.read_string();
    p.stage = r.read_u16();
    // Status is limited to 1 to 4; a zero byte is refused, not taken as a default.
    p.status =
        static_cast<QuestProgressStatus>(r.read_enum_byte(DecodeErrorKind::UnsupportedQuestProgressStatus, 1, 4));
    p.quest_type = r.read_u8();
    // Lenient presence byte: any non-zero value means the text follows.
    if (r.read_bool_lenient() && r.ok()) p.objective = r.read_string();
    p.local_sequence = r.read_u32();
    return p;
}

// The progress is embedded with no length in front of it, so any change to the layout of
// QuestProgress also moves the server sequence that follows.
QuestRecord read_quest_record(ByteReader& r) {
    QuestRecord rec;
    rec.player_id = read_player_id(r);
    rec.progress = read_quest_progress(r);
    rec.server_sequence = r.read_u64();
    return rec;
}

GlobalVariableValue read_global_variable_value(ByteReader& r) {
    GlobalVariableValue v;
    v.global = r.read_sync_form_id();
    v.editor_id = r.read_string();
    v.value = r.read_f32();
    v.local_sequence = r.read_u32();
    return v;
}

// The player id comes after the value here, whereas a quest record starts with it.
GlobalVariableRecord read_global_variable_record(ByteReader& r) {
    GlobalVariableRecord rec;
    rec.value = read_global_variable_value(r);
    rec.reporter = read_player_id(r);
    rec.server_sequence = r.read_u64();
    return rec;
}

// Must write exactly what the switch in read_environment_scope expects for each kind; global time
// is the kind byte alone.
void write_environment_scope(Bytes& out, const EnvironmentScope& scope) {
    write_u8(out, static_cast<std::uint8_t>(scope.kind));
    if (scope.is_worldspace()) write_sync_form_id(out, scope.worldspace);
    if (scope.is_interior_cell()) write_sync_cell_id(out, scope.cell);
}

void write_environment_snapshot(Bytes& out, const EnvironmentSnapshot& s) {
    write_environment_scope(out, s.scope);
    write_u64(out, s.lease_epoch);
    write_u64(out, s.sequence);
    write_f32(out, s.game_time_days);
    write_f32(out, s.timescale);
    write_u8(out, s.sky_mode);
    write_optional_sync_form_id(out, s.current_weather);
    write_optional_sync_form_id(out, s.outgoing_weather);
    write_f32(out, s.transition);
}

void write_quest_progress(Bytes& out, const QuestProgress& p) {
    write_sync_form_id(out, p.quest);
    write_string(out, p.editor_id);
    write_string(out, p.name);
    write_u16(out, p.stage);
    write_u8(out, static_cast<std::uint8_t>(p.status));
    write_u8(out, p.quest_type);
    // The lambda writes just the text; marking whether it is present is left to write_optional.
    write_optional(out, p.objective, [](Bytes& o, const std::string& s) { write_string(o, s); });
    write_u32(out, p.local_sequence);
}

void write_quest_record(Bytes& out, const QuestRecord& rec) {
    write_player_id(out, rec.player_id);
    write_quest_progress(out, rec.progress);
    write_u64(out, rec.server_sequence);
}

void write_global_variable_value(Bytes& out, const GlobalVariableValue& v) {
    write_sync_form_id(out, v.global);
    write_string(out, v.editor_id);
    write_f32(out, v.value);
    write_u32(out, v.local_sequence);
}

// Keeps the value first, then reporter and server sequence, as read_global_variable_record reads
// them.
void write_global_variable_record(Bytes& out, const GlobalVariableRecord& rec) {
    write_global_variable_value(out, rec.value);
    write_player_id(out, rec.reporter);
    write_u64(out, rec.server_sequence);
}

// Each pair below has to name the reader and writer of the same type, so that what one encodes the
// other can decode.
Bytes encode_environment_snapshot(const EnvironmentSnapshot& snapshot) {
    return encode_value(environment_snapshot_capacity, snapshot, write_environment_snapshot);
}
DecodeResult<EnvironmentSnapshot> decode_environment_snapshot(ByteSpan bytes) {
    return decode_value(bytes, read_environment_snapshot);
}
Bytes encode_quest_record(const QuestRecord& record) {
    return encode_value(quest_record_capacity, record, write_quest_record);
}
DecodeResult<QuestRecord> decode_quest_record(ByteSpan bytes) { return decode_value(bytes, read_quest_record); }
Bytes encode_global_variable_record(const GlobalVariableRecord& record) {
    return encode_value(global_variable_record_capacity, record, write_global_variable_record);
}
DecodeResult<GlobalVariableRecord> decode_global_variable_record(ByteSpan bytes) {
    return decode_value(bytes, read_global_variable_record);
}

}  // namespace vyr::protocol
