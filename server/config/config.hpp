// The server's configuration: one record per section of "vyr-server.toml",
// how the file is found, written on first start and read, and the settings
// derived from it.
//
// Every key is optional; a missing key or section takes the default shown in
// the record. The records hold the values exactly as read: enumerated words
// stay text until an accessor turns them into enumerations, and durations stay
// the numbers the operator wrote (see `clamp_duration_secs`).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "log/logging_config.hpp"
#include "protocol/expected.hpp"
#include "protocol/identifiers.hpp"
#include "protocol/player_values.hpp"
#include "rules/kill_experience.hpp"

namespace vyr::server {

struct ServerConfig {
    std::string bind_addr = "127.0.0.1:27015";
    std::uint16_t max_players = 0;  // 0: no limit
    friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

struct InterestConfig {
    float exterior_radius_meters = 250.0f;
    friend bool operator==(const InterestConfig&, const InterestConfig&) = default;
};

struct AuthorityConfig {
    std::uint64_t stall_seconds = 5;  // 0: stall handover off
    bool honour_declared_pause = true;
    std::uint64_t cell_name_grace_secs = 600;  // 1 to 86,400 (cell_authority_store.hpp)
    friend bool operator==(const AuthorityConfig&, const AuthorityConfig&) = default;
};

struct PersistenceConfig {
    std::optional<std::string> save_game_path = "state/server-save.vyrg";
    std::optional<std::string> world_snapshot_path;
    std::uint64_t respawn_interval_secs = 0;  // 0: never respawns
    friend bool operator==(const PersistenceConfig&, const PersistenceConfig&) = default;
};

struct GameplayConfig {
    std::string difficulty = "normal";
    std::uint16_t bleedout_seconds = 30;
    bool pings_enabled = true;
    std::uint16_t ping_duration_seconds = 45;
    std::uint16_t respawn_distance_meters = 100;
    std::uint16_t respawn_clear_radius_meters = 15;
    friend bool operator==(const GameplayConfig&, const GameplayConfig&) = default;
};

struct PresentationConfig {
    std::string nametags = "everyone";
    std::string map_markers = "everyone";
    friend bool operator==(const PresentationConfig&, const PresentationConfig&) = default;
};

struct ChatConfig {
    bool enabled = true;
    float proximity_radius_units = 4096.0f;
    std::uint32_t rate_limit_per_10s = 10;  // 0: no limit
    friend bool operator==(const ChatConfig&, const ChatConfig&) = default;
};

struct KillExperienceConfig {
    std::string sharing = "party";
    std::uint8_t share_percent = 25;
    float radius_meters = 100.0f;
    friend bool operator==(const KillExperienceConfig&, const KillExperienceConfig&) = default;
};

struct QueryConfig {
    bool enabled = true;
    bool public_ = false;  // the key `public`
    std::string name = "Duskmere server";
    std::string description;
    std::vector<std::string> tags;
    std::optional<std::string> icon_path;
    bool show_player_names = false;
    std::uint32_t rate_limit_per_10s = 5;  // 0: no limit
    friend bool operator==(const QueryConfig&, const QueryConfig&) = default;
};

struct IdentityConfig {
    bool allow_local_accounts = true;
    std::string backend_url;
    friend bool operator==(const IdentityConfig&, const IdentityConfig&) = default;
};

struct RegistryConfig {
    bool announce = false;
    // Empty out of the box: the server contacts no backend until the operator
    // names one.
    std::string base_url;
    std::string token;
    std::string public_address;
    std::uint64_t heartbeat_secs = 60;
    friend bool operator==(const RegistryConfig&, const RegistryConfig&) = default;
};

struct AdminConfig {
    std::string password_hash;
    std::uint32_t max_password_attempts = 5;
    std::uint64_t password_lockout_secs = 60;
    std::vector<std::string> account_ids;
    friend bool operator==(const AdminConfig&, const AdminConfig&) = default;
};

struct QuestsConfig {
    bool enabled = true;
    std::string policy = "allow_list";
    std::vector<std::uint8_t> allowed_types{1, 2, 3, 4, 5};
    std::vector<std::string> extra_allowed_quests;
    std::vector<std::string> denied_quests;
    friend bool operator==(const QuestsConfig&, const QuestsConfig&) = default;
};

struct GlobalsConfig {
    bool enabled = true;
    std::string policy = "allow_list";
    std::vector<std::string> extra_allowed_globals;
    std::vector<std::string> denied_globals;
    friend bool operator==(const GlobalsConfig&, const GlobalsConfig&) = default;
};

struct NetworkConfig {
    std::uint16_t transport_threads = 0;  // 0: chosen from the cores available
    friend bool operator==(const NetworkConfig&, const NetworkConfig&) = default;
};

// A failure to load the configuration file or the registry token file. "{}"
// gives "failed to read config file {}: {}" or "failed to parse config file
// {}: {}"; "{:?}" gives `Read { path: "..", source: .. }` or
// `Parse { path: "..", message: ".." }`.
struct ConfigError {
    enum class Kind : std::uint8_t { Read, Parse };
    Kind kind = Kind::Read;
    std::string path;     // as passed in
    IoError source;       // Read only
    std::string message;  // Parse only

