// Writes docs/protocol-reference.md: the number, name and fields of every
// client message, request, response, event and datagram, and every value type
// they use, from the protocol library's own declarations (wire_layout.hpp).
// The test "protocol.reference_is_current" fails when the committed document
// differs from what this program writes.
//
// Usage: vyr_protocol_reference [output-file]   (standard output without one)
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "protocol/query_layout.hpp"
#include "protocol/wire_layout.hpp"

namespace vyr::protocol::wire {
namespace {

// Every value type the kinds use, each written once, in name order. A name
// that two different types would share is a fault of this program, reported
// rather than printed twice or once for the wrong type.
struct Catalog {
    struct Entry {
        const void* type;
        std::string text;
    };
    std::map<std::string, Entry> entries;
    std::vector<std::string> clashes;

    // False when `name` is already there (for the same type) or clashes.
    bool claim(const std::string& name, const void* type) {
        const auto found = entries.find(name);
        if (found == entries.end()) {
            entries.emplace(name, Entry{type, {}});
            return true;
        }
        if (found->second.type != type) clashes.push_back(name);
        return false;
    }
};

template <class T>
const void* type_token() {
    static const char token = 0;
    return &token;
}

std::string width_text(std::optional<std::size_t> w) { return w ? std::to_string(*w) : "var"; }

template <class T>
void note_type(Catalog& catalog);

template <Described T>
std::string field_table(Catalog& catalog);

template <class T>
void note_type(Catalog& catalog) {
    if constexpr (std::is_same_v<T, ClientRequest>) {
        return;  // the requests have a section of their own
    } else if constexpr (is_optional<T>::value) {
        note_type<typename is_optional<T>::value_type>(catalog);
    } else if constexpr (is_vector<T>::value) {
        note_type<typename is_vector<T>::value_type>(catalog);
    } else if constexpr (value_array<T>::value) {
        note_type<typename value_array<T>::value_type>(catalog);
    } else if constexpr (WireEnum<T>) {
        const std::string name(EnumInfo<T>::name);
        if (!catalog.claim(name, type_token<T>())) return;
        std::string text = fmt::format("### {}\n\nEnumeration, one byte.\n\n| Value | Byte |\n|---|---|\n", name);
        const auto names = split_names(EnumInfo<T>::names);
        const auto values = enumerators<T>();
        for (std::size_t i = 0; i < values.size(); ++i)
            text += fmt::format("| {} | {} |\n", names[i], enum_byte(values[i]));
        catalog.entries[name].text = text + "\n";
    } else if constexpr (WireVariant<T>) {
        const std::string name(VariantInfo<T>::name);
        if (!catalog.claim(name, type_token<T>())) return;
        std::string text = fmt::format("### {}\n\nA tag byte, then the fields of the alternative it names.\n\n", name);
        // clang-format off
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            auto one = [&]<std::size_t K>() {
                using A = std::variant_alternative_t<K, typename T::Variant>;
                T value{A{}};
                text += fmt::format("#### Tag {}: {}\n\n", variant_tag(value), A::type_name);
                text += field_table<A>(catalog);
            };
            (one.template operator()<I>(), ...);
        }(std::make_index_sequence<std::variant_size_v<typename T::Variant>>{});
        // clang-format on
        catalog.entries[name].text = text;
    } else if constexpr (Described<T> && !Leaf<T>::value) {
        const std::string name(type_name_of<T>());
        if (!catalog.claim(name, type_token<T>())) return;
        const std::string text = fmt::format("### {}\n\n", name) + field_table<T>(catalog);
        catalog.entries[name].text = text;
    }
}

// The type column of field `I` of `Owner`, with its coding when unusual.
template <class Owner, std::size_t I, class F>
std::string field_type(Catalog& catalog) {
    constexpr Coding coding = FieldCoding<Owner, I>::coding;
    if constexpr (coding == Coding::U32List) {
        note_type<typename is_vector<F>::value_type>(catalog);
        return fmt::format("u32 count, then each {}", label<typename is_vector<F>::value_type>());
    } else if constexpr (coding == Coding::U8List) {
        note_type<typename is_vector<F>::value_type>(catalog);
        return fmt::format("u8 count, then each {}", label<typename is_vector<F>::value_type>());
    } else if constexpr (coding == Coding::PresentOrEmpty) {
        note_type<typename is_optional<F>::value_type>(catalog);
        return fmt::format("{} when known, else nothing at all (no tag byte)",
                           label<typename is_optional<F>::value_type>());
    } else if constexpr (coding == Coding::WithoutModsAndWorkshop) {
        note_type<F>(catalog);
        return fmt::format("{} without its last two fields (ends after `count`)", label<F>());
    } else if constexpr (std::is_same_v<F, ClientRequest>) {
        return "the request kind (u8), then that request's fields (see Requests)";
    } else {
        note_type<F>(catalog);
        return label<F>();
    }
}

// What a field's type alone does not say, by the field's name: a position's
// unit (the host game's units, 70 to the metre; a velocity is in those units
// per second; directions have none), and what the snapshot's tick is for.
template <class F>
std::string with_unit(std::string type, std::string_view field) {
    if (field == "world_tick") return type + ", must change while the world runs (docs/protocol.md, section 7)";
    if constexpr (std::is_same_v<F, Vec3>) {
        if (field.find("velocity") != std::string_view::npos) return type + ", game units per second";
        if (field.find("position") != std::string_view::npos || field == "origin") return type + ", game units";
    }
    return type;
}

template <class Owner, std::size_t I, class F>
std::string field_width() {
    if constexpr (FieldCoding<Owner, I>::coding == Coding::Usual) {
        return width_text(fixed_width<F>());
    } else {
        return "var";
    }
}

template <Described T>
std::string field_table(Catalog& catalog) {
    using Fields = decltype(wire_fields_of(std::declval<const T&>()));
    constexpr std::size_t n = std::tuple_size_v<Fields>;
    if constexpr (n == 0) {
        return "No fields.\n\n";
    } else {
        const auto names = field_names<T>();
        std::string text = "| # | Field | Type | Bytes |\n|---|---|---|---|\n";
        // clang-format off
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            auto row = [&]<std::size_t K>() {
                using F = std::remove_cvref_t<std::tuple_element_t<K, Fields>>;
                text += fmt::format("| {} | {} | {} | {} |\n", K + 1, names[K],
                                    with_unit<F>(field_type<T, K, F>(catalog), names[K]), field_width<T, K, F>());
            };
            (row.template operator()<I>(), ...);
        }(std::make_index_sequence<n>{});
        // clang-format on
        return text + "\n";
    }
}

