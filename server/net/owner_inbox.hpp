// Private: work handed to a transport thread by other threads, run there in
// the order it was handed in.
//
// The application calls into a connection from its own thread; with several
// transport threads the connection may belong to another one. Each such call
// becomes a task in the owner's inbox. The first task of a batch posts one
// drain to the owner's io_context, and the tasks that arrive before it runs
// join that batch: a tick that reaches hundreds of connections of one thread
// costs the thread one wake-up, not one per connection. The mutex is held
// only to append or to swap the batch out, never while a task runs.
//
// The inbox has no bound of its own: what other threads send to a connection
// waits here only as far as that connection's share allows
// (inbox_share.hpp), so the inbox holds at most one task taking a
// connection's datagrams at a time, and its stream messages up to their
// byte bound.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace vyr::server::net::detail {

class OwnerInbox : public std::enable_shared_from_this<OwnerInbox> {
public:
    using Task = std::move_only_function<void()>;

    explicit OwnerInbox(asio::io_context& io) : io_(io) {}

    // From any thread. Dropped once the inbox is closed.
    void push(Task task) {
        bool post = false;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            pending_.push_back(std::move(task));
            post = !drain_posted_;
            drain_posted_ = true;
        }
        if (post) asio::post(io_, [self = shared_from_this()] { self->drain(); });
    }

    // The owner is going away with its io_context: nothing more is posted.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        pending_.clear();
    }

private:
    void drain() {
        {
            std::lock_guard lock(mutex_);
            running_.swap(pending_);
            drain_posted_ = false;
        }
        for (auto& task : running_) task();
        running_.clear();
    }

    asio::io_context& io_;
    std::mutex mutex_;
    std::vector<Task> pending_;
    std::vector<Task> running_;  // owner thread only
    bool drain_posted_ = false;
    bool closed_ = false;
};

}  // namespace vyr::server::net::detail
