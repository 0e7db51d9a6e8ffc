// Strict reading of the compiled-in JSON documents, for this module's readers
// only. On top of the JSON grammar a document is refused when one object
// names a key twice or when anything but whitespace (space, tab, line feed,
// carriage return) follows the top-level value. The typed readers refuse a
// value of the wrong type and name where it was found
// ("base_scripts[3].local_form_id: ...").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/expected.hpp"

namespace vyr::server::json_document {

using Json = nlohmann::json;

// The fault description on failure.
template <class T>
using Read = std::expected<T, std::string>;

// The whole text as one JSON value.
Read<Json> parse(std::string_view text);

// The value as an object; `path` names it in the fault ("the document" for
// the top level).
Read<const Json::object_t*> object(const Json& value, std::string_view path);
Read<const Json::array_t*> array(const Json& value, std::string_view path);
// The member, or null when the object has none.
const Json* find(const Json::object_t& object, const std::string& key);
// The member, which must be there.
Read<const Json*> required(const Json::object_t& object, const std::string& key, std::string_view path);

Read<std::string> string(const Json& value, std::string_view path);
Read<std::vector<std::string>> string_list(const Json& value, std::string_view path);
// A whole number from 0 to 4,294,967,295 written without a fraction or an
// exponent: negative, fractional and larger numbers are refused.
Read<std::uint32_t> form_id(const Json& value, std::string_view path);

// "parent.key" and "parent[index]", for the paths of the faults.
std::string member_path(std::string_view parent, std::string_view key);
std::string element_path(std::string_view parent, std::size_t index);

}  // namespace vyr::server::json_document
