#include "game_data/json_document.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace vyr::server::json_document {
namespace {

// Builds the value as the parser reports it, refusing a key that its object
// already holds. The parser's own DOM builder would keep the last of two
// equal keys without a word, and its callback interface cannot fail a parse.
class StrictBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return place(Json(nullptr)); }
    bool boolean(bool v) { return place(Json(v)); }
    bool number_integer(number_integer_t v) { return place(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return place(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return place(Json(v)); }
    bool string(string_t& v) { return place(Json(std::move(v))); }
    bool binary(binary_t& v) { return place(Json::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        Json::object_t& members = open_.back()->get_ref<Json::object_t&>();
        auto [slot, inserted] = members.try_emplace(k, nullptr);
        if (!inserted) {
            fault_ = fmt::format("duplicate key \"{}\"", k);
            return false;
        }
        slot_ = &slot->second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        fault_ = e.what();
        return false;
    }

    Json take_root() { return std::move(root_); }
    std::string take_fault() { return std::move(fault_); }

private:
    // Where the next value goes: the root, the end of the open array, or the
    // member whose key came last.
    Json* place_value(Json&& v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& container = *open_.back();
        if (container.is_array()) {
            container.push_back(std::move(v));
            return &container.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }
    bool place(Json&& v) {
        place_value(std::move(v));
        return true;
    }
    bool open(Json&& container) {
        open_.push_back(place_value(std::move(container)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    Json root_;
    // The containers being filled, innermost last. Only the innermost grows,
    // so the pointers to the outer ones stay valid.
    std::vector<Json*> open_;
    Json* slot_ = nullptr;
    std::string fault_;
};

std::string_view type_name(const Json& value) { return value.type_name(); }

}  // namespace

Read<Json> parse(std::string_view text) {
    StrictBuilder builder;
    // Strict: the text must end after the value, whitespace aside.
    if (!Json::sax_parse(text, &builder, Json::input_format_t::json, true)) {
        return std::unexpected(builder.take_fault());
    }
    return builder.take_root();
}

Read<const Json::object_t*> object(const Json& value, std::string_view path) {
    if (!value.is_object())
        return std::unexpected(fmt::format("{}: expected an object, found {}", path, type_name(value)));
    return &value.get_ref<const Json::object_t&>();
}

Read<const Json::array_t*> array(const Json& value, std::string_view path) {
    if (!value.is_array())
        return std::unexpected(fmt::format("{}: expected an array, found {}", path, type_name(value)));
    return &value.get_ref<const Json::array_t&>();
}

const Json* find(const Json::object_t& members, const std::string& key) {
    const auto it = members.find(key);
    return it == members.end() ? nullptr : &it->second;
}

Read<const Json*> required(const Json::object_t& members, const std::string& key, std::string_view path) {
    if (const Json* value = find(members, key)) return value;
    return std::unexpected(fmt::format("{}: missing key \"{}\"", path, key));
}

Read<std::string> string(const Json& value, std::string_view path) {
    if (!value.is_string())
        return std::unexpected(fmt::format("{}: expected a string, found {}", path, type_name(value)));
    return value.get_ref<const std::string&>();
}

Read<std::vector<std::string>> string_list(const Json& value, std::string_view path) {
    const auto items = array(value, path);
    if (!items) return std::unexpected(items.error());
    std::vector<std::string> out;
    out.reserve((*items)->size());
    for (std::size_t i = 0; i < (*items)->size(); ++i) {
        auto item = string((**items)[i], element_path(path, i));
        if (!item) return std::unexpected(item.error());
        out.push_back(std::move(*item));
    }
    return out;
}

Read<std::uint32_t> form_id(const Json& value, std::string_view path) {
    // The parser keeps a non-negative whole number as unsigned, a negative
    // one as signed, and a fraction, an exponent or a number beyond 64 bits
    // as floating point.
    if (value.is_number_unsigned()) {
        const auto n = value.get<Json::number_unsigned_t>();
        if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    }
    if (value.is_number()) {
        return std::unexpected(fmt::format("{}: {} is not a form id from 0 to 4294967295", path, value.dump()));
    }
    return std::unexpected(fmt::format("{}: expected a form id, found {}", path, type_name(value)));
}

std::string member_path(std::string_view parent, std::string_view key) {
    return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

std::string element_path(std::string_view parent, std::size_t index) { return fmt::format("{}[{}]", parent, index); }

}  // namespace vyr::server::json_document
