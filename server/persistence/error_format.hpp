// The formatter shape every persistence error shares: "{}" gives the display
// text shown to operators, "{:?}" the debug form written into log fields.
// An error type provides `to_string(e)` and `debug_string(e)` next to it and
// derives its fmt::formatter from `DisplayOrDebugFormatter<E>`.
#pragma once

#include <string>

#include <fmt/format.h>

namespace vyr::server {

template <class E>
struct DisplayOrDebugFormatter {
    bool debug = false;

    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '?') {
            debug = true;
            ++it;
        }
        if (it != ctx.end() && *it != '}') throw fmt::format_error("only {} and {:?} are supported");
        return it;
    }

    auto format(const E& e, fmt::format_context& ctx) const {
        const std::string text = debug ? debug_string(e) : to_string(e);
        return fmt::format_to(ctx.out(), "{}", text);
    }
};

}  // namespace vyr::server
