// Shared state that one player's game reports and the server keeps for
// everyone: weather and game time per scope, quest progress and global
// variables, with the reasons the server gives when it refuses a report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "protocol/debug_format.hpp"
#include "protocol/primitives.hpp"

namespace vyr::protocol {

enum class EnvironmentScopeKind : std::uint8_t { GlobalTime = 1, Worldspace = 2, InteriorCell = 3 };

// What one environment snapshot covers: the world-wide game time, the weather
// of one worldspace, or one interior cell. Only the member of the kind is set.
struct EnvironmentScope {
    EnvironmentScopeKind kind = EnvironmentScopeKind::GlobalTime;
    SyncFormId worldspace;  // Worldspace only
    SyncCellId cell;        // InteriorCell only

    static EnvironmentScope global_time() { return {}; }
    static EnvironmentScope of_worldspace(SyncFormId ws) {
        return {EnvironmentScopeKind::Worldspace, std::move(ws), {}};
    }
    static EnvironmentScope of_interior_cell(SyncCellId c) {
        return {EnvironmentScopeKind::InteriorCell, {}, std::move(c)};
    }
    bool is_global_time() const { return kind == EnvironmentScopeKind::GlobalTime; }
    bool is_worldspace() const { return kind == EnvironmentScopeKind::Worldspace; }
    bool is_interior_cell() const { return kind == EnvironmentScopeKind::InteriorCell; }
    friend auto operator<=>(const EnvironmentScope&, const EnvironmentScope&) = default;
};

// The weather and time of one scope. The defaults are the snapshot the
// server assumes for a scope nobody has reported yet.
struct EnvironmentSnapshot {
    EnvironmentScope scope;
    std::uint64_t lease_epoch = 0;  // the reporting simulator's lease epoch
    std::uint64_t sequence = 0;
    float game_time_days = 0.0f;
    float timescale = 20.0f;
    std::uint8_t sky_mode = 0;
    std::optional<SyncFormId> current_weather;
    std::optional<SyncFormId> outgoing_weather;
    float transition = 0.0f;
    VYR_DEBUG_FIELDS(EnvironmentSnapshot, scope, lease_epoch, sequence, game_time_days, timescale, sky_mode,
                     current_weather, outgoing_weather, transition)
    friend bool operator==(const EnvironmentSnapshot&, const EnvironmentSnapshot&) = default;
};

enum class QuestProgressStatus : std::uint8_t { StageUpdate = 1, Started = 2, Stopped = 3, Reset = 4 };

struct QuestProgress {
    SyncFormId quest;
    std::string editor_id;
    std::string name;
    std::uint16_t stage = 0;
    QuestProgressStatus status = QuestProgressStatus::StageUpdate;
    std::uint8_t quest_type = 0;
    std::optional<std::string> objective;
    std::uint32_t local_sequence = 0;  // the reporter's own counter
    VYR_DEBUG_FIELDS(QuestProgress, quest, editor_id, name, stage, status, quest_type, objective, local_sequence)
    friend bool operator==(const QuestProgress&, const QuestProgress&) = default;
};

struct QuestRecord {
    PlayerId player_id{};  // the reporter
    QuestProgress progress;
    std::uint64_t server_sequence = 0;  // the server's order of accepted reports
    VYR_DEBUG_FIELDS(QuestRecord, player_id, progress, server_sequence)
    friend bool operator==(const QuestRecord&, const QuestRecord&) = default;
};

struct GlobalVariableValue {
    SyncFormId global;
    std::string editor_id;
    float value = 0.0f;
    std::uint32_t local_sequence = 0;
    VYR_DEBUG_FIELDS(GlobalVariableValue, global, editor_id, value, local_sequence)
    friend bool operator==(const GlobalVariableValue&, const GlobalVariableValue&) = default;
};

struct GlobalVariableRecord {
    GlobalVariableValue value;
    PlayerId reporter{};
    std::uint64_t server_sequence = 0;
    VYR_DEBUG_FIELDS(GlobalVariableRecord, value, reporter, server_sequence)
    friend bool operator==(const GlobalVariableRecord&, const GlobalVariableRecord&) = default;
};

enum class QuestRejectReason : std::uint8_t { SyncDisabled = 1, PolicyDenied = 2, Duplicate = 3, StaleSequence = 4 };

enum class GlobalVariableRejectReason : std::uint8_t {
    SyncDisabled = 1,
    PolicyDenied = 2,
    Reserved = 3,
    NotFinite = 4,
    Duplicate = 5,
    StaleSequence = 6,
};

// Text form for log fields: "global_time", "worldspace:{}" or the cell's text.
std::string to_string(const EnvironmentScope& scope);

// ---- value readers and writers ----

EnvironmentScope read_environment_scope(ByteReader& r);
EnvironmentSnapshot read_environment_snapshot(ByteReader& r);
QuestProgress read_quest_progress(ByteReader& r);
QuestRecord read_quest_record(ByteReader& r);
GlobalVariableValue read_global_variable_value(ByteReader& r);
GlobalVariableRecord read_global_variable_record(ByteReader& r);

void write_environment_scope(Bytes& out, const EnvironmentScope& scope);
void write_environment_snapshot(Bytes& out, const EnvironmentSnapshot& snapshot);
void write_quest_progress(Bytes& out, const QuestProgress& progress);
void write_quest_record(Bytes& out, const QuestRecord& record);
void write_global_variable_value(Bytes& out, const GlobalVariableValue& value);
void write_global_variable_record(Bytes& out, const GlobalVariableRecord& record);
// The reject reasons are only ever sent, never read.
inline void write_quest_reject_reason(Bytes& out, QuestRejectReason reason) {
    write_u8(out, static_cast<std::uint8_t>(reason));
}
inline void write_global_variable_reject_reason(Bytes& out, GlobalVariableRejectReason reason) {
    write_u8(out, static_cast<std::uint8_t>(reason));
}

// ---- durable records: the value layout alone, which must fill the input ----

Bytes encode_environment_snapshot(const EnvironmentSnapshot& snapshot);
DecodeResult<EnvironmentSnapshot> decode_environment_snapshot(ByteSpan bytes);
Bytes encode_quest_record(const QuestRecord& record);
DecodeResult<QuestRecord> decode_quest_record(ByteSpan bytes);
Bytes encode_global_variable_record(const GlobalVariableRecord& record);
DecodeResult<GlobalVariableRecord> decode_global_variable_record(ByteSpan bytes);

}  // namespace vyr::protocol

template <>
struct std::hash<vyr::protocol::EnvironmentScope> {
    std::size_t operator()(const vyr::protocol::EnvironmentScope& s) const noexcept {
        std::size_t h = static_cast<std::size_t>(s.kind);
        if (s.is_worldspace()) vyr::protocol::hash_combine(h, std::hash<vyr::protocol::SyncFormId>{}(s.worldspace));
        if (s.is_interior_cell()) vyr::protocol::hash_combine(h, std::hash<vyr::protocol::SyncCellId>{}(s.cell));
        return h;
    }
};

VYR_PROTOCOL_TEXT_FORMATTER(vyr::protocol::EnvironmentScope)
