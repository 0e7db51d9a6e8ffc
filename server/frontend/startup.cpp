/*
 * Takes the server from its command line and environment to a running accept loop, and turns a
 * failed step on the way into an error chain. Control passes from `server_main` to `run_startup`,
 * which settles configuration, logging and bind address, and on to `run_server`, which binds,
 * locks and loads the persisted world, applies the rules and starts the services. The order
 * carries meaning: the lock comes before the load, and the runtime gets its settings and policies
 * before it moves into the shared `TransportState`. The lock, the endpoint and the log guard are
 * locals, so they last until the network loop returns.
 */
#include "frontend/startup.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sched.h>
#include <system_error>

#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/ip/address.hpp>

#include "base/text_display.hpp"
#include "frontend/connection_task.hpp"
#include "frontend/query_service.hpp"
#include "frontend/sync_policy_config.hpp"
#include "frontend/transport_state.hpp"
#include "game_data/activation_policy.hpp"
#include "log/log.hpp"
#include "log/logging.hpp"
#include "net/endpoint.hpp"
#include "persistence/save_file_lock.hpp"
#include "persistence/save_files.hpp"
#include "protocol/identifiers.hpp"
#include "runtime/runtime.hpp"
#include "services/attestation_key.hpp"
#include "services/registry_announcer.hpp"

namespace vyr::server {

namespace {

constexpr std::string_view log_target = "vyr_server";
constexpr std::string_view bad_socket_address = "invalid socket address syntax";

// Keeps unset apart from set but empty: the latter comes back as an empty string, not as nullopt.
// The value is copied because later changes to the environment may invalidate the pointer `getenv`
// returns.
std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// Takes decimal digits alone, so a sign, a space or an empty text is refused, while port 0 and
// leading zeros pass ("0080" is 80).
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint32_t port = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so the sum never gets past 65535 * 10 + 9 and cannot wrap,
        // however long the text is. "65536" fails at its last digit, where 6553 * 10 + 6 exceeds
        // 65535.
        if (port > 0xFFFF) return std::nullopt;
    }
    return static_cast<std::uint16_t>(port);
}

// For display only: a native path is raw bytes and need not be valid UTF-8, so the converted text
// may no longer name the file.
std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

// "none" or the quoted path.
std::string optional_path_text(const std::optional<std::filesystem::path>& path) {
    return path ? protocol::debug_quote(path_text(*path)) : std::string("none");
}

// Reports what `Config::resolve` did earlier, when there was no logger yet: the logging settings
// are themselves part of the configuration, so the outcome travels in `ResolvedConfig` until
// logging is up.
void log_config_origin(const ResolvedConfig& resolved) {
    if (resolved.config_path && resolved.wrote_default) {
        VYR_LOG_INFO(log_target,
                     "no config file found; wrote a documented one with the default settings. Edit it and restart to "
                     "change them")
            .field("config_path", *resolved.config_path);
    } else if (resolved.config_path) {
        VYR_LOG_INFO(log_target, "loaded server config").field("config_path", *resolved.config_path);
    } else {
        VYR_LOG_INFO(log_target, "no config file found; using built-in defaults");
    }
    // Independent of the branches above: a default file that could not be written adds this
    // warning to whichever line came first.
    if (resolved.write_error) {
        VYR_LOG_WARN(log_target, "could not write a default config file; running on built-in defaults")
            .field("config_path", default_config_file_name)
            .field("error", *resolved.write_error);
    }
}

// The cores this process may run on: a server pinned to two CPUs of a larger
// machine counts two.
std::size_t available_cores() {
    // The affinity call can fail, for one when the kernel's CPU mask is larger than the fixed-size
    // `cpu_set_t`. The fallback then counts the whole machine's threads, and may be 0 where the
    // library cannot tell.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
}

