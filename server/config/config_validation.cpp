// `Config::from_toml_str` and the settings derived from the records.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config_reader.hpp"
#include "protocol/identifiers.hpp"
#include "rules/sync_policy.hpp"

namespace vyr::server {
namespace {

using Check = std::expected<void, std::string>;

// The quest and global sync policy modes, read as the session reads them;
// the error names the section.
template <class Mode>
Check check_policy_mode(std::expected<Mode, std::string> mode, std::string_view section) {
    if (mode) return {};
    return std::unexpected(fmt::format("{}.policy: {}", section, mode.error()));
}

bool finite_positive(float value) { return std::isfinite(value) && value > 0.0f; }

Check check_gameplay(const GameplayConfig& gameplay) {
    if (auto d = protocol::difficulty_from_str(gameplay.difficulty); !d) return std::unexpected(d.error());
    if (gameplay.pings_enabled && gameplay.ping_duration_seconds == 0) {
        return std::unexpected("gameplay.ping_duration_seconds must be at least 1 when pings are enabled");
    }
    return {};
}

Check check_kill_experience(const KillExperienceConfig& kill) {
    const auto sharing = kill_experience_sharing_from_str(kill.sharing);
    if (!sharing) return std::unexpected(sharing.error());
    const bool ranged = *sharing == KillExperienceSharing::PartyRanged || *sharing == KillExperienceSharing::Ranged;
    if (ranged && !finite_positive(kill.radius_meters)) {
        return std::unexpected(
            fmt::format("kill_experience.radius_meters must be a finite number greater than 0 for sharing = {}",
                        protocol::debug_quote(to_string(*sharing))));
    }
    if (kill.share_percent > 100) return std::unexpected("kill_experience.share_percent must be between 0 and 100");
    return {};
}

// A day: a longer grace would let one griefer's session keep the cell names
// it took first for days after it left.
constexpr std::uint64_t max_cell_name_grace_secs = 24 * 60 * 60;

Check check_authority(const AuthorityConfig& authority) {
    if (authority.cell_name_grace_secs == 0 || authority.cell_name_grace_secs > max_cell_name_grace_secs) {
        return std::unexpected(
            fmt::format("authority.cell_name_grace_secs must be between 1 and {}", max_cell_name_grace_secs));
    }
    return {};
}

// The cross-field checks, in their fixed order; the first failure is the result.
Check validate(const Config& config) {
    if (auto r = check_authority(config.authority); !r) return r;
    if (auto r = check_gameplay(config.gameplay); !r) return r;
    if (auto r = config.presentation_rules(); !r) return std::unexpected(std::move(r.error()));
    if (config.identity.allow_local_accounts && config.query.public_) {
        return std::unexpected(
            "identity.allow_local_accounts and query.public cannot both be true: a publicly listed server must "
            "require signed-in accounts. Set one of them to false.");
    }
    if (!finite_positive(config.chat.proximity_radius_units)) {
        return std::unexpected("chat.proximity_radius_units must be a finite number greater than 0");
    }
    if (auto r = check_kill_experience(config.kill_experience); !r) return r;
    if (auto r = check_policy_mode(quest_policy_mode_from_str(config.quests.policy), "quests"); !r) return r;
    if (auto r = check_policy_mode(global_policy_mode_from_str(config.globals.policy), "globals"); !r) return r;
    return {};
}

std::optional<std::string> non_empty(const std::optional<std::string>& path) {
    if (!path || path->empty()) return std::nullopt;
    return path;
}

}  // namespace

std::expected<Config, std::string> Config::from_toml_str(std::string_view text) {
    auto config = config_detail::read_config_document(text);
    if (!config) return config;
    if (auto r = validate(*config); !r) return std::unexpected(std::move(r.error()));
    return config;
}

protocol::Difficulty Config::effective_difficulty() const {
    return protocol::difficulty_from_str(gameplay.difficulty).value_or(protocol::Difficulty::Normal);
}

std::expected<protocol::PresentationRules, std::string> Config::presentation_rules() const {
    const auto nametags = protocol::visibility_scope_from_str(presentation.nametags);
    if (!nametags) return std::unexpected("presentation.nametags: " + nametags.error());
    const auto map_markers = protocol::visibility_scope_from_str(presentation.map_markers);
    if (!map_markers) return std::unexpected("presentation.map_markers: " + map_markers.error());
    return protocol::PresentationRules{*nametags, *map_markers};
}

protocol::PresentationRules Config::effective_presentation_rules() const {
    // Either word failing gives everyone for both.
    return presentation_rules().value_or(protocol::PresentationRules{});
}

KillExperienceRules Config::kill_experience_rules() const {
    return KillExperienceRules{
        .sharing = kill_experience_sharing_from_str(kill_experience.sharing).value_or(KillExperienceSharing::Party),
        .share_percent = kill_experience.share_percent,
        .radius_meters = kill_experience.radius_meters,
    };
}

std::optional<std::string> Config::effective_save_game_path() const { return non_empty(persistence.save_game_path); }

std::optional<std::string> Config::effective_world_snapshot_path() const {
    return non_empty(persistence.world_snapshot_path);
}

std::size_t Config::effective_transport_threads(std::size_t cores) const {
    if (network.transport_threads > 0) return std::min<std::size_t>(network.transport_threads, max_transport_threads);
    return std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, max_transport_threads);
}

}  // namespace vyr::server