// One section per kind of a message variant, in kind order.
template <class V>
std::string kinds_section(Catalog& catalog, std::string_view kind_prefix) {
    std::map<int, std::string> by_kind;
    std::string index = "| Kind | Name | Bytes after the kind |\n|---|---|---|\n";
    std::map<int, std::string> index_rows;
    // clang-format off
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        auto one = [&]<std::size_t K>() {
            using A = std::variant_alternative_t<K, V>;
            index_rows[A::wire_kind] =
                fmt::format("| {} | {} | {} |\n", A::wire_kind, A::type_name, width_text(fixed_width<A>()));
            by_kind[A::wire_kind] = fmt::format("### {} {}: {}\n\n", kind_prefix, A::wire_kind, A::type_name) +
                                    field_table<A>(catalog);
        };
        (one.template operator()<I>(), ...);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
    // clang-format on
    for (const auto& [kind, row] : index_rows) index += row;
    std::string text = index + "\n";
    for (const auto& [kind, section] : by_kind) text += section;
    return text;
}

template <class T>
std::string datagram_section(Catalog& catalog, DatagramKind kind, std::string_view name) {
    return fmt::format("### Datagram {}: {} ({})\n\n", static_cast<int>(kind), name, type_name_of<T>()) +
           field_table<T>(catalog);
}

// The values whose layout depends on a kind byte inside them, and the flag
// byte of the animation state: written by hand-made writers, so their tables
// are written here. The protocol tests hold golden bytes for each.
constexpr std::string_view leaf_types = R"(### PlayerId, FormId, Vec3, EulerAngles