// Shows the values after defaults and path resolution, worked out by the same helpers `run_server`
// uses, so the line tells what takes effect and not just what was configured. A helper swapped in
// one place must be swapped in the other. The log file path is the exception: it is shown as
// configured, not resolved against the directory.
void log_effective_config(const Config& config, const asio::ip::udp::endpoint& bind_address,
                          const std::optional<std::filesystem::path>& config_dir) {
    const auto log_file =
        config.logging.file_path ? std::optional<std::filesystem::path>(*config.logging.file_path) : std::nullopt;
    VYR_LOG_INFO(log_target, "effective server configuration")
        .field("bind_addr", endpoint_text(bind_address))
        .field("interest_radius_meters", interest_radius_meters(config))
        .field("save_game_path",
               optional_path_text(resolve_config_relative_path(config.effective_save_game_path(), config_dir)))
        .field("world_snapshot_path",
               optional_path_text(resolve_config_relative_path(config.effective_world_snapshot_path(), config_dir)))
        .field("log_file_path", optional_path_text(log_file))
        .field("respawn_interval_secs", config.persistence.respawn_interval_secs)
        .field("cell_name_grace_secs", config.authority.cell_name_grace_secs)
        .field("difficulty", protocol::to_string(config.effective_difficulty()))
        .field("max_players", config.server.max_players)
        .field("transport_threads", config.effective_transport_threads(available_cores()))
        .field("query_enabled", config.query.enabled)
        .field("query_public", config.query.public_);
}

}  // namespace

// The interest radius is fixed when the runtime is created; the overload below writes in the other
// settings, so a new runtime and a loaded one get the same treatment.
SessionRuntime build_session_runtime(const Config& config) {
    return build_session_runtime(config, SessionRuntime::with_interest_radius(interest_radius_meters(config)));
}

// Takes the runtime by value and returns it, so the caller moves a loaded world in and gets it
// back under the current configuration. The admin and activation policies are not set here:
// building them can fail, and this function has no way to report an error.
SessionRuntime build_session_runtime(const Config& config, SessionRuntime runtime) {
    runtime.set_respawn_interval_secs(config.persistence.respawn_interval_secs);
    runtime.set_kill_experience_rules(config.kill_experience_rules());
    runtime.set_stall_rules(config.authority.stall_seconds, config.authority.honour_declared_pause);
    runtime.set_cell_name_grace_secs(config.authority.cell_name_grace_secs);

    // Handed over as one value, so a field that is not assigned below goes in with the struct's
    // own default.
    protocol::GameplayRules gameplay;
    gameplay.difficulty = config.effective_difficulty();
    gameplay.presentation = config.effective_presentation_rules();
    gameplay.bleedout_seconds = config.gameplay.bleedout_seconds;
    gameplay.pings_enabled = config.gameplay.pings_enabled;
    gameplay.ping_duration_seconds = config.gameplay.ping_duration_seconds;
    gameplay.respawn_distance_meters = config.gameplay.respawn_distance_meters;
    gameplay.respawn_clear_radius_meters = config.gameplay.respawn_clear_radius_meters;
    runtime.set_gameplay_rules(gameplay);

    runtime.set_max_players(config.server.max_players);
    runtime.set_quest_sync_policy(effective_quest_sync_policy(config));
    runtime.set_global_sync_policy(effective_global_sync_policy(config));
    runtime.set_chat_rules(
        ChatRules{config.chat.enabled, config.chat.proximity_radius_units, config.chat.rate_limit_per_10s});
    return runtime;
}

// The result is checked before the runtime is touched, so a failure leaves the runtime as it was.
// The reader's description becomes the cause, and the document's name the message above it.
std::expected<void, ErrorChain> install_activation_policy(SessionRuntime& runtime) {
    auto allowed = baseline_allowed_bases();
    if (!allowed) {
        const ActivationPolicyError& e = allowed.error();
        return std::unexpected(
            ErrorChain(e.description).context(fmt::format("embedded {} is malformed", document_name(e.document))));
    }
    // No configuration key feeds either set.
    runtime.set_activation_policy(ActivationPolicy{std::move(*allowed), AllowedBaseSet{}});
    return {};
}

// The policy source receives the number of configured account ids, not the ids themselves.
std::expected<AdminPolicy, AdminPolicyError> admin_policy_from_config(const AdminConfig& admin) {
    return AdminPolicy::from_config(AdminPolicySource{admin.password_hash, admin.max_password_attempts,
                                                      admin.password_lockout_secs, admin.account_ids.size()});
}

