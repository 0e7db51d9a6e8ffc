// Protocol identifiers and the small value types every message uses.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "protocol/expected.hpp"

namespace vyr::protocol {

// A player's number; never 0 on the wire.
struct PlayerId {
    std::uint64_t value = 0;
    friend auto operator<=>(const PlayerId&, const PlayerId&) = default;
};

// The number of a reference the server created; never 0 on the wire.
struct ServerRefId {
    std::uint64_t value = 0;
    friend auto operator<=>(const ServerRefId&, const ServerRefId&) = default;
};

// A host-game form identifier as the client reports it.
struct FormId {
    std::uint32_t value = 0;
    friend auto operator<=>(const FormId&, const FormId&) = default;
};

struct Vec3 {
    float x = 0, y = 0, z = 0;
    friend bool operator==(const Vec3&, const Vec3&) = default;
};

struct EulerAngles {
    float pitch = 0, yaw = 0, roll = 0;
    friend bool operator==(const EulerAngles&, const EulerAngles&) = default;
};

enum class CellKind : std::uint8_t { Interior = 1, Exterior = 2 };

// A cell as the host game addresses it. For an interior `form` is the cell's
// form and the grid stays 0; for an exterior it is the worldspace.
struct CellId {
    CellKind kind = CellKind::Interior;
    FormId form{};
    std::int16_t grid_x = 0;
    std::int16_t grid_y = 0;

    static CellId interior(FormId cell) { return {CellKind::Interior, cell, 0, 0}; }
    static CellId exterior(FormId worldspace, std::int16_t x, std::int16_t y) {
        return {CellKind::Exterior, worldspace, x, y};
    }
    bool is_interior() const { return kind == CellKind::Interior; }
    bool is_exterior() const { return kind == CellKind::Exterior; }
    friend auto operator<=>(const CellId&, const CellId&) = default;
};

// A form named independently of load order: the defining plug-in's file name
// (never empty) and the form's identifier within it.
struct SyncFormId {
    std::string plugin;
    std::uint32_t local_form_id = 0;
    friend auto operator<=>(const SyncFormId&, const SyncFormId&) = default;
};

// The load-order-independent form of a cell. For an interior `form` is the
// cell and the grid stays 0; for an exterior it is the worldspace.
struct SyncCellId {
    CellKind kind = CellKind::Interior;
    SyncFormId form;
    std::int16_t grid_x = 0;
    std::int16_t grid_y = 0;

    static SyncCellId interior(SyncFormId cell) { return {CellKind::Interior, std::move(cell), 0, 0}; }
    static SyncCellId exterior(SyncFormId worldspace, std::int16_t x, std::int16_t y) {
        return {CellKind::Exterior, std::move(worldspace), x, y};
    }
    bool is_interior() const { return kind == CellKind::Interior; }
    bool is_exterior() const { return kind == CellKind::Exterior; }
    friend auto operator<=>(const SyncCellId&, const SyncCellId&) = default;
};

enum class ReferenceKind : std::uint8_t { StaticPlaced = 1, ServerCreated = 2 };

// How a reference is named between players: a statically placed reference by
// its own form (`reference`), a server-created one by its `id`. A
// server-created reference always has a `base`.
struct ReferenceIdentity {
    ReferenceKind kind = ReferenceKind::StaticPlaced;
    SyncFormId reference;  // StaticPlaced only
    ServerRefId id{};      // ServerCreated only
    SyncCellId cell;
    std::optional<SyncFormId> base;

