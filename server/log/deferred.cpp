#include "log/deferred.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace vyr::server::log {

namespace {

struct Item {
    Level level = Level::Debug;
    std::string_view target;
    std::string_view message;
    std::chrono::system_clock::time_point when;
    std::unique_ptr<DeferredFields> fields;
};

class DeferredQueue {
public:
    static constexpr std::size_t capacity = 16'384;

    DeferredQueue() {
        std::thread([this] { run(); }).detach();
    }

    void push(Item item) {
        {
            const std::lock_guard lock(mutex_);
            if (items_.size() >= capacity) return;
            items_.push_back(std::move(item));
            ++pushed_;
        }
        ready_.notify_one();
    }

    void flush() {
        std::unique_lock lock(mutex_);
        const auto wanted = pushed_;
        drained_.wait(lock, [&] { return emitted_ >= wanted; });
    }

private:
    [[noreturn]] void run() {
        for (;;) {
            std::deque<Item> batch;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !items_.empty(); });
                batch.swap(items_);
            }
            for (auto& item : batch) {
                {
                    Line line(item.level, item.target, item.message, item.when);
                    try {
                        item.fields->add_to(line);
                    } catch (...) {
                        // Out of memory while formatting: the line goes out with the fields it has.
                    }
                }
                item.fields.reset();
            }
            {
                const std::lock_guard lock(mutex_);
                emitted_ += batch.size();
            }
            drained_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable drained_;
    std::deque<Item> items_;
    std::uint64_t pushed_ = 0;
    std::uint64_t emitted_ = 0;
};

// Lives for the whole process, as its thread does: the thread is never
// joined, so nothing it uses may be destroyed at exit. Started by the first
// deferred line.
std::atomic<DeferredQueue*> started{nullptr};

DeferredQueue& deferred_queue() {
    static auto* queue = new DeferredQueue();
    started.store(queue, std::memory_order_release);
    return *queue;
}

}  // namespace

namespace detail {

void defer(Level level, std::string_view target, std::string_view message,
           std::unique_ptr<DeferredFields> fields) noexcept {
    try {
        deferred_queue().push(Item{level, target, message, std::chrono::system_clock::now(), std::move(fields)});
    } catch (...) {
        // Out of memory: the line is lost, the caller goes on.
    }
}

}  // namespace detail

void flush_deferred() {
    if (auto* queue = started.load(std::memory_order_acquire)) queue->flush();
}

}  // namespace vyr::server::log
