// The format specs every error type's fmt::formatter accepts, so that an
// error has exactly one way to be shown:
//
//   fmt::format("{}", e)    the display text, as the operator reads it
//   fmt::format("{:?}", e)  the debug form: the variant name and its fields,
//                           e.g. `NotCellAuthority { player_id: 3, simulator: Some(4) }`
//
// Any other spec is refused; with a literal format string that happens at
// compile time. An error type with no display text derives from
// `DebugOnlyErrorSpec`, which refuses "{}" too, so nobody logs a text that
// was never defined.
#pragma once

#include <fmt/format.h>

namespace vyr::protocol {

class ErrorFormatSpec {
public:
    constexpr fmt::format_parse_context::iterator parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '?') {
            debug_ = true;
            ++it;
        }
        if (it != ctx.end() && *it != '}') FMT_THROW(fmt::format_error("an error is formatted with {} or {:?}"));
        return it;
    }

protected:
    constexpr bool debug() const { return debug_; }

private:
    bool debug_ = false;
};

class DebugOnlyErrorSpec {
public:
    constexpr fmt::format_parse_context::iterator parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it == ctx.end() || *it != '?') FMT_THROW(fmt::format_error("this error has only a debug form: use {:?}"));
        ++it;
        if (it != ctx.end() && *it != '}') FMT_THROW(fmt::format_error("this error has only a debug form: use {:?}"));
        return it;
    }
};

}  // namespace vyr::protocol
