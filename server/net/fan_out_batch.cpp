#include "net/fan_out_batch.hpp"

#include <mutex>
#include <utility>

#include "connection_access.hpp"
#include "owner_inbox.hpp"

namespace vyr::server::net {

using detail::ConnectionAccess;
using detail::ConnectionState;
using detail::FanOutEntry;

namespace {

// Lists the owners have walked come back here with their capacity, for the
// next batches: once warm, a batch allocates only its inbox tasks. Bounded:
// at most 64 lists (the most transport threads the server runs) of at most
// 4,096 entries each (a list that grew past it is freed instead), so 64 x
// 4,096 x 40 bytes = 10 MiB at the very worst. A fresh list has room for 128
// entries (5 KiB): a snapshot's fan-out in a 256-player cell on two threads
// puts about 128 entries in the other thread's list.
class SpareLists {
public:
    std::vector<FanOutEntry> take() {
        {
            std::lock_guard lock(mutex_);
            if (!spare_.empty()) {
                auto list = std::move(spare_.back());
                spare_.pop_back();
                return list;
            }
        }
        std::vector<FanOutEntry> list;
        list.reserve(fresh_capacity);
        return list;
    }

    // On the owner's thread, once the list was walked.
    void give(std::vector<FanOutEntry> list) {
        if (list.capacity() > max_capacity) return;
        list.clear();  // the references go here, outside the lock
        std::lock_guard lock(mutex_);
        if (spare_.size() < max_spares) spare_.push_back(std::move(list));
    }

private:
    static constexpr std::size_t fresh_capacity = 128;
    static constexpr std::size_t max_capacity = 4'096;
    static constexpr std::size_t max_spares = 64;

    std::mutex mutex_;
    std::vector<std::vector<FanOutEntry>> spare_;
};

// Never destroyed: an owner's thread may still give a list back while the
// program's statics go.
SpareLists& spare_lists() {
    static auto* lists = new SpareLists;
    return *lists;
}

// On the owner's thread: each entry as the Connection call would have run it.
void walk(std::vector<FanOutEntry>& entries) {
    for (auto& entry : entries) {
        if (entry.kind == FanOutEntry::Kind::TakeDatagrams) {
            entry.to->take_staged_datagrams();
        } else {
            (void)entry.to->send_handed_stream(*entry.bytes);
        }
    }
}

}  // namespace

FanOutBatch::~FanOutBatch() { flush(); }

std::expected<void, SendError> FanOutBatch::send_datagram(const Connection& to, SharedBytes payload,
                                                          std::uint64_t sender) {
    const auto& state = ConnectionAccess::state(to);
    if (state->on_owner()) return state->send_datagram(std::move(payload), sender);
    auto staged = state->stage_datagram(std::move(payload), sender);
    if (!staged) return std::unexpected(staged.error());
    if (*staged) entries_for(state).push_back({state, {}, FanOutEntry::Kind::TakeDatagrams});
    return {};
}

std::expected<void, SendError> FanOutBatch::send_on_new_stream(const Connection& to, const SharedBytes& message) {
    const auto& state = ConnectionAccess::state(to);
    if (state->on_owner()) return state->send_on_new_stream(*message);
    // A queue that grows past its bound closes the connection on the owner;
    // the caller learns of it as of any other end.
    if (auto reserved = state->reserve_handed_stream(message->size()); !reserved) return reserved;
    entries_for(state).push_back({state, message, FanOutEntry::Kind::Stream});
    return {};
}

std::vector<FanOutEntry>& FanOutBatch::entries_for(const std::shared_ptr<ConnectionState>& state) {
    const auto& inbox = state->inbox();
    for (auto& owner : owners_) {
        if (owner.inbox == inbox) return owner.entries;
    }
    if (owners_.capacity() == 0) owners_.reserve(8);
    owners_.push_back({inbox, spare_lists().take()});
    return owners_.back().entries;
}

void FanOutBatch::flush() {
    for (auto& owner : owners_) {
        owner.inbox->push([entries = std::move(owner.entries)]() mutable {
            walk(entries);
            spare_lists().give(std::move(entries));
        });
    }
    owners_.clear();
}

}  // namespace vyr::server::net
