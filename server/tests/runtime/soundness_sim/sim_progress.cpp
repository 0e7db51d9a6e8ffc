// Global variables and weather and time: players set globals and report the
// environment of the scopes whose lease they hold, and what an honest player
// reads back, across restarts and kills, is what the last accepted report
// set (as far as the file held it at a kill).
#include <fmt/format.h>

#include "protocol/debug_format.hpp"
#include "tests/runtime/soundness_sim/sim_simulation.hpp"

namespace vyr::server::soundness_sim {

namespace {

using Ev = protocol::ServerEvent;

constexpr std::uint32_t global_count = 4;

}  // namespace

void Simulation::set_global(Player& p) {
    const std::uint32_t k = static_cast<std::uint32_t>(pick(global_count));
    protocol::GlobalVariableValue v;
    v.global = form(0x7100 + k);
    v.editor_id = fmt::format("SimGlobal{}", k);
    v.value = static_cast<float>(pick(1000)) + 0.5f;
    // A game reports a change: never the value the global already has.
    if (const auto it = model_.globals.find(v.global);
        it != model_.globals.end() && it->second.first.value == v.value) {
        v.value += 1.0f;
    }
    v.local_sequence = ++p.global_sequence;
    log(fmt::format("{}{} sets global {} to {}", p.honest ? "p" : "x", p.key, k, v.value));
    if (send(p, "global", M{M::ReportGlobalVariable{v}})) {
        model_.globals[v.global] = {v, p.id};
        reached(p.honest ? "global.set" : "global.set_by_hostile");
    }
}

// The weather and time of a scope whose lease the player was told it holds:
// the game's clock, or its home's interior while it stands there.
void Simulation::report_environment(Player& p) {
    std::vector<protocol::EnvironmentScope> scopes;
    for (const auto& [scope, epoch] : p.leases) {
        if (scope.is_global_time() || (scope.is_interior_cell() && p.stands == cell_id(scope.cell))) {
            scopes.push_back(scope);
        }
    }
    if (scopes.empty() || !p.connected) return;
    protocol::EnvironmentSnapshot s;
    s.scope = scopes[pick(scopes.size())];
    s.lease_epoch = p.leases.at(s.scope);
    s.sequence = ++p.environment_sequence;
    s.game_time_days = static_cast<float>(pick(10'000)) / 8.0f;
    s.sky_mode = static_cast<std::uint8_t>(pick(4));
    if (chance(2)) s.current_weather = form(0x7200 + static_cast<std::uint32_t>(pick(8)));
    log(fmt::format("{}{} reports the environment of {}", p.honest ? "p" : "x", p.key,
                    protocol::debug::to_debug_string(s.scope)));
    if (send(p, "environment", M{M::ReportEnvironmentSnapshot{s}})) {
        model_.environments[s.scope] = s;
        reached(s.scope.is_global_time() ? "environment.reported.global_time" : "environment.reported.interior");
    }
}

// The server takes a scope's lease from a player that no longer stands in
// or loads a cell of the scope, telling nobody: its game knows the lease
// ended as it left, and waits to be told of a new one when it comes back
// (an assignment that may wait behind a save).
void Simulation::drop_leases_left(Player& p) {
    std::erase_if(p.leases, [&](const auto& lease) {
        const protocol::EnvironmentScope& scope = lease.first;
        if (scope.is_global_time()) return false;
        const auto matches = [&](const CellId& c) {
            return scope.is_interior_cell() ? c == cell_id(scope.cell)
                                            : c.is_exterior() && c.form.value == scope.worldspace.local_form_id;
        };
        return !(p.stands && matches(*p.stands)) && std::none_of(p.loads.begin(), p.loads.end(), matches);
    });
}

void Simulation::follow_environment_lease(const OutboundMessage& m, const Ev::EnvironmentSimulatorAssigned& a) {
    Player* p = by_id(m.target);
    if (p == nullptr) return;
    if (a.simulator == p->id) {
        p->leases[a.scope] = a.lease_epoch;
    } else {
        p->leases.erase(a.scope);
    }
}

// Every global the model has set, no other, with its value and reporter;
// every scope's snapshot as last reported.
void Simulation::check_progress(PlayerId reader) {
    const RequestAnswer globals = runtime_->answer_request(reader, R{R::GlobalVariableState{}});
    if (const auto* read = globals.response.get_if<protocol::ServerResponse::GlobalVariableState>()) {
        std::map<protocol::SyncFormId, std::pair<protocol::GlobalVariableValue, PlayerId>> held;
        for (const protocol::GlobalVariableRecord& r : read->records) held[r.value.global] = {r.value, r.reporter};
        if (held != model_.globals) {
            add({"globals_as_last_set",
                 fmt::format("the server holds {} globals, the model {}: {}", held.size(), model_.globals.size(),
                             protocol::debug::to_debug_string(read->records))});
        }
    }
    for (const auto& [scope, snapshot] : model_.environments) {
        const RequestAnswer answer = runtime_->answer_request(reader, R{R::EnvironmentSnapshot{scope}});
        const auto* read = answer.response.get_if<protocol::ServerResponse::EnvironmentSnapshot>();
        if (read == nullptr || !read->snapshot || *read->snapshot != snapshot) {
            add({"environment_as_last_reported",
                 fmt::format("{}: read {}, last reported {}", protocol::debug::to_debug_string(scope),
                             read && read->snapshot ? protocol::debug::to_debug_string(*read->snapshot) : "none",
                             protocol::debug::to_debug_string(snapshot))});
        }
    }
}

}  // namespace vyr::server::soundness_sim
