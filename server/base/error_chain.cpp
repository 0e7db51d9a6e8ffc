/*
 * Turns a failure chain into text for fmt. The formatter chooses between the outermost message
 * alone and the whole chain, and only the second goes through render_chain. That function builds
 * one string and passes each cause to append_indented, which trims the blank tail before it splits
 * the text into lines.
 */
#include "base/error_chain.hpp"

#include <string_view>

namespace vyr::server {
namespace {

// `text` less the lines at its end that hold nothing but blanks, with the line
// feeds before them.
std::string_view without_blank_tail(std::string_view text) {
    for (;;) {
        const auto nl = text.rfind('\n');
        // Text with no line feed is returned whole even when it is blank, so the first line is
        // never removed. "x\n \n" shrinks to "x\n" and then to "x".
        if (nl == std::string_view::npos) return text;
        if (text.find_first_not_of(" \t\r", nl + 1) != std::string_view::npos) return text;
        text = text.substr(0, nl);
    }
}

// Writes `text` with `first` before its first line and `rest` before every
// further line.
void append_indented(std::string& out, std::string_view text, std::string_view first, std::string_view rest) {
    text = without_blank_tail(text);
    bool first_line = true;
    for (;;) {
        const auto nl = text.find('\n');
        out += first_line ? first : rest;
        first_line = false;
        out += text.substr(0, nl);
        // On the last line nl is npos, so the substr above has already taken all that was left.
        if (nl == std::string_view::npos) return;
        out += '\n';
        text.remove_prefix(nl + 1);
    }
}

std::string render_chain(const ErrorChain& chain) {
    std::string out = chain.outermost();
    const auto rest = chain.causes();
    if (rest.empty()) return out;
    out += "\n\nCaused by:";
    const bool numbered = rest.size() >= 2;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        out += '\n';
        if (numbered) {
            // The seven spaces match the width of "    0: ", which keeps continuation lines under
            // the first one.
            append_indented(out, rest[i], fmt::format("{:>5}: ", i), "       ");
        } else {
            append_indented(out, rest[i], "    ", "    ");
        }
    }
    return out;
}

}  // namespace
}  // namespace vyr::server

fmt::format_context::iterator fmt::formatter<vyr::server::ErrorChain>::format(const vyr::server::ErrorChain& chain,
                                                                              format_context& ctx) const {
    if (!debug()) return fmt::format_to(ctx.out(), "{}", chain.outermost());
    return fmt::format_to(ctx.out(), "{}", vyr::server::render_chain(chain));
}
