#include "frontend/answer_budget.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "frontend/address_network.hpp"
#include "log/log.hpp"

namespace vyr::server {

namespace {
constexpr std::string_view log_target = "vyr_server::transport";
}  // namespace

AnswerBudget::Charge::Charge(Charge&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), network_(other.network_), bytes_(other.bytes_) {}

AnswerBudget::Charge& AnswerBudget::Charge::operator=(Charge&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        network_ = other.network_;
        bytes_ = other.bytes_;
    }
    return *this;
}

void AnswerBudget::Charge::release() {
    if (budget_ != nullptr) std::exchange(budget_, nullptr)->release(network_, bytes_);
}

AnswerBudget::AnswerBudget(asio::any_io_executor executor, Limits limits)
    : executor_(std::move(executor)), limits_(limits) {}

std::size_t AnswerBudget::held(const AddressBlock& network) const {
    const auto found = entries_.find(network);
    return found == entries_.end() ? 0 : found->second.held;
}

std::size_t AnswerBudget::waiting() const {
    std::size_t count = 0;
    for (const auto& [network, entry] : entries_) count += entry.waiting;
    return count;
}

bool AnswerBudget::has_room(const AddressBlock& network, std::size_t network_held) const {
    if (!network.known()) return true;
    if (network_held >= limits_.per_network) return false;
    return held_ < limits_.in_all || (network_held == 0 && held_ < 2 * limits_.in_all);
}

bool AnswerBudget::has_room(const AddressBlock& network) const { return has_room(network, held(network)); }

asio::awaitable<void> AnswerBudget::wait_for_room(const AddressBlock& waiting_for) {
    const AddressBlock network = waiting_for;
    while (!has_room(network)) {
        note_delay(network);
        auto& entry = entries_.try_emplace(network, executor_).first->second;
        ++entry.waiting;
        waiting_networks_.insert(network);
        // Woken or cancelled, the loop looks again.
        std::error_code ignored;
        auto token = asio::redirect_error(asio::use_awaitable, ignored);
        co_await entry.waiters.async_wait(std::move(token));
        // The entry stays while anyone waits in it.
        if (--entries_.at(network).waiting == 0) waiting_networks_.erase(network);
        drop_if_idle(network);
    }
}

AnswerBudget::Charge AnswerBudget::charge(const AddressBlock& network, std::size_t bytes) {
    entries_.try_emplace(network, executor_).first->second.held += bytes;
    held_ += bytes;
    // Room may be left for the next one waiting.
    wake_one_if_room(network);
    return Charge(this, network, bytes);
}

void AnswerBudget::pass_on(const AddressBlock& network) { wake_one_if_room(network); }

void AnswerBudget::release(const AddressBlock& network, std::size_t bytes) {
    const bool all_were_full = held_ >= limits_.in_all;
    entries_.at(network).held -= bytes;
    held_ -= bytes;
    wake_one_if_room(network);
    // Room in all: each other network waiting may have some now.
    if (all_were_full) {
        const std::vector<AddressBlock> waiting(waiting_networks_.begin(), waiting_networks_.end());
        for (const auto& other : waiting) {
            if (!(other == network)) wake_one_if_room(other);
        }
    }
    drop_if_idle(network);
}

void AnswerBudget::wake_one_if_room(const AddressBlock& network) {
    const auto found = entries_.find(network);
    if (found == entries_.end() || found->second.waiters.empty()) return;
    if (has_room(network, found->second.held)) found->second.waiters.wake_one();
}

void AnswerBudget::drop_if_idle(const AddressBlock& network) {
    const auto found = entries_.find(network);
    if (found != entries_.end() && found->second.held == 0 && found->second.waiting == 0) entries_.erase(found);
}

void AnswerBudget::note_delay(const AddressBlock& network) {
    const auto verdict = delay_lines_.admit(0, std::chrono::steady_clock::now());
    if (!verdict.write) return;
    VYR_LOG_WARN(log_target, "request answer delayed: unread answers at their bound")
        .field("network", network_text(network))
        .field("network_bytes", held(network))
        .field("all_bytes", held_)
        .field("per_network", limits_.per_network)
        .field("in_all", limits_.in_all)
        .field("delayed_before", verdict.suppressed_before);
}

}  // namespace vyr::server
