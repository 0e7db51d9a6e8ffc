// `Config::from_toml_str` and the settings derived from the records.
#include <cmath>

#include <fmt/format.h>

#include "config_reader.hpp"
#include "protocol/identifiers.hpp"
#include "config/config.hpp"

namespace vyr::server {
namespace {

using Check = std::expected<void, std::string>;

// Length of the Unicode white space character at the start of `text`, or 0.
std::size_t leading_space(std::string_view text) {
    if (text.empty()) return 0;
    const auto c = static_cast<unsigned char>(text[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    static constexpr std::string_view wide[] = {
        "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
        "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
    for (const auto w : wide) {
        if (text.starts_with(w)) return w.size();
    }
    return 0;
}

std::size_t trailing_space(std::string_view text) {
    for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
        const std::string_view tail = text.substr(text.size() - len);
        if (leading_space(tail) == len) return len;
    }
    return 0;
}

std::string trimmed_ascii_lower(std::string_view text) {
    while (const std::size_t n = leading_space(text)) text.remove_prefix(n);
    while (const std::size_t n = trailing_space(text)) text.remove_suffix(n);
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The word test of the quest and global sync policy modes: white space trimmed,
// ASCII letters lower-cased, then allow_list or all_but_denied.
Check check_policy_mode(std::string_view policy, std::string_view what, std::string_view section) {
    const std::string word = trimmed_ascii_lower(policy);
    if (word == "allow_list" || word == "all_but_denied") return {};
    return std::unexpected(fmt::format("{}.policy: unknown {} policy {}, expected one of allow_list, all_but_denied",
                                       section, what, protocol::debug_quote(word)));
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

// The cross-field checks, in their fixed order; the first failure is the result.
Check validate(const Config& config) {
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
    if (auto r = check_policy_mode(config.quests.policy, "quest", "quests"); !r) return r;
    if (auto r = check_policy_mode(config.globals.policy, "global", "globals"); !r) return r;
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

}  // namespace vyr::server
