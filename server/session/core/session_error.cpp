/*
 * Turns a `SessionError` into the one-line text that logs show. The formatter at the end visits
 * the variant with `Render`, whose overloads each build a string for one kind of error, and the
 * two helpers above it spell optional players and bound names.
 */
#include "session/core/session_error.hpp"

namespace vyr::server {

namespace {

using namespace session_errors;

std::string optional_player(const std::optional<protocol::PlayerId>& p) {
    return p ? fmt::format("Some({})", p->value) : std::string("None");
}

// The debug name of a bound from the words the log lines use: "cell address
// block" is `CellAddressBlock`, the way every other error names its parts.
std::string debug_name(std::string_view words) {
    // Spaces are dropped and only mark that the next character starts a word, so leading, trailing
    // or repeated spaces leave no trace in the name.
    std::string name;
    bool word_start = true;
    for (const char c : words) {
        if (c == ' ') {
            word_start = true;
            continue;
        }
        // Only a lower-case ASCII letter at a word start is raised: 'c' is 99 - 97 + 65 = 67, 'C'.
        // Digits, capitals and letters inside a word pass unchanged.
        name.push_back(word_start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
        word_start = false;
    }
    return name;
}

// std::visit needs a callable overload for every alternative, all with the same return type, so a
// new error kind without one here fails to build. In the format strings `{{` and `}}` print single
// braces: a limit of 8 gives `ServerFull { max_players: 8 }`.
struct Render {
    std::string operator()(const PlayerNotConnected& e) const {
        return fmt::format("PlayerNotConnected({})", e.player_id.value);
    }
    std::string operator()(const ServerFull& e) const {
        return fmt::format("ServerFull {{ max_players: {} }}", e.max_players);
    }
    std::string operator()(const PlayerNotInCell& e) const {
        return fmt::format("PlayerNotInCell({})", e.player_id.value);
    }
    std::string operator()(const SnapshotPlayerMismatch& e) const {
        return fmt::format("SnapshotPlayerMismatch {{ expected: {}, actual: {} }}", e.expected.value, e.actual.value);
    }
    std::string operator()(const SnapshotCellMismatch& e) const {
        return fmt::format("SnapshotCellMismatch {{ player_id: {}, expected: {}, actual: {} }}", e.player_id.value,
                           e.expected, e.actual);
    }
    std::string operator()(const StaleSnapshot& e) const {
        return fmt::format("StaleSnapshot {{ player_id: {} }}", e.player_id.value);
    }
    std::string operator()(const UnknownCell&) const { return "UnknownCell"; }
    std::string operator()(const NotCellAuthority& e) const {
        return fmt::format("NotCellAuthority {{ player_id: {}, simulator: {} }}", e.player_id.value,
                           optional_player(e.simulator));
    }
    std::string operator()(const StaleAuthorityGeneration& e) const {
        return fmt::format("StaleAuthorityGeneration {{ player_id: {}, expected: {}, actual: {} }}", e.player_id.value,
                           e.expected, e.actual);
    }
    // The `{:?}` hands the nested error to its own debug format, so its text appears inside the
    // parentheses.
    std::string operator()(const ActorRoster& e) const { return fmt::format("ActorRoster({:?})", e.error); }
    std::string operator()(const UnsupportedReferenceIdentity&) const { return "UnsupportedReferenceIdentity"; }
    std::string operator()(const Environment& e) const { return fmt::format("Environment({:?})", e.error); }
    std::string operator()(const ServerReferenceIdsExhausted&) const { return "ServerReferenceIdsExhausted"; }
    std::string operator()(const PlayerIdsExhausted&) const { return "PlayerIdsExhausted"; }
    std::string operator()(const WorldMutationBoundReached& e) const {
        return fmt::format("WorldMutationBoundReached({})", debug_name(to_string(e.bound)));
    }
    // Unlike the world-mutation bound above, this bound's words are printed as `to_string` gives
    // them, without passing through `debug_name`.
    std::string operator()(const CreationBoundReached& e) const {
        return fmt::format("CreationBoundReached({})", to_string(e.bound));
    }
    std::string operator()(const NewIdentityRefused& e) const {
        return fmt::format("NewIdentityRefused {{ address_block_share: {} }}", e.address_block_share);
    }
};

}  // namespace
}  // namespace vyr::server

fmt::format_context::iterator fmt::formatter<vyr::server::SessionError>::format(const vyr::server::SessionError& e,
                                                                                format_context& ctx) const {
    // The rendered text goes in as an argument, not as the format string, because its own braces
    // would otherwise be parsed as replacement fields.
    return fmt::format_to(ctx.out(), "{}", std::visit(vyr::server::Render{}, e));
}
