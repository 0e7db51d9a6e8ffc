// Reading a TOML document into `Config`: sections and keys in document order,
// undefined names refused, every value checked against its key's type.
#pragma once

#include <string>
#include <string_view>

#include "config/config.hpp"
#include "protocol/expected.hpp"

namespace vyr::server::config_detail {

// The records as read, or the reader's report: a syntax or reading error with
// its line, column, the offending line and carets under the offending text.
std::expected<Config, std::string> read_config_document(std::string_view text);

}  // namespace vyr::server::config_detail