| Type | Layout | Bytes |
|---|---|---|
| PlayerId | u64, never 0: a message naming player 0 is not decoded (a reliable message's stream is reset with no answer, a datagram dropped) | 8 |
| FormId | u32, the form as the client's game numbers it | 4 |
| Vec3 | x, y, z: f32 each; a position is in the host game's units, 70 to the metre (an exterior cell is 4,096 units wide) | 12 |
| EulerAngles | pitch, yaw, roll: f32 each | 12 |

### SyncFormId

A form named independently of load order.

| # | Field | Type | Bytes |
|---|---|---|---|
| 1 | plugin | string, never empty: the defining plug-in's file name | var |
| 2 | local_form_id | u32 | 4 |

### CellId

| # | Field | Type | Bytes |
|---|---|---|---|
| 1 | kind | u8: 1 interior, 2 exterior | 1 |
| 2 | form | FormId: the cell (interior) or the worldspace (exterior) | 4 |
| 3 | grid_x | i16, exterior only | 2 |
| 4 | grid_y | i16, exterior only | 2 |

An interior cell is 5 bytes, an exterior one 9.

### SyncCellId

| # | Field | Type | Bytes |
|---|---|---|---|
| 1 | kind | u8: 1 interior, 2 exterior | 1 |
| 2 | form | SyncFormId: the cell (interior) or the worldspace (exterior) | var |
| 3 | grid_x | i16, exterior only | 2 |
| 4 | grid_y | i16, exterior only | 2 |

### ReferenceIdentity

How a reference is named between players. A statically placed reference
(kind 1):

| # | Field | Type | Bytes |
|---|---|---|---|
| 1 | kind | u8 = 1 | 1 |
| 2 | reference | SyncFormId | var |
| 3 | cell | SyncCellId | var |
| 4 | base | option<SyncFormId> | var |

A reference the server created (kind 2), whose base is always sent:

| # | Field | Type | Bytes |
|---|---|---|---|
| 1 | kind | u8 = 2 | 1 |
| 2 | id | u64, never 0 | 8 |
| 3 | cell | SyncCellId | var |
| 4 | base | SyncFormId (no option tag) | var |

### EnvironmentScope

| # | Field | Type | Bytes |
|---|---|---|---|
| 1 | kind | u8: 1 global time, 2 worldspace, 3 interior cell | 1 |
| 2 | worldspace | SyncFormId, kind 2 only | var |
| 3 | cell | SyncCellId, kind 3 only | var |

### AnimationSnapshot

| # | Field | Type | Bytes |
|---|---|---|---|
| 1 | sequence | u32 | 4 |
| 2 | locomotion | LocomotionState | 1 |
| 3 | flags | u8: )";

// The server-browser query, from its own description (query_layout.hpp).
std::string query_value_text(const query::layout::Field& f) {
    using query::layout::Value;
    switch (f.value) {
    case Value::Number: return fmt::format("u{}", f.width * 8);
    case Value::Raw: return fmt::format("bytes[{}]", f.width);
    case Value::Text: return fmt::format("UTF-8 text, at most {} bytes", f.limit);
    case Value::Png: return fmt::format("a PNG file, at most {} bytes", f.limit);
    case Value::TextList:
        return fmt::format("u16 count (at most {}), then each: u16 length and UTF-8 text of at most {} bytes", f.items,
                           f.limit);
    }
    return "?";
}

std::string query_width_text(const query::layout::Field& f) {
    using query::layout::Value;
    return f.value == Value::Number || f.value == Value::Raw ? std::to_string(f.width) : std::string("var");
}

template <std::size_t N>
std::string query_field_table(const std::array<query::layout::Field, N>& fields) {
    std::string text = "| Tag | Field | Value | Bytes | Present | Meaning |\n|---|---|---|---|---|---|\n";
    for (const auto& f : fields) {
        text += fmt::format("| {} | {} | {} | {} | {} | {} |\n", f.tag, f.name, query_value_text(f),
                            query_width_text(f), f.present, f.meaning);
    }
    return text + "\n";
}

template <std::size_t N>
std::string query_flag_table(const std::array<query::layout::FlagBit, N>& flags) {
    std::string text = "| Bit | Value | Name | Meaning |\n|---|---|---|---|\n";
    for (const auto& f : flags) {
        int bit = 0;
        while ((std::uint32_t{1} << bit) != f.bit) ++bit;
        text += fmt::format("| {} | {} | {} | {} |\n", bit, f.bit, f.name, f.meaning);
    }
    return text + "\n";
}

std::string query_section() {
    std::string text = fmt::format(
        "## Server-browser query\n\n"
        "On the ALPN `vyr-query/1`: one request frame on one client-opened bidirectional stream, one answer\n"
        "frame on the same stream (docs/protocol.md, section 5). Both frames have this {}-byte header:\n\n"
        "| Offset | Width | Field |\n|---|---|---|\n"
        "| 0 | 4 | magic \"{}\" |\n"
        "| 4 | 2 | query protocol version, u16: {} (a request may carry any but 0) |\n"
        "| 6 | 1 | kind: {} request, 0x{:02X} answer |\n"
        "| 7 | 4 | body length, u32 |\n\n"
        "The body is a run of fields, each a u16 tag, a u32 value length and the value. Numbers are\n"
        "little-endian. Text is not length-prefixed inside its field: the field's length is the text's.\n\n",
        query::frame_header_size, std::string(query_magic.begin(), query_magic.end()), query::query_protocol_version,
        query::request_kind, query::response_kind);
    text += "### Request fields\n\n"
            "A field of an unknown tag is skipped; a known tag with another length than its own refuses the\n"
            "request; a repeated tag replaces the earlier value. Bytes after the declared body are ignored.\n\n";
    text += query_field_table(query::layout::request_fields);
    text += "#### Request flag bits\n\nOther bits are ignored.\n\n";
    text += query_flag_table(query::layout::request_flags);
    text += "### Answer fields\n\nIn this order; a field that is not present is left out whole (tag and all).\n\n";
    text += query_field_table(query::layout::answer_fields);
    text += "#### Answer flag bits\n\nOther bits are 0.\n\n";
    text += query_flag_table(query::layout::answer_flags);
    text += fmt::format(
        "### The server proof message\n\n"
        "The `signature` (tag 17) is an Ed25519 signature by the key in `server_key` (tag 16) over these {} bytes,\n"
        "and nothing else of the answer:\n\n"
        "| Offset | Width | Bytes |\n|---|---|---|\n"
        "| 0 | {} | the ASCII label `{}`, no terminator |\n"
        "| {} | {} | the request's `challenge` (tag 3), as sent |\n"
        "| {} | {} | the `server_key` (tag 16), as sent |\n\n",
        proof_message_size, server_proof_label.size(), server_proof_label, server_proof_label.size(), sizeof(Challenge),
        server_proof_label.size() + sizeof(Challenge), sizeof(PublicKey));
    return text;
}

