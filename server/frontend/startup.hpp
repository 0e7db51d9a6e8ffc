// Process start-up: the one place where the server is wired together. It
// loads the configuration, sets up logging, reports the effective settings,
// binds the QUIC endpoint, rebuilds the world from its persisted state,
// starts the public services, builds the shared transport state and enters
// the accept loop. Every step runs once, in a fixed order; a failure before
// the accept loop ends the process with an error chain:
//
//   Error: server bind address must be host:port
//
//   Caused by:
//       invalid socket address syntax
//
// There is no signal handling and no orderly shutdown; nothing is saved at
// exit.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "async/worker_pool.hpp"
#include "base/error_chain.hpp"
#include "config/config.hpp"
#include "persistence/save_file_lock.hpp"
#include "protocol/expected.hpp"
#include "rules/sync_policy.hpp"
#include "session/social/admin_store.hpp"

namespace vyr::server {

class SessionRuntime;

// What the process takes from its environment and command line.
struct StartupInputs {
    std::optional<std::string> config_override;      // VYR_CONFIG, even when empty
    std::optional<std::string> registry_token_file;  // VYR_REGISTRY_TOKEN_FILE
    std::optional<std::string> bind_argument;        // the first argument
};

StartupInputs startup_inputs_from_process(int argc, const char* const* argv);

// An IPv4 address and a port ("127.0.0.1:27015") or an IPv6 address in
// brackets and a port ("[::1]:27015"); host names are refused. The error is
// "invalid socket address syntax".
std::expected<asio::ip::udp::endpoint, std::string> parse_bind_address(std::string_view text);

// A configured path as the server uses it: none stays none; an absolute path,
// or any path on built-in defaults, stays as it is; a relative one is taken
// inside the configuration directory.
std::optional<std::filesystem::path> resolve_config_relative_path(
    const std::optional<std::string>& configured, const std::optional<std::filesystem::path>& config_dir);

// The directory of the configuration file: empty (the working directory) for
// a bare file name, none on built-in defaults.
std::optional<std::filesystem::path> config_directory(const std::optional<std::string>& config_path);

// `[interest] exterior_radius_meters` when above 0, else 250 (NaN included).
float interest_radius_meters(const Config& config);

// The lock of the file this process saves to (save_file_lock.hpp): the save
// file when a save path is set, else the legacy snapshot when one is
// configured, else none. Another running server holding it ends start-up
// with the error chain naming the file.
std::expected<std::optional<SaveFileLock>, ErrorChain> lock_persisted_world(
    const std::optional<std::filesystem::path>& save_game_path,
    const std::optional<std::filesystem::path>& world_snapshot_path);

// The session runtime rebuilt from the persisted world: the save file when a
// save path is set, else the legacy snapshot when one is configured. Only a
// file that does not exist starts an empty world (logged); one that cannot
// be examined, read or decoded ends start-up with the error chain, because
// starting empty would overwrite it at the first save. The saved quest and
// global records are kept under the given (configured) sync policies.
std::expected<SessionRuntime, ErrorChain> load_persisted_world(
    const std::optional<std::filesystem::path>& save_game_path,
    const std::optional<std::filesystem::path>& world_snapshot_path, float interest_radius,
    const SyncPolicies& sync_policies = {});

// The runtime with the settings and rules of the configuration written in
// before anything is shared: a new one, or the one loaded at start-up.
SessionRuntime build_session_runtime(const Config& config);
SessionRuntime build_session_runtime(const Config& config, SessionRuntime runtime);

// Builds the activation policy from the compiled-in documents and installs
// it. A malformed document is a broken build: start-up stops with
// "embedded activation_policy.json is malformed" (or
// activation_base_scripts.json) and the reader's account of the fault.
std::expected<void, ErrorChain> install_activation_policy(SessionRuntime& runtime);

// The `[admin]` section as the session's admin policy.
std::expected<AdminPolicy, AdminPolicyError> admin_policy_from_config(const AdminConfig& admin);
// Builds the admin policy and installs it; a bad section stops start-up
// under "reading the [admin] section".
std::expected<void, ErrorChain> install_admin_policy(const Config& config, SessionRuntime& runtime);

// The start-up body: configuration, logging, the effective settings, then
// `run_server`. Returns when the accept loop ends.
std::expected<void, ErrorChain> run_startup(const StartupInputs& inputs, asio::io_context& io, net::WorkerPool& pool);

// The second half: binds, builds the world and the services, and runs the
// accept loop on `io` until the endpoint yields no more connections.
std::expected<void, ErrorChain> run_server(const Config& config, const std::optional<std::filesystem::path>& config_dir,
                                           const asio::ip::udp::endpoint& bind_address, asio::io_context& io,
                                           net::WorkerPool& pool);

// The process entry: runs the start-up body and, when it fails, writes
// "Error: " and the chain to standard error. Returns the exit status.
int server_main(int argc, const char* const* argv);

}  // namespace vyr::server