std::expected<void, ErrorChain> install_admin_policy(const Config& config, SessionRuntime& runtime) {
    auto policy = admin_policy_from_config(config.admin);
    if (!policy)
        return std::unexpected(ErrorChain(fmt::format("{}", policy.error())).context("reading the [admin] section"));
    runtime.set_admin_policy(std::move(*policy));
    return {};
}

// `argv[0]` is the program's name, so the first real argument sits at index 1; further ones are
// ignored.
StartupInputs startup_inputs_from_process(int argc, const char* const* argv) {
    StartupInputs inputs;
    inputs.config_override = env_value("VYR_CONFIG");
    inputs.registry_token_file = env_value("VYR_REGISTRY_TOKEN_FILE");
    if (argc > 1 && argv[1] != nullptr) inputs.bind_argument = std::string(argv[1]);
    return inputs;
}

// Splits at the last colon, which leaves the colons of a bracketed IPv6 address in the host:
// "[::1]:27015" gives "[::1]" and 27015. An unbracketed "::1" splits into ":" and port 1, and the
// IPv4 parser then refuses the ":".
std::expected<asio::ip::udp::endpoint, std::string> parse_bind_address(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string(bad_socket_address));
    const auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::unexpected(std::string(bad_socket_address));
    const std::string_view host = text.substr(0, colon);
    std::error_code ec;
    // The size test must come first, because `front` and `back` are undefined on an empty view.
    // ":27015" has an empty host, so it falls through to the IPv4 parser, which rejects it.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        const auto inner = host.substr(1, host.size() - 2);
        // Scope ids are not part of the accepted syntax.
        if (inner.find('%') != std::string_view::npos) return std::unexpected(std::string(bad_socket_address));
        const auto v6 = asio::ip::make_address_v6(std::string(inner), ec);
        if (ec) return std::unexpected(std::string(bad_socket_address));
        return asio::ip::udp::endpoint(v6, *port);
    }
    // This only parses text and looks up no name, so start-up cannot hang on a resolver here.
    const auto v4 = asio::ip::make_address_v4(std::string(host), ec);
    if (ec) return std::unexpected(std::string(bad_socket_address));
    return asio::ip::udp::endpoint(v4, *port);
}

std::optional<std::filesystem::path> resolve_config_relative_path(
    const std::optional<std::string>& configured, const std::optional<std::filesystem::path>& config_dir) {
    if (!configured) return std::nullopt;
    std::filesystem::path path(*configured);
    if (!config_dir || path.is_absolute()) return path;
    // With the directory "/srv/game", "world.sav" becomes "/srv/game/world.sav". An empty
    // directory, as for a bare configuration file name, leaves "world.sav" relative to the working
    // directory.
    return *config_dir / path;
}

std::optional<std::filesystem::path> config_directory(const std::optional<std::string>& config_path) {
    if (!config_path) return std::nullopt;
    return std::filesystem::path(*config_path).parent_path();
}

float interest_radius_meters(const Config& config) {
    return effective_interest_radius(config.interest.exterior_radius_meters);
}

// An empty optional inside a successful result means there is nothing to lock, which is not an
// error. Otherwise ownership of the lock passes to the caller, which has to keep it for as long as
// the file may be written.
std::expected<std::optional<SaveFileLock>, ErrorChain> lock_persisted_world(
    const std::optional<std::filesystem::path>& save_game_path,
    const std::optional<std::filesystem::path>& world_snapshot_path) {
    // The file this process will write: the save file, else the snapshot.
    if (!save_game_path && !world_snapshot_path) return std::nullopt;
    // The save file wins when both paths are set, the same choice as in `load_persisted_world`.
    // The two must agree, or a process would load one file while holding the lock of another.
    auto lock = save_game_path ? lock_save_file(save_game_path->string(), "server save")
                               : lock_save_file(world_snapshot_path->string(), "world mutation snapshot");
    if (!lock) return std::unexpected(lock.error().to_error_chain());
    return std::optional<SaveFileLock>(std::move(*lock));
}

