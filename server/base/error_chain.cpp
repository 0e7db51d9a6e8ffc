#include "base/error_chain.hpp"

#include <fmt/format.h>

namespace vyr::server {
namespace {

// Writes `text` with `first` before its first line and `rest` before every
// further line.
void append_indented(std::string& out, std::string_view text, std::string_view first, std::string_view rest) {
    bool first_line = true;
    for (;;) {
        const auto nl = text.find('\n');
        out += first_line ? first : rest;
        first_line = false;
        out += text.substr(0, nl);
        if (nl == std::string_view::npos) return;
        out += '\n';
        text.remove_prefix(nl + 1);
    }
}

}  // namespace

std::string ErrorChain::report() const {
    std::string out = "Error: " + outermost();
    const auto rest = causes();
    if (!rest.empty()) {
        out += "\n\nCaused by:";
        const bool numbered = rest.size() >= 2;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            out += '\n';
            if (numbered) {
                append_indented(out, rest[i], fmt::format("{:>5}: ", i), "       ");
            } else {
                append_indented(out, rest[i], "    ", "    ");
            }
        }
    }
    out += '\n';
    return out;
}

}  // namespace vyr::server