    static ReferenceIdentity static_placed(SyncFormId reference, SyncCellId cell,
                                           std::optional<SyncFormId> base = std::nullopt) {
        return {ReferenceKind::StaticPlaced, std::move(reference), {}, std::move(cell), std::move(base)};
    }
    static ReferenceIdentity server_created(ServerRefId id, SyncCellId cell, SyncFormId base) {
        return {ReferenceKind::ServerCreated, {}, id, std::move(cell), std::move(base)};
    }
    bool is_static_placed() const { return kind == ReferenceKind::StaticPlaced; }
    bool is_server_created() const { return kind == ReferenceKind::ServerCreated; }
    friend auto operator<=>(const ReferenceIdentity&, const ReferenceIdentity&) = default;
};

enum class Difficulty : std::uint8_t { VeryEasy, Easy, Normal, Hard, VeryHard, Survival };
enum class VisibilityScope : std::uint8_t { Off, Party, Everyone };

std::string_view to_string(Difficulty d);
std::string_view to_string(VisibilityScope s);
// Exact, case-sensitive texts; the error is the message to show.
vyr::expected<Difficulty, std::string> difficulty_from_str(std::string_view text);
vyr::expected<VisibilityScope, std::string> visibility_scope_from_str(std::string_view text);

std::string to_string(const SyncFormId& f);
std::string to_string(const SyncCellId& c);
std::string to_string(const CellId& c);
std::string to_string(const ReferenceIdentity& r);

// The text in double quotes with debug-string escapes, as error messages quote
// user input.
std::string debug_quote(std::string_view text);

// Combines hashes the way boost::hash_combine does.
inline void hash_combine(std::size_t& seed, std::size_t h) {
    seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace vyr::protocol

template <>
struct std::hash<vyr::protocol::PlayerId> {
    std::size_t operator()(vyr::protocol::PlayerId p) const noexcept { return std::hash<std::uint64_t>{}(p.value); }
};
template <>
struct std::hash<vyr::protocol::ServerRefId> {
    std::size_t operator()(vyr::protocol::ServerRefId p) const noexcept { return std::hash<std::uint64_t>{}(p.value); }
};
template <>
struct std::hash<vyr::protocol::FormId> {
    std::size_t operator()(vyr::protocol::FormId p) const noexcept { return std::hash<std::uint32_t>{}(p.value); }
};
template <>
struct std::hash<vyr::protocol::CellId> {
    std::size_t operator()(const vyr::protocol::CellId& c) const noexcept {
        std::size_t h = static_cast<std::size_t>(c.kind);
        vyr::protocol::hash_combine(h, c.form.value);
        vyr::protocol::hash_combine(h, static_cast<std::uint16_t>(c.grid_x));
        vyr::protocol::hash_combine(h, static_cast<std::uint16_t>(c.grid_y));
        return h;
    }
};
template <>
struct std::hash<vyr::protocol::SyncFormId> {
    std::size_t operator()(const vyr::protocol::SyncFormId& f) const noexcept {
        std::size_t h = std::hash<std::string>{}(f.plugin);
        vyr::protocol::hash_combine(h, f.local_form_id);
        return h;
    }
};
template <>
struct std::hash<vyr::protocol::SyncCellId> {
    std::size_t operator()(const vyr::protocol::SyncCellId& c) const noexcept {
        std::size_t h = static_cast<std::size_t>(c.kind);
        vyr::protocol::hash_combine(h, std::hash<vyr::protocol::SyncFormId>{}(c.form));
        vyr::protocol::hash_combine(h, static_cast<std::uint16_t>(c.grid_x));
        vyr::protocol::hash_combine(h, static_cast<std::uint16_t>(c.grid_y));
        return h;
    }
};
template <>
struct std::hash<vyr::protocol::ReferenceIdentity> {
    std::size_t operator()(const vyr::protocol::ReferenceIdentity& r) const noexcept {
        std::size_t h = static_cast<std::size_t>(r.kind);
        vyr::protocol::hash_combine(h, std::hash<vyr::protocol::SyncFormId>{}(r.reference));
        vyr::protocol::hash_combine(h, std::hash<std::uint64_t>{}(r.id.value));
        vyr::protocol::hash_combine(h, std::hash<vyr::protocol::SyncCellId>{}(r.cell));
        if (r.base) vyr::protocol::hash_combine(h, std::hash<vyr::protocol::SyncFormId>{}(*r.base));
        return h;
    }
};

template <>
struct fmt::formatter<vyr::protocol::PlayerId> : fmt::formatter<std::uint64_t> {
    auto format(vyr::protocol::PlayerId p, format_context& ctx) const {
        return fmt::formatter<std::uint64_t>::format(p.value, ctx);
    }
};
template <>
struct fmt::formatter<vyr::protocol::ServerRefId> : fmt::formatter<std::uint64_t> {
    auto format(vyr::protocol::ServerRefId p, format_context& ctx) const {
        return fmt::formatter<std::uint64_t>::format(p.value, ctx);
    }
};
template <>
struct fmt::formatter<vyr::protocol::FormId> : fmt::formatter<std::string_view> {
    auto format(vyr::protocol::FormId f, format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{:08X}", f.value);
    }
};
#define VYR_PROTOCOL_TEXT_FORMATTER(Type)                                                 \
    template <>                                                                           \
    struct fmt::formatter<Type> : fmt::formatter<std::string> {                           \
        auto format(const Type& v, format_context& ctx) const {                           \
            return fmt::formatter<std::string>::format(vyr::protocol::to_string(v), ctx); \
        }                                                                                 \
    };
VYR_PROTOCOL_TEXT_FORMATTER(vyr::protocol::SyncFormId)
VYR_PROTOCOL_TEXT_FORMATTER(vyr::protocol::SyncCellId)
VYR_PROTOCOL_TEXT_FORMATTER(vyr::protocol::CellId)
VYR_PROTOCOL_TEXT_FORMATTER(vyr::protocol::ReferenceIdentity)
template <>
struct fmt::formatter<vyr::protocol::Difficulty> : fmt::formatter<std::string_view> {
    auto format(vyr::protocol::Difficulty d, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(vyr::protocol::to_string(d), ctx);
    }
};
template <>
struct fmt::formatter<vyr::protocol::VisibilityScope> : fmt::formatter<std::string_view> {
    auto format(vyr::protocol::VisibilityScope s, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(vyr::protocol::to_string(s), ctx);
    }
};