std::expected<SessionRuntime, ErrorChain> load_persisted_world(
    const std::optional<std::filesystem::path>& save_game_path,
    const std::optional<std::filesystem::path>& world_snapshot_path, float interest_radius,
    const SyncPolicies& sync_policies) {
    if (save_game_path) {
        auto save = load_server_save_game(save_game_path->string());
        if (!save) return std::unexpected(save.error().to_error_chain());
        // The sync policies are used on this route alone; the snapshot route below builds its
        // runtime from the radius and the mutations.
        return SessionRuntime::with_interest_radius_and_save_game(interest_radius, std::move(*save), sync_policies);
    }
    // Stays empty when neither path is set, so a server without persistence comes through here as
    // well and leaves it to `load_world_mutations` to supply the store.
    std::optional<std::string> snapshot;
    if (world_snapshot_path) snapshot = world_snapshot_path->string();
    auto store = load_world_mutations(snapshot);
    if (!store) return std::unexpected(store.error().to_error_chain());
    return SessionRuntime::with_interest_radius_and_world_mutations(interest_radius, std::move(*store));
}

// Steps before `init_tracing` have no logger, so their failures show only in the returned chain.
// `resolved` lives in this frame, and `run_server` borrows its configuration by reference until
// the network loop ends.
std::expected<void, ErrorChain> run_startup(const StartupInputs& inputs, asio::io_context& io, net::WorkerPool& pool) {
    auto resolved = Config::resolve(inputs.config_override);
    if (!resolved) {
        return std::unexpected(ErrorChain(fmt::format("{}", resolved.error())).context("loading server config"));
    }
    // Changes the configuration in place, and so has to happen before `run_server` passes the
    // registry section to the announcer.
    if (inputs.registry_token_file) {
        if (auto applied = resolved->config.apply_registry_token_file(*inputs.registry_token_file); !applied) {
            auto chain = ErrorChain(fmt::format("{}", applied.error()));
            return std::unexpected(std::move(chain).context("loading registry token secret"));
        }
    }
    auto guard = init_tracing(resolved->config.logging);
    if (!guard) return std::unexpected(std::move(guard.error()).context("initializing server logging"));
    log_config_origin(*resolved);

    // The command-line argument wins over the configured address. An empty argument counts as
    // given, so it is refused below and does not fall back to the configuration.
    const std::string bind_text = inputs.bind_argument.value_or(resolved->config.server.bind_addr);
    const auto bind_address = parse_bind_address(bind_text);
    if (!bind_address) {
        return std::unexpected(ErrorChain(bind_address.error()).context("server bind address must be host:port"));
    }
    const auto config_dir = config_directory(resolved->config_path);
    log_effective_config(resolved->config, *bind_address, config_dir);
    // The guard lives until this returns, so a failure below still reaches
    // the log file before the process reports it.
    return run_server(resolved->config, config_dir, *bind_address, io, pool);
}

