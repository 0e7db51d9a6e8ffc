/*
 * Turns kill experience sharing modes into their words and back through one table, indexed by the
 * enum's numeric value in both directions.
 */
#include "rules/kill_experience.hpp"

#include <array>

#include <fmt/format.h>

#include "protocol/identifiers.hpp"

namespace vyr::server {
namespace {

// Must stay in the order of the enumerators: "party_ranged" sits at index 2, which is cast to
// PartyRanged.
constexpr std::array<std::string_view, 4> sharing_names{"none", "party", "party_ranged", "ranged"};

}  // namespace

std::string_view to_string(KillExperienceSharing sharing) { return sharing_names[static_cast<std::size_t>(sharing)]; }

std::expected<KillExperienceSharing, std::string> kill_experience_sharing_from_str(std::string_view text) {
    for (std::size_t i = 0; i < sharing_names.size(); ++i) {
        if (sharing_names[i] == text) return static_cast<KillExperienceSharing>(i);
    }
    return std::unexpected(fmt::format("unknown kill experience sharing mode {}, expected one of {}",
                                       protocol::debug_quote(text), fmt::join(sharing_names, ", ")));
}

}  // namespace vyr::server
