// `SessionRuntime`: the session plus its first-in, first-out queue of runtime
// commands, and the one way the front end reaches the session.
//
// The front end keeps one behind its runtime lock. For each decoded client
// message, accepted datagram or ended connection it queues one command and
// ticks at once under the same lock hold, then dispatches what the tick
// returns. No timer drives the tick: timed rules (ping expiry, bleed-out,
// stalled simulators) take effect when some command arrives. Joins, the
// player list and the other answers given outside the queue are runtime
// operations too, so nothing outside holds the `Session` itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/server_save_game.hpp"
#include "protocol/player_values.hpp"
#include "protocol/server_responses.hpp"
#include "runtime/command_error.hpp"
#include "runtime/runtime_command.hpp"
#include "session/core/command_family.hpp"
#include "session/core/outbound.hpp"
#include "session/core/request_answer.hpp"
#include "session/operations.hpp"

namespace vyr::server {

// One failed command.
struct RuntimeError {
    RuntimeCommand command;  // as it was queued
    CommandError error;
};

}  // namespace vyr::server

// `{:?}`: `RuntimeError { command: ClientCommand(7, LeaveCell { .. }), error: .. }`.
template <>
struct fmt::formatter<vyr::server::RuntimeError> : vyr::protocol::DebugOnlyErrorSpec {
    auto format(const vyr::server::RuntimeError& e, format_context& ctx) const {
        return fmt::format_to(ctx.out(), "RuntimeError {{ command: {}, error: {:?} }}",
                              vyr::server::to_debug_string(e.command), e.error);
    }
};

namespace vyr::server {

// What a tick returns.
struct TickResult {
    Messages outbound;                 // in the order produced
    std::vector<RuntimeError> errors;  // in command order
    // The widest write the applied commands' kinds call for, as their
    // families declare it; a failed command's kind asks for none. A change
    // to what the save keeps, by any command or by the sweeps (an id handed
    // over to a waiting cell), asks for the save file.
    SaveAfter save = SaveAfter::Nothing;
};

// What an accepted message of a kind must have saved before its answer, as
// the family serving the kind declares it (runtime/command_table.hpp).
SaveAfter save_after(const protocol::ReliableClientMessage& message);

class SessionRuntime {
public:
    // A default session and an empty queue.
    SessionRuntime();
    // The same, with the session clock injected.
    explicit SessionRuntime(SessionClock clock);

    // A default session using the given exterior interest radius in metres;
    // a radius not greater than 0, NaN included, becomes 250.
    static SessionRuntime with_interest_radius(float radius_meters);
    // A session rebuilt from a loaded save file: its stores, its identity
    // sessions (a known identity keeps its player id) and a server
    // reference counter above every id the save names. The quest and global
    // stores keep exactly the saved records the given (configured) policies
    // allow, so a record only the configuration admits survives the restart.
    static SessionRuntime with_interest_radius_and_save_game(float radius_meters, ServerSaveGame save,
                                                             const SyncPolicies& policies = {});
    // A session rebuilt from a loaded legacy snapshot, with the reference
    // counter derived the same way.
    static SessionRuntime with_interest_radius_and_world_mutations(float radius_meters,
                                                                   WorldMutationStore world_mutations);

    // ---- The queue -------------------------------------------------------------
    // Appends one command; the queue has no bound (the front end ticks after
    // every command it queues).
    void queue(RuntimeCommand command);
    // Applies every queued command in arrival order, then runs the sweeps.
    TickResult tick();
    std::size_t queued() const { return queue_.size(); }

    // ---- Start-up setters ------------------------------------------------------
    // Installs the rules; the messages they would send are discarded, since
    // nobody is connected yet.
    void set_gameplay_rules(const protocol::GameplayRules& rules);
    void set_max_players(std::uint16_t max_players);  // 0: no limit
    // The session clock, for a session rebuilt from a save (whose factory
    // starts it on the system clock).
    void set_clock(SessionClock clock) {
        session_.clock = std::move(clock);
        session_.cells.set_clock(session_.clock);  // the grace of cell names
    }
    void set_stall_rules(std::uint64_t stall_seconds, bool honour_declared_pause);
    void set_cell_name_grace_secs(std::uint64_t secs) { session_.cells.set_name_grace_secs(secs); }
    void set_respawn_interval_secs(std::uint64_t secs);
    // For what is added from now on; what is held stays. A session rebuilt
    // from a save starts with the constants.
    void set_table_bounds(const TableBounds& bounds);
    void set_activation_policy(ActivationPolicy policy) { server::set_activation_policy(session_, std::move(policy)); }
    // Rebuild the store under the new policy from its own records: what the
    // policy refuses is dropped (and missing from the next save), every
    // player's last local sequence is forgotten, and the next sequence
    // follows the highest kept record.
    void set_quest_sync_policy(QuestSyncPolicy policy);
    void set_global_sync_policy(GlobalSyncPolicy policy);
    // Who shares a kill's experience, and how much.
    void set_kill_experience_rules(const KillExperienceRules& rules);

    // Logs "admin policy set"; grants and lockouts are kept.
    void set_admin_policy(AdminPolicy policy);
    // Forgets every sender's chat rate window.
    void set_chat_rules(const ChatRules& rules);

    // ---- Admin password attempts (the front end verifies in between) ----------
    std::expected<AdminAuthStep, SessionError> begin_admin_authentication(PlayerId player,
                                                                          const std::optional<std::string>& address);
    Messages finish_admin_authentication(PlayerId player, const std::optional<std::string>& address, bool verified);

    // ---- Operations outside the queue ------------------------------------------
    // Admits a proven identity: a known one gets its player id back, a new
    // one the next id.
    std::expected<ConnectedPlayer, SessionError> connect_player_with_identity(const IdentityKey& key,
                                                                              const PlayerIdentity& identity);
    // One row per connected player, in table order.
    std::vector<protocol::PlayerInfo> list_players() const;
    // Answers a request of `requester` through the family that answers its
    // kind (the identity challenge excepted: the front end answers that
    // itself).
    RequestAnswer answer_request(PlayerId requester, const protocol::ClientRequest& request);
    // One row per connected player, sorted by user name, for server-browser
    // queries.
    std::vector<QueryPlayer> player_roster() const;
    std::size_t player_count() const;
    // The session clock, in whole Unix seconds.
    std::uint64_t clock_now_secs() const;

    // ---- Saving --------------------------------------------------------------------
    // What the save file needs, taken in time independent of the world's
    // size; encode it off the runtime lock (persistence/server_save_game.hpp).
    SaveGameSource save_game_source() const { return server::save_game_source(session_); }
    // Counts one more taking of the save's state for a write and returns its
    // number (Session::save_takes).
    std::uint64_t note_save_taken() { return ++session_.save_takes; }
    // The world-mutation log for the legacy snapshot, taken the same way.
    WorldMutationChunks world_mutation_chunks() const { return session_.world_mutations.chunks(); }

    // Read access for tests and benchmarks.
    const Session& session() const { return session_; }

private:
    Session session_;
    std::vector<RuntimeCommand> queue_;
    // The drained queue; kept between ticks so its storage is reused.
    std::vector<RuntimeCommand> draining_;
    // The save take that holds the latest change asked to be saved
    // (Session::save_takes), 0 before any: an answer that reads the state
    // waits for it, so no client is told what a kill before that write
    // would take back.
    std::uint64_t changed_in_take_ = 0;

    std::expected<Messages, CommandError> apply(const RuntimeCommand& command);
    void run_sweeps(Messages& outbound);
};

}  // namespace vyr::server
