// Who shares a kill's experience besides the killer, and how much: the rules
// the session pays kill credit by, installed from `[kill_experience]`.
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
    std::uint8_t share_percent = 25;  // of the killer's amount, 0 to 100
    float radius_meters = 100.0f;     // the ranged modes only
    friend bool operator==(const KillExperienceRules&, const KillExperienceRules&) = default;
};

}  // namespace vyr::server