// The document, or the names two value types would share.
vyr::expected<std::string, std::string> reference() {
    Catalog catalog;
    std::string out;
    out += "<!-- Generated by protocol/tools/protocol_reference from the protocol library. Do not edit: change the\n"
           "     codec and its description in protocol/wire_layout.hpp or protocol/query_layout.hpp, then regenerate\n"
           "     (see docs/protocol.md). -->\n\n";
    out += fmt::format("# Message reference, protocol version {}\n\n", protocol_version);
    out += "Every table lists the fields in wire order. `Bytes` is the encoded size, or `var` when it depends on\n"
           "the value. `string` is a u16 byte length and at most 256 bytes of UTF-8; `bytes` a u16 length and the\n"
           "bytes; `bytes[N]` exactly N bytes; `option<T>` a tag byte (0 absent, 1 present) and the value when\n"
           "present; `list<T>` a u16 count and the elements; `bool` one byte, 0 or 1. All integers and floats\n"
           "are little-endian. Types not defined here are under \"Value types\" below. Positions are in the host\n"
           "game's units, 70 to the metre, and velocities in those units per second: their type column says so.\n\n";

    out += "## Client messages\n\n"
           "A reliable client message is the header (\"VYRR\", u16 version, u8 kind) followed by these fields,\n"
           "alone on a bidirectional stream of its own.\n\n";
    out += kinds_section<ReliableClientMessage::Variant>(catalog, "Message");

    out += "## Requests\n\n"
           "A request travels inside message kind 4 (`Request`): the u64 request id, the request kind byte,\n"
           "then these fields.\n\n";
    out += kinds_section<ClientRequest::Variant>(catalog, "Request");

    out += "## Responses\n\n"
           "The answer on the request's own stream: the header with kind 0x81, the u64 request id, the response\n"
           "kind byte, then these fields.\n\n";
    out += kinds_section<ServerResponse::Variant>(catalog, "Response");

    out += "## Events\n\n"
           "Each event is one server-opened unidirectional stream: the header with kind 0x80, the domain\n"
           "(u8 1 global; or u8 2 and the cell's CellId), the u64 sequence number within that domain, the\n"
           "event kind byte, then these fields.\n\n";
    out += kinds_section<ServerEvent::Variant>(catalog, "Event");

    out += "## Datagrams\n\n"
           "The header (\"VYRS\", u16 version, u8 kind) followed by these fields, in both directions.\n\n";
    out += datagram_section<PlayerSnapshot>(catalog, DatagramKind::PlayerSnapshot, "player snapshot");
    out += datagram_section<HeldObjectTransform>(catalog, DatagramKind::HeldObjectMoved, "held object moved");
    out += datagram_section<ObjectTransform>(catalog, DatagramKind::ObjectTransform, "object transform");
    out += datagram_section<ActorTransform>(catalog, DatagramKind::ActorTransform, "actor transform");
    note_type<LocomotionState>(catalog);

    out += "## Value types\n\n";
    out += leaf_types;
    out += animation_flag_bits;
    out += " | 1 |\n| 4 | aim_pitch | f32 | 4 |\n\n";
    for (const auto& [name, entry] : catalog.entries) out += entry.text;

    out += query_section();

    if (!catalog.clashes.empty()) {
        std::string names;
        for (const auto& n : catalog.clashes) names += " " + n;
        return vyr::unexpected("two value types share a name:" + names);
    }
    return out;
}

}  // namespace
}  // namespace vyr::protocol::wire

int main(int argc, char** argv) {
    const auto text = vyr::protocol::wire::reference();
    if (!text) {
        std::cerr << "protocol_reference: " << text.error() << "\n";
        return 1;
    }
    if (argc < 2) {
        std::cout << *text;
        return 0;
    }
    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file << *text;
    return file.good() ? 0 : 1;
}