std::expected<void, ErrorChain> run_server(const Config& config, const std::optional<std::filesystem::path>& config_dir,
                                           const asio::ip::udp::endpoint& bind_address, asio::io_context& io,
                                           net::WorkerPool& pool) {
    // Resolved once and later moved into `TransportState`, so the lock, the load and the later
    // saves all work on the same paths.
    auto save_game_path = resolve_config_relative_path(config.effective_save_game_path(), config_dir);
    auto world_snapshot_path = resolve_config_relative_path(config.effective_world_snapshot_path(), config_dir);

    // The front end and the session run on `io`'s thread, which is the first
    // transport thread; the endpoint runs the others.
    net::EndpointOptions options;
    options.transport_threads = config.effective_transport_threads(available_cores());
    auto server_config = net::make_server_config(options);
    if (!server_config) return std::unexpected(ErrorChain(fmt::format("{}", server_config.error())));
    // Binding comes before the persisted files are touched: an address already in use ends
    // start-up without locking or reading the world.
    auto endpoint = net::Endpoint::bind(io, bind_address, std::move(*server_config));
    if (!endpoint) return std::unexpected(ErrorChain(fmt::format("{}", endpoint.error())));

    // Held until the process ends: no second server writes these files.
    auto persisted_files = lock_persisted_world(save_game_path, world_snapshot_path);
    if (!persisted_files) return std::unexpected(std::move(persisted_files.error()));
    // A plain blocking read: the network loop has not started, so no
    // connection waits on it.
    auto world = load_persisted_world(save_game_path, world_snapshot_path, interest_radius_meters(config),
                                      effective_sync_policies(config));
    if (!world) return std::unexpected(std::move(world.error()));
    // Settings go in after the load, so the configuration of this run is what the restored world
    // starts with.
    auto runtime = build_session_runtime(config, std::move(*world));
    // The admin policy before the activation policy: "admin policy set" is
    // logged first, and a refused [admin] section stops start-up before the
    // compiled-in documents are read.
    if (auto installed = install_admin_policy(config, runtime); !installed)
        return std::unexpected(std::move(installed.error()));
    if (auto installed = install_activation_policy(runtime); !installed) return std::unexpected(installed.error());

    // The public key given to the transport state and the heartbeat profile given to the announcer
    // are both drawn from this one profile, so they cannot differ from what the query service
    // holds.
    auto query = std::make_shared<QueryService>(QueryProfile::from_config(config, config_dir, server_version_text()),
                                                QueryService::Clock::now());
    const auto server_key = query->profile().public_key();
    // Whatever the services started here and below post to `io` waits for `io.run()`, by which
    // time the state is complete.
    auto attestation_keys = attestation_key::spawn(config.identity, config.registry.base_url, io.get_executor(), pool);

    // The runtime and both paths are moved in, so the locals must not be read after this. The
    // worker pool goes in as a plain pointer and still belongs to the caller.
    auto state = std::make_shared<TransportState>(
        io.get_executor(), std::move(runtime),
        TransportSettings{std::move(save_game_path), std::move(world_snapshot_path), config.identity,
                          std::move(attestation_keys), server_key, &pool});

    // The address is asked of the bound endpoint, not taken from `bind_address`: with port 0 the
    // system picks the port, which is known only after binding.
    AnnouncerContext announcer{endpoint_text((*endpoint)->local_endpoint()),
                               std::make_shared<const HeartbeatProfile>(query->profile().heartbeat_profile()),
                               state->player_count};
    registry::spawn(config.registry, std::move(announcer), io.get_executor(), pool);

    // Tells an accept loop that ended from an `io.run()` that returned for another reason. The
    // handler writes it on the thread that runs `io`, which is this one, so it needs no atomic.
    bool loop_ended = false;
    // The handler runs whether the loop returned or threw. Both set the flag and count as an ended
    // loop; an exception goes to the log and not into the returned result.
    asio::co_spawn(io, run_accept_loop(**endpoint, state, query), [&](std::exception_ptr failure) {
        log_task_failure("accept loop", failure);
        loop_ended = true;
        // Other tasks on `io`, such as the announcer's, may still have work waiting, and `run`
        // would not return while they do; stopping it lets `run_server` finish.
        io.stop();
    });
    io.run();
    // Reached when `io` ran out of work or was stopped before the handler above had run.
    if (!loop_ended) return std::unexpected(ErrorChain("the network loop stopped before the endpoint closed"));
    return {};
}

// `io` and the pool are created here and passed down by reference, so they outlive everything
// `run_startup` builds on its own stack.
int server_main(int argc, const char* const* argv) {
    const auto inputs = startup_inputs_from_process(argc, argv);
    asio::io_context io;
    // The heartbeat and the key refresh may each hold a thread for a whole
    // 10-second request when the backend does not answer; two more threads
    // keep file writes and password checks moving meanwhile.
    net::WorkerPool pool(4);
    const auto result = run_startup(inputs, io, pool);
    if (result) return 0;
    // Goes to standard error because the failure may have come before logging was set up, and the
    // log guard is gone by now in any case. The debug format writes the chain with its causes.
    fmt::print(stderr, "Error: {:?}\n", result.error());
    std::fflush(stderr);
    return 1;
}

}  // namespace vyr::server
