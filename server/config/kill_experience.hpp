// Who shares a kill's experience, and the settings the session holds for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/expected.hpp"

namespace vyr::server {

enum class KillExperienceSharing : std::uint8_t { None, Party, PartyRanged, Ranged };

std::string_view to_string(KillExperienceSharing sharing);

// The mode whose word equals `text` exactly (case-sensitive, nothing trimmed);
// otherwise "unknown kill experience sharing mode "...", expected one of none,
// party, party_ranged, ranged".
std::expected<KillExperienceSharing, std::string> kill_experience_sharing_from_str(std::string_view text);

struct KillExperienceRules {
    KillExperienceSharing sharing = KillExperienceSharing::Party;
    std::uint8_t share_percent = 25;
    float radius_meters = 100.0f;
    friend bool operator==(const KillExperienceRules&, const KillExperienceRules&) = default;
};

}  // namespace vyr::server
