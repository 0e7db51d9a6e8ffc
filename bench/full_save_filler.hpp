// A running server whose every saved table is at its bound, filled the way
// a set of attackers with keys on many address blocks would fill it: only
// through the runtime's command queue and request entry point, on a clock
// the filler advances so the per-minute rates let it through. See
// full_save_filler.cpp for who fills what.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/runtime.hpp"

namespace vyr::bench {

// What the fill cost: the requests the bounds (and the rates, until the
// clock moved on) refused, and its time. What it stored is read from the
// stores themselves.
struct FillCounts {
    std::size_t refusals = 0;
    std::size_t quest_stage_reports = 0;
    double fill_seconds = 0;
    double quest_seconds = 0;  // of which the quests' 16.8 million reports
};

// Who acts, and the counters its messages carry.
struct Attacker {
    protocol::PlayerId id;
    std::uint32_t index = 0;  // 0-based, names its cells and forms
    std::uint64_t next_operation = 1;
    std::uint32_t next_local_sequence = 1;
};

class FullSaveFiller {
public:
    // `quest_stages`: the reports each quest moves through (256 fill every
    // stage history to its bound).
    explicit FullSaveFiller(std::uint32_t quest_stages = 256);

    // The sync policies the fill runs under, for a server loaded from its
    // save.
    static server::SyncPolicies policies();
    // Fills every table; the runtime is then as full as the bounds allow.
    FillCounts fill();
    server::SessionRuntime& runtime() { return runtime_; }
    const server::SessionRuntime& runtime() const { return runtime_; }
    // The runtime, moved out; the filler is then spent.
    server::SessionRuntime take_runtime() { return std::move(runtime_); }
    // A container the first container attacker seeded, with a stack it
    // holds, and that attacker: for a take that needs a save.
    const Attacker& trader() const { return main_.front(); }
    protocol::ContainerIdentity trade_container() const;
    protocol::ContainerStackIdentity trade_stack() const;

private:
    std::shared_ptr<std::uint64_t> now_;
    server::SessionRuntime runtime_;
    std::uint32_t quest_stages_;
    std::vector<Attacker> main_;         // 32 players, 4 on each of blocks 0..7
    std::vector<Attacker> environment_;  // 32 players, one on each of blocks 8..39
    std::uint32_t next_key_ = 0;
    FillCounts counts_;
    // What the server told each player: the generation of each cell it
    // simulates and the epoch of its latest environment lease.
    std::unordered_map<std::uint64_t, std::map<protocol::CellId, std::uint64_t>> generations_;
    std::unordered_map<std::uint64_t, std::uint64_t> epochs_;
    bool rejected_ = false;  // the last command's report was rejected

    Attacker join(std::uint32_t block, std::uint32_t index);
    bool send(Attacker& a, protocol::ReliableClientMessage message);
    void observe(const server::Messages& messages);
    server::RequestAnswer request(Attacker& a, const protocol::ClientRequest& request);
    std::uint64_t generation(const Attacker& a, std::uint32_t cell) const;
    void enter_cells(Attacker& a);

    bool create(Attacker& a, const protocol::ClientRequest& creation);
    void fill_actors(Attacker& a);
    void fill_creations(Attacker& a);
    void fill_world_mutations(Attacker& a);
    bool seed_container(Attacker& a, std::uint32_t n, std::uint32_t stacks);
    // Whether a new container costing `cost` finds the container store full.
    bool store_full_for(std::size_t cost) const;
    bool put(Attacker& a, std::uint32_t n, std::uint64_t& revision, std::uint32_t item);
    void fill_rated();
    void top_up_containers(Attacker& a, std::uint32_t seeded);
    void fill_container_answers(Attacker& a);
    bool report_environment(Attacker& a, std::uint32_t n);
    void fill_quests(Attacker& a);
    void fill_globals(Attacker& a);
    void fill_identities();
};

// The resident set of this process, in bytes (0 where it cannot be read).
std::size_t resident_bytes();

}  // namespace vyr::bench
