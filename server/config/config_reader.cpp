/*
 * Turns TOML text into a `Config`, or into a printable report of what is wrong and where. toml++
 * builds a tree, read_root hands each known top-level entry to the reader of its section, and that
 * reader looks up keys in a constexpr table whose function pointers store the value in the
 * matching member. Failures travel back as a ReadError, a reason with a source region, and only at
 * the end does render combine them with the original text. Values the document leaves out stay as
 * the value-initialised records have them. Types and integer widths are checked here, but not the
 * meaning of a value, such as whether a word is one of the permitted choices.
 */
#include "config_reader.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "protocol/identifiers.hpp"

namespace vyr::server::config_detail {
namespace {

// A reading failure: the reason and where in the document it lies.
struct ReadError {
    // Holds the bare reason; render adds the line, the column and the quoted text.
    std::string reason;
    // A region whose line is 0 means that no position is known, and render then prints the reason
    // alone.
    toml::source_region where;
};

using ReadResult = std::expected<void, ReadError>;

ReadError error_at(const toml::node& node, std::string reason) { return {std::move(reason), node.source()}; }

// How a found value is described in "invalid type" and "invalid value".
std::string describe_float(double value) {
    // NaN and the infinities are spelled out first because their text has neither "." nor "e", so
    // the last step would turn "inf" into "inf.0".
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string text = fmt::format("{}", value);
    // Keeps a whole float distinguishable from an integer in messages: 5.0 may format as "5" and
    // becomes "5.0", while "1e+30" is left alone.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// The as_...() pointers are dereferenced without a null test because each case has already
// established the node's type. A new case must pair its type with the matching accessor.
std::string describe(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
        return fmt::format("floating point `{}`", describe_float(node.as_floating_point()->get()));
    case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::string: return "string " + protocol::debug_quote(node.as_string()->get());
    case toml::node_type::array: return "sequence";
    default: return "map";  // tables and date-times
    }
}

// An integer 5 where text is needed gives "invalid type: integer `5`, expected a string". The
// region is that of the value, so the carets go under the value and not under its key.
ReadError invalid_type(const toml::node& node, std::string_view expected) {
    return error_at(node, fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

// ---- values by key type ------------------------------------------------------

ReadResult read_value(const toml::node& node, std::string& out) {
    // as_string() gives null for a node of another type and converts nothing, so a bare number is
    // refused here and `out` keeps its old value. The other overloads follow the same pattern. The
    // type of the record's member picks the overload, so changing a member's type also changes
    // what the document may say.
    const auto* s = node.as_string();
    if (!s) return std::unexpected(invalid_type(node, "a string"));
    out = s->get();
    return {};
}

// Optional paths: present whenever the key is given.
ReadResult read_value(const toml::node& node, std::optional<std::string>& out) {
    // An empty string counts as given: the optional then holds "" and is not nullopt, which lets
    // later code tell "set to nothing" from "not set".
    const auto* s = node.as_string();
    if (!s) return std::unexpected(invalid_type(node, "path string"));
    out = s->get();
    return {};
}

// Takes TOML true and false only; 0, 1 and "true" are refused as the wrong type.
ReadResult read_value(const toml::node& node, bool& out) {
    const auto* b = node.as_boolean();
    if (!b) return std::unexpected(invalid_type(node, "a boolean"));
    out = b->get();
    return {};
}

// Types not listed fall through to "u64", so a further width needs its own line or messages will
// name the wrong one.
template <class T>
constexpr std::string_view unsigned_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    return "u64";
}

// std::is_unsigned_v also holds for bool, hence the explicit exclusion. A float such as 5.0 is not
// an integer node and is refused even though its value is whole.
template <class T>
    requires(std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
ReadResult read_value(const toml::node& node, T& out) {
    const auto* i = node.as_integer();
    if (!i) return std::unexpected(invalid_type(node, unsigned_name<T>()));
    const std::int64_t v = i->get();
    // The sign is tested before the cast: -1 cast to 64 bits is 18446744073709551615, which would
    // pass the upper test for a 64-bit field. For an 8-bit field, 300 exceeds 255 and gives
    // "invalid value: integer `300`, expected u8". TOML integers are signed here, so a 64-bit
    // field cannot receive more than 9223372036854775807.
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) {
        return std::unexpected(
            error_at(node, fmt::format("invalid value: integer `{}`, expected {}", v, unsigned_name<T>())));
    }
    out = static_cast<T>(v);
    return {};
}

// Nearest 32-bit float; beyond the 32-bit range an infinity of the same sign.
// Spelled out because a plain cast of an out-of-range double is undefined.
float to_f32(double value) {
    // The largest float is exactly representable as a double, so comparing against it loses
    // nothing.
    constexpr double max = std::numeric_limits<float>::max();
    // Halfway between FLT_MAX and the next power of two: from here on the
    // value rounds to infinity (ties go to the even infinity).
    constexpr double overflow = max + 0x1p103;
    // NaN fails this test, and so do infinities and values within range; they go to the plain cast
    // below, which is defined for them.
    if (std::isfinite(value) && std::fabs(value) > max) {
        // The largest float is 2^128 - 2^104, so the limit is 2^128 - 2^103. 1e39 lies beyond it
        // and becomes infinity, while 3.4028235e38 lies just above the largest float but below the
        // limit and becomes the largest float. copysign carries the sign over in both branches.
        if (std::fabs(value) >= overflow) return std::copysign(std::numeric_limits<float>::infinity(), value);
        return static_cast<float>(std::copysign(max, value));
    }
    return static_cast<float>(value);
}

// nan and inf are valid TOML floats and pass through here; this overload judges the type and not
// the range.
ReadResult read_value(const toml::node& node, float& out) {
    if (const auto* f = node.as_floating_point()) {
        out = to_f32(f->get());
        return {};
    }
    // Lets a whole number stand for a float, so both 250 and 250.0 are accepted. No range test is
    // needed, as a 64-bit integer is far below the largest float, but digits can be lost: 16777217
    // becomes 16777216.
    if (const auto* i = node.as_integer()) {
        out = static_cast<float>(i->get());
        return {};
    }
    return std::unexpected(invalid_type(node, "f32"));
}

// The overloads for the element types must be declared above this template. The call below is
// resolved by the names visible here plus argument-dependent lookup, which does not search this
// namespace for std or built-in types. The same holds for read_member further down.
template <class T>
ReadResult read_value(const toml::node& node, std::vector<T>& out) {
    const auto* array = node.as_array();
    if (!array) return std::unexpected(invalid_type(node, "a sequence"));
    // Values gather in a local vector and replace `out` at the end, so a list in the document
    // replaces the default list and does not extend it: [7] leaves just 7, and [] leaves an empty
    // list. If an element fails, `out` is untouched.
    std::vector<T> values;
    values.reserve(array->size());
    for (const toml::node& element : *array) {
        T value{};
        // The error carries the element's own region, so the carets mark the faulty element and
        // not the whole list.
        if (auto r = read_value(element, value); !r) return r;
        values.push_back(std::move(value));
    }
    out = std::move(values);
    return {};
}

// ---- sections ---------------------------------------------------------------

template <class Record>
struct Field {
    // The key as it is spelled in the document, compared exactly and with regard to case.
    std::string_view name;
    // Reads the node into one particular member of the record; which one is fixed when read_member
    // is instantiated.
    ReadResult (*read)(Record&, const toml::node&);
};

// The member pointer is a template argument, so each member gets its own function with the same
// signature. That is what lets fields of different types share one array of plain function
// pointers.
template <auto Member, class Record>
ReadResult read_member(Record& record, const toml::node& node) {
    return read_value(node, record.*Member);
}

// Key and member are given separately because they can differ, as with "public" and public_.
#define VYR_FIELD(Record, key, member) \
    Field<Record> { key, &read_member<&Record::member, Record> }

constexpr std::array server_fields{
    VYR_FIELD(ServerConfig, "bind_addr", bind_addr),
    VYR_FIELD(ServerConfig, "max_players", max_players),
};
constexpr std::array interest_fields{
    VYR_FIELD(InterestConfig, "exterior_radius_meters", exterior_radius_meters),
};
constexpr std::array authority_fields{
    VYR_FIELD(AuthorityConfig, "stall_seconds", stall_seconds),
    VYR_FIELD(AuthorityConfig, "honour_declared_pause", honour_declared_pause),
    VYR_FIELD(AuthorityConfig, "cell_name_grace_secs", cell_name_grace_secs),
};
constexpr std::array persistence_fields{
    VYR_FIELD(PersistenceConfig, "save_game_path", save_game_path),
    VYR_FIELD(PersistenceConfig, "world_snapshot_path", world_snapshot_path),
    VYR_FIELD(PersistenceConfig, "respawn_interval_secs", respawn_interval_secs),
};
constexpr std::array logging_fields{
    VYR_FIELD(LoggingConfig, "file_path", file_path),
    VYR_FIELD(LoggingConfig, "max_file_megabytes", max_file_megabytes),
    VYR_FIELD(LoggingConfig, "max_files", max_files),
};
// difficulty is read as plain text, like nametags, sharing and policy in the tables below. A
// misspelt choice therefore passes this reader and has to be judged by code that uses the result.
constexpr std::array gameplay_fields{
    VYR_FIELD(GameplayConfig, "difficulty", difficulty),
    VYR_FIELD(GameplayConfig, "bleedout_seconds", bleedout_seconds),
    VYR_FIELD(GameplayConfig, "pings_enabled", pings_enabled),
    VYR_FIELD(GameplayConfig, "ping_duration_seconds", ping_duration_seconds),
    VYR_FIELD(GameplayConfig, "respawn_distance_meters", respawn_distance_meters),
    VYR_FIELD(GameplayConfig, "respawn_clear_radius_meters", respawn_clear_radius_meters),
};
constexpr std::array presentation_fields{
    VYR_FIELD(PresentationConfig, "nametags", nametags),
    VYR_FIELD(PresentationConfig, "map_markers", map_markers),
};
constexpr std::array chat_fields{
    VYR_FIELD(ChatConfig, "enabled", enabled),
    VYR_FIELD(ChatConfig, "proximity_radius_units", proximity_radius_units),
    VYR_FIELD(ChatConfig, "rate_limit_per_10s", rate_limit_per_10s),
};
constexpr std::array kill_experience_fields{
    VYR_FIELD(KillExperienceConfig, "sharing", sharing),
    VYR_FIELD(KillExperienceConfig, "share_percent", share_percent),
    VYR_FIELD(KillExperienceConfig, "radius_meters", radius_meters),
};
// "public" is a C++ keyword, so the member is called public_ while the document keeps the plain
// word.
constexpr std::array query_fields{
    VYR_FIELD(QueryConfig, "enabled", enabled),
    VYR_FIELD(QueryConfig, "public", public_),
    VYR_FIELD(QueryConfig, "name", name),
    VYR_FIELD(QueryConfig, "description", description),
    VYR_FIELD(QueryConfig, "tags", tags),
    VYR_FIELD(QueryConfig, "icon_path", icon_path),
    VYR_FIELD(QueryConfig, "show_player_names", show_player_names),
    VYR_FIELD(QueryConfig, "rate_limit_per_10s", rate_limit_per_10s),
};
constexpr std::array identity_fields{
    VYR_FIELD(IdentityConfig, "allow_local_accounts", allow_local_accounts),
    VYR_FIELD(IdentityConfig, "backend_url", backend_url),
};
// The token read here is replaced when Config::apply_registry_token_file succeeds on the loaded
// configuration.
constexpr std::array registry_fields{
    VYR_FIELD(RegistryConfig, "announce", announce),
    VYR_FIELD(RegistryConfig, "base_url", base_url),
    VYR_FIELD(RegistryConfig, "token", token),
    VYR_FIELD(RegistryConfig, "public_address", public_address),
    VYR_FIELD(RegistryConfig, "heartbeat_secs", heartbeat_secs),
};
constexpr std::array admin_fields{
    VYR_FIELD(AdminConfig, "password_hash", password_hash),
    VYR_FIELD(AdminConfig, "max_password_attempts", max_password_attempts),
    VYR_FIELD(AdminConfig, "password_lockout_secs", password_lockout_secs),
    VYR_FIELD(AdminConfig, "account_ids", account_ids),
};
constexpr std::array quests_fields{
    VYR_FIELD(QuestsConfig, "enabled", enabled),
    VYR_FIELD(QuestsConfig, "policy", policy),
    VYR_FIELD(QuestsConfig, "allowed_types", allowed_types),
    VYR_FIELD(QuestsConfig, "extra_allowed_quests", extra_allowed_quests),
    VYR_FIELD(QuestsConfig, "denied_quests", denied_quests),
};
constexpr std::array globals_fields{
    VYR_FIELD(GlobalsConfig, "enabled", enabled),
    VYR_FIELD(GlobalsConfig, "policy", policy),
    VYR_FIELD(GlobalsConfig, "extra_allowed_globals", extra_allowed_globals),
    VYR_FIELD(GlobalsConfig, "denied_globals", denied_globals),
};
constexpr std::array network_fields{
    VYR_FIELD(NetworkConfig, "transport_threads", transport_threads),
};

#undef VYR_FIELD

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
template <class Names>
std::string expected_names(const Names& names) {
    // Two names are joined by " or " and need no "one of"; a single name stands alone.
    // interest_fields and network_fields are the tables that give the single-name form.
    std::string out;
    if (names.size() > 2) out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += names.size() == 2 ? " or " : ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

// Takes the region of the key, not of its value, so the carets mark the misspelt name.
ReadError unknown_field(const toml::key& key, const std::string& expected) {
    return {fmt::format("unknown field `{}`, expected {}", key.str(), expected), key.source()};
}

// A strict order: equal positions are not before each other. std::stable_sort requires that, and
// read_root relies on it to keep the earlier-noted of two faults at one place.
bool before(const toml::source_position& a, const toml::source_position& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// The table's entries in the order they stand in the document; the table
// itself keeps them sorted by name.
std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(const toml::table& table) {
    // The entries are pointers into the table, so the table must outlive them and stay unchanged.
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    entries.reserve(table.size());
    // Iterating a toml::table yields pairs of references, so these addresses are those of the
    // stored key and node, not of loop variables.
    for (const auto& [key, node] : table) entries.emplace_back(&key, &node);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return before(a.first->source().begin, b.first->source().begin);
    });
    return entries;
}

template <class Record>
std::expected<Record, ReadError> read_section(const toml::node& node, std::string_view record_name,
                                              std::span<const Field<Record>> fields) {
    // Keys that do not appear in the document keep the values this initialisation gives them.
    Record record{};
    if (const auto* table = node.as_table()) {
        std::vector<std::string_view> names;
        for (const auto& f : fields) names.push_back(f.name);
        for (const auto& [key, value] : in_document_order(*table)) {
            const auto field =
                std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.name == key->str(); });
            if (field == fields.end()) return std::unexpected(unknown_field(*key, expected_names(names)));
            if (auto r = field->read(record, *value); !r) return std::unexpected(std::move(r.error()));
        }
        return record;
    }
    // A short array sets the leading fields and leaves the rest: `logging = ["a.log", 64]` has
    // count = min(2, 3) = 2, so max_files keeps its default.
    if (const auto* array = node.as_array()) {
        // Values by position in key order; values past the last key are ignored.
        const std::size_t count = std::min(array->size(), fields.size());
        for (std::size_t i = 0; i < count; ++i) {
            if (auto r = fields[i].read(record, *array->get(i)); !r) return std::unexpected(std::move(r.error()));
        }
        return record;
    }
    // Reached for a scalar in place of a section: `server = 5` gives "invalid type: integer `5`,
    // expected struct ServerConfig".
    return std::unexpected(invalid_type(node, fmt::format("struct {}", record_name)));
}

// Hides the record type behind one common signature, so all sections fit in one table. Fields is a
// reference template argument and so must name an object with static storage, which the
// namespace-scope tables are.
template <auto Member, const auto& Fields>
ReadResult read_config_section(Config& config, const toml::node& node, std::string_view record_name) {
    using Record = std::remove_reference_t<decltype(config.*Member)>;
    auto section = read_section<Record>(node, record_name, std::span<const Field<Record>>(Fields));
    if (!section) return std::unexpected(std::move(section.error()));
    // The member is assigned only after the whole section has been read, so a failed section
    // leaves it as it was.
    config.*Member = std::move(*section);
    return {};
}

// Plays the part of Field one level up: it ties a top-level name to the function that fills that
// member of `Config`.
struct SectionEntry {
    std::string_view name;
    // Used only in the message for a section of the wrong type; it has no influence on how the
    // section is read.
    std::string_view record_name;
    ReadResult (*read)(Config&, const toml::node&, std::string_view);
};

// clang-format off
#define VYR_SECTION(name, Record) \
    SectionEntry { #name, #Record, &read_config_section<&Config::name, name##_fields> }
// clang-format on

// In the order of `Config`'s fields, which is also the order messages list them.
constexpr std::array sections{
    VYR_SECTION(server, ServerConfig),
    VYR_SECTION(interest, InterestConfig),
    VYR_SECTION(authority, AuthorityConfig),
    VYR_SECTION(persistence, PersistenceConfig),
    VYR_SECTION(logging, LoggingConfig),
    VYR_SECTION(gameplay, GameplayConfig),
    VYR_SECTION(presentation, PresentationConfig),
    VYR_SECTION(chat, ChatConfig),
    VYR_SECTION(kill_experience, KillExperienceConfig),
    VYR_SECTION(query, QueryConfig),
    VYR_SECTION(identity, IdentityConfig),
    VYR_SECTION(registry, RegistryConfig),
    VYR_SECTION(admin, AdminConfig),
    VYR_SECTION(quests, QuestsConfig),
    VYR_SECTION(globals, GlobalsConfig),
    VYR_SECTION(network, NetworkConfig),
};

#undef VYR_SECTION

// A section's lines need not stand together: "[admin]" may come first and
// "[admin.extra]" after other sections. Every section is therefore read, and
// of the faults found the one that stands first in the document is reported.
std::expected<Config, ReadError> read_root(const toml::table& root) {
    // Sections the document does not mention stay as initialised here, so an empty document is
    // valid.
    Config config{};
    std::vector<std::string_view> names;
    for (const auto& s : sections) names.push_back(s.name);
    // The earliest fault found so far, not the first one met.
    std::optional<ReadError> first;
    auto note = [&](ReadError error) {
        if (!first || before(error.where.begin, first->where.begin)) first = std::move(error);
    };
    for (const auto& [key, value] : in_document_order(root)) {
        // Nothing after the first fault found so far can come before it.
        if (first && !before(key->source().begin, first->where.begin)) break;
        const auto section =
            std::find_if(sections.begin(), sections.end(), [&](const auto& s) { return s.name == key->str(); });
        if (section == sections.end()) {
            note(unknown_field(*key, expected_names(names)));
        } else if (auto r = section->read(config, *value, section->record_name); !r) {
            note(std::move(r.error()));
        }
    }
    // One fault discards everything read; a partly filled `Config` is never returned.
    if (first) return std::unexpected(std::move(*first));
    return config;
}

// ---- error report -----------------------------------------------------------

// Line `number` (from 1) of the document, without its line end.
std::string_view document_line(std::string_view text, std::size_t number) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    for (std::size_t line = 1; line < number; ++line) {
        const auto nl = text.find('\n');
        // A number past the last line gives an empty line rather than an error, so a report can
        // still be written.
        if (nl == std::string_view::npos) return {};
        text.remove_prefix(nl + 1);
    }
    // On a last line without "\n", find returns npos and substr keeps the whole rest. The "\r" of
    // a Windows line end is removed next, as it would garble the printed report.
    text = text.substr(0, text.find('\n'));
    if (text.ends_with('\r')) text.remove_suffix(1);
    return text;
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "é" is two bytes but counts
// as one. toml++ columns count code points as well, so a byte count would put the end of the line
// too far right.
std::size_t count_chars(std::string_view line) {
    return static_cast<std::size_t>(
        std::count_if(line.begin(), line.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// "TOML parse error at line L, column C", a bar, the offending line, carets
// under the offending text (at least one), then the reason.
std::string render(std::string_view text, const toml::source_region& where, std::string_view reason) {
    const std::size_t line_no = where.begin.line;
    if (line_no == 0) return fmt::format("{}\n", reason);
    const std::size_t column = std::max<std::size_t>(where.begin.column, 1);
    const std::string_view line = document_line(text, line_no);
    const std::size_t line_chars = count_chars(line);
    std::size_t end_column = line_chars + 1;  // a span that runs on ends with the line
    // The end column is exclusive. For `max_players = -1`, 16 characters long, a region from
    // column 15 to 17 gives min(17, 17) - 15 = 2 carets, one under each character of "-1". A
    // region ending on a later line is cut at the end of its first line.
    if (where.end.line == where.begin.line && where.end.column > column) {
        end_column = std::min<std::size_t>(where.end.column, end_column);
    }
    // The comparison also guards the unsigned subtraction: for a fault at column 11 of a
    // 10-character line both values are 11, and one caret is printed just past the text. Were the
    // column larger still, the difference would wrap round to a huge count.
    const std::size_t carets = end_column > column ? end_column - column : 1;
    const std::string gutter(fmt::formatted_size("{}", line_no) + 1, ' ');
    // The quoted line has one space after its bar, so `column` spaces after the bar in the caret
    // row put the first caret exactly under that column; column 1 needs one space.
    return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}\n", line_no, column, gutter,
                       line_no, line, gutter, std::string(column, ' '), std::string(carets, '^'), reason);
}

}  // namespace

// `text` must be the very text that was parsed, because render looks up the offending line in it
// again by number.
std::expected<Config, std::string> read_config_document(std::string_view text) {
    toml::table root;
    try {
        // toml::parse reports bad syntax by throwing. It is caught here, so callers get syntax and
        // reading errors through the same return value and in the same layout.
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        return std::unexpected(render(text, e.source(), e.description()));
    }
    auto config = read_root(root);
    if (!config) return std::unexpected(render(text, config.error().where, config.error().reason));
    // The value has to be moved out because read_root's result has a different error type from the
    // one returned here.
    return std::move(*config);
}

}  // namespace vyr::server::config_detail