    static ConfigError read(std::string path, IoError source) {
        return {Kind::Read, std::move(path), std::move(source), {}};
    }
    static ConfigError parse(std::string path, std::string message) {
        return {Kind::Parse, std::move(path), {}, std::move(message)};
    }
};

struct ResolvedConfig;

inline constexpr std::size_t max_transport_threads = 64;

// The default file name, looked up in the working directory.
inline constexpr std::string_view default_config_file_name = "vyr-server.toml";

struct Config {
    ServerConfig server;
    InterestConfig interest;
    AuthorityConfig authority;
    PersistenceConfig persistence;
    LoggingConfig logging;
    GameplayConfig gameplay;
    PresentationConfig presentation;
    ChatConfig chat;
    KillExperienceConfig kill_experience;
    QueryConfig query;
    IdentityConfig identity;
    RegistryConfig registry;
    AdminConfig admin;
    QuestsConfig quests;
    GlobalsConfig globals;
    NetworkConfig network;

    friend bool operator==(const Config&, const Config&) = default;

    // The built-in configuration: every section at its defaults.
    static Config defaults() { return Config{}; }

    // Parses a configuration document, reads it into the records and runs the
    // cross-field checks in their fixed order. The error is the first
    // failure's text; a reading error carries its position in the document.
    static std::expected<Config, std::string> from_toml_str(std::string_view text);

    // Reads one file (as UTF-8) and parses it.
    static std::expected<Config, ConfigError> load_from(const std::string& path);

    // Finds the configuration: the override file when one is given (never
    // created), else "vyr-server.toml" in the working directory, writing the
    // documented default text there first when nothing exists at that path.
    static std::expected<ResolvedConfig, ConfigError> resolve(const std::optional<std::string>& override_path);
    static std::expected<ResolvedConfig, ConfigError> resolve_at(const std::optional<std::string>& override_path,
                                                                 const std::string& default_path);

    // Replaces `[registry] token` with the file's text less its trailing CR
    // and LF characters. On error the token is left unchanged.
    std::expected<void, ConfigError> apply_registry_token_file(const std::string& token_path);

    // Derived settings. Each falls back as noted when its section does not
    // convert, which never happens for a configuration that passed
    // `from_toml_str` or for the defaults.
    protocol::Difficulty effective_difficulty() const;  // normal
    std::expected<protocol::PresentationRules, std::string> presentation_rules() const;
    protocol::PresentationRules effective_presentation_rules() const;  // everyone for both
    KillExperienceRules kill_experience_rules() const;                 // sharing party
    std::optional<std::string> effective_save_game_path() const;       // none when absent or empty
    std::optional<std::string> effective_world_snapshot_path() const;  // none when absent or empty
    // The transport threads on a machine with `cores` cores: as configured,
    // at most `max_transport_threads`; when 0, one for each core but the one
    // the session's thread keeps busy, and at least one.
    std::size_t effective_transport_threads(std::size_t cores) const;
};

// The result of a successful resolution.
struct ResolvedConfig {
    Config config;
    std::optional<std::string> config_path;  // none on built-in defaults
    std::optional<IoError> write_error;      // why the default file could not be written
    bool wrote_default = false;              // this start wrote the documented file
};

// The documented default configuration text written on first start.
std::string_view documented_default_config();

// Durations from the file may be as large as 2^63-1 seconds. Whoever turns
// one into a timer or adds it to a clock reading clamps it first, so the sum
// can never overflow: 100 years is far beyond any meaningful setting.
inline constexpr std::uint64_t max_duration_secs = 100ull * 365 * 24 * 3600;
constexpr std::uint64_t clamp_duration_secs(std::uint64_t secs) {
    return secs < max_duration_secs ? secs : max_duration_secs;
}
inline std::chrono::seconds clamped_duration(std::uint64_t secs) {
    return std::chrono::seconds(static_cast<std::int64_t>(clamp_duration_secs(secs)));
}

}  // namespace vyr::server

template <>
struct fmt::formatter<vyr::server::ConfigError> : vyr::protocol::ErrorFormatSpec {
    format_context::iterator format(const vyr::server::ConfigError& e, format_context& ctx) const;
};
