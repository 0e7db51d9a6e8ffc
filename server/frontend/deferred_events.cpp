#include "frontend/deferred_events.hpp"

#include <algorithm>
#include <utility>

#include "async/detached_task.hpp"
#include "frontend/game_road.hpp"
#include "frontend/saving.hpp"
#include "log/log.hpp"

namespace vyr::server {

namespace {

constexpr std::string_view log_target = "vyr_server";

bool any_asks(std::span<const TickResult> results, SaveAfter save) {
    return std::ranges::any_of(results, [save](const TickResult& result) { return result.save == save; });
}

// Waits, with no give-up, for a successful write of each kind the waiting
// changes call for, then dispatches them; again while more were handed over
// meanwhile. The commits are asked for after every change they must cover
// was applied, so the writes that answer them hold those changes. The task
// shares the state: when the io_context is destroyed with the task still
// waiting, its clean-up below writes into the state, which must still be
// there.
asio::awaitable<void> dispatch_when_saved(std::shared_ptr<TransportState> owner) {
    TransportState& state = *owner;
    auto& deferred = state.deferred_changes;
    // Whatever ends this task, the next change handed over starts another.
    struct Done {
        TransportState::DeferredChanges& deferred;
        ~Done() { deferred.dispatching = false; }
    } done{deferred};
    while (!deferred.waiting.empty()) {
        const std::size_t count = deferred.waiting.size();
        const std::span<const TickResult> batch(deferred.waiting.data(), count);
        const bool file = any_asks(batch, SaveAfter::SaveFile);
        const bool either = any_asks(batch, SaveAfter::SaveFileOrLegacySnapshot);
        if (file) co_await save_as(state, SaveAfter::SaveFile);
        if (either) co_await save_as(state, SaveAfter::SaveFileOrLegacySnapshot);
        // The vector may have grown (and moved) while this waited: take the
        // first `count` now.
        std::vector<TickResult> saved(std::make_move_iterator(deferred.waiting.begin()),
                                      std::make_move_iterator(deferred.waiting.begin() + count));
        deferred.waiting.erase(deferred.waiting.begin(), deferred.waiting.begin() + count);
        if (deferred.dropped != 0) {
            VYR_LOG_WARN(log_target, "peers were not told of changes whose clients left while the save failed")
                .field("changes", deferred.dropped);
            deferred.dropped = 0;
        }
        // Whoever left meanwhile (the requester, and any peer) is told
        // nothing: its connection is gone.
        co_await dispatch_to_connected(state, saved);
    }
}

}  // namespace

void defer_peer_events(const std::shared_ptr<TransportState>& state, TickResult& result) {
    auto& deferred = state->deferred_changes;
    if (result.outbound.empty()) return;
    if (deferred.waiting.size() >= max_deferred_changes) {
        ++deferred.dropped;
        return;
    }
    deferred.waiting.push_back(std::move(result));
    if (deferred.dispatching) return;
    deferred.dispatching = true;
    spawn_detached(state->session_executor, dispatch_when_saved(state), "deferred peer events");
}

}  // namespace vyr::server
