// Saves as the front end makes them, through a stand-in disk whose writes
// fail for a while, are slow (a take written a few steps later, after more
// commands) or are cut by a kill between the temporary file and the rename.
// A change that asked for a save is told to its clients only once a write
// holding it succeeded; a kill before that loses it, and nobody was told.
#include <fmt/format.h>

#include "persistence/save_files.hpp"
#include "tests/runtime/soundness_sim/sim_simulation.hpp"

namespace vyr::server::soundness_sim {
namespace {

const std::string save_path = "state/server.vyrg";

}  // namespace

// What was observed since the last call is told now, or held for the write
// of this change.
void Simulation::note_save(bool asked) {
    Told told = std::exchange(batch_, Told{});
    if (!asked) return tell(told);
    held_.emplace_back(++version_, std::move(told));
}

std::vector<Simulation::GameMemory> Simulation::game_memories() const {
    std::vector<GameMemory> out;
    for (const Player& p : players_) {
        out.push_back({p.id, p.recall});
    }
    return out;
}

// A take of the state as it is now, as the front end takes it for a write.
Simulation::Take Simulation::take_now() {
    Take take;
    take.version = version_;
    take.take = runtime_->note_save_taken();
    take.bytes = encode_server_save_game(runtime_->save_game_source()).value_or(protocol::Bytes{});
    take.model = model_;
    take.games = game_memories();
    take.names = names_to_keep();
    take.actors = table_actors_;
    taken_names_.clear();
    for (const CellNameRecord& r : take.names) taken_names_.emplace(r.name, r.cell);
    taken_version_ = version_;
    return take;
}

void Simulation::write_saves(std::size_t step) {
    tell(std::exchange(batch_, Told{}));
    if (!writing_ && version_ > written_version_) {
        // One write at a time: a change made while a write runs waits for
        // the next take.
        Take take = take_now();
        take.due_step = step;
        // How the disk behaves for this write.
        switch (pick(40)) {
        case 0:
        case 1:
            files_.failing_writes = 1 + pick(3);
            log(fmt::format("the disk fails the next {} writes", files_.failing_writes));
            break;
        case 2:
        case 3:
            take.due_step = step + 1 + pick(3);
            take.slow = true;
            log(fmt::format("take {} (change {}) is written after step {}", take.take, take.version, take.due_step));
            break;
        case 4: files_.cut_next = true; break;
        default: break;
        }
        writing_ = std::move(take);
    }
    if (writing_ && writing_->due_step <= step) {
        Take take = std::move(*writing_);
        writing_.reset();
        finish_write(std::move(take));
    }
}

void Simulation::finish_write(Take take) {
    // Commands that came after the take wait for the next one.
    const bool slow = take.slow && !held_.empty() && held_.back().first > take.version;
    const auto written = write_server_save_game(save_path, take.bytes, files_);
    if (files_.cut) {
        files_.cut = false;
        log("killed between the write and the rename");
        reached("save_cut_before_rename");
        restart(true);
        return;
    }
    if (!written) {
        // The group commit tries again with a new take.
        reached("save_failed");
        failed_since_written_ = true;
        return;
    }
    if (slow) reached("save_slow");
    written_version_ = take.version;
    saved_take_ = take.take;
    written_model_ = std::move(take.model);
    written_games_ = std::move(take.games);
    written_names_ = std::move(take.names);
    written_actors_ = std::move(take.actors);
    std::size_t released = 0;
    while (released < held_.size() && held_[released].first <= take.version) ++released;
    if (released > 0 && failed_since_written_) reached("told_after_failed_save");
    failed_since_written_ = false;
    for (std::size_t i = 0; i < released; ++i) tell(held_[i].second);
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(released));
}

void Simulation::forget_unwritten() {
    if (!held_.empty()) reached("kill_lost_untold_change");
    held_.clear();
    batch_ = Told{};
    writing_.reset();
    version_ = written_version_;
    files_.failing_writes = 0;
    failed_since_written_ = false;
    // The games' memory of what they were told stays, and so does who was
    // ever made a cell's simulator or named a cell by an honest one's id
    // (records of theirs may be in the file); the rest is what the file
    // holds.
    HonestModel model = written_model_;
    model.told = std::move(model_.told);
    model.simulated_by = std::move(model_.simulated_by);
    model.spoiled = std::move(model_.spoiled);
    model.aliased_by = std::move(model_.aliased_by);
    model.hostile = std::move(model_.hostile);
    model_ = std::move(model);
    // The file may hold actors of cells spoiled since it was written.
    forget_spoiled_actors();
    for (std::size_t i = 0; i < players_.size(); ++i) {
        // A join never written was never answered.
        const GameMemory memory = i < written_games_.size() ? written_games_[i] : GameMemory{};
        players_[i].id = memory.id;
        players_[i].recall = memory.recall;
    }
}

void Simulation::write_final_save() {
    tell(std::exchange(batch_, Told{}));
    writing_.reset();
    files_.failing_writes = 0;
    files_.cut_next = false;
    finish_write(take_now());
}

std::optional<ServerSaveGame> Simulation::read_save_file() {
    auto save = load_server_save_game(save_path, files_);
    if (!save) {
        add({"save_loads_to_same_state", fmt::format("the save does not load: {}", save.error())});
        return std::nullopt;
    }
    return std::move(*save);
}

}  // namespace vyr::server::soundness_sim
