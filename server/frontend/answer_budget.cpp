#include "frontend/answer_budget.hpp"

#include <algorithm>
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

AnswerSource AnswerSource::of(std::string_view address, std::uint64_t connection) {
    return {address_network(address), address_block(address), connection};
}

AnswerBudget::Charge::Charge(Charge&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), source_(other.source_), bytes_(other.bytes_) {}

AnswerBudget::Charge& AnswerBudget::Charge::operator=(Charge&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        source_ = other.source_;
        bytes_ = other.bytes_;
    }
    return *this;
}

void AnswerBudget::Charge::release() {
    if (budget_ != nullptr) std::exchange(budget_, nullptr)->release(source_, bytes_);
}

AnswerBudget::AnswerBudget(asio::any_io_executor executor, Limits limits)
    : executor_(std::move(executor)), limits_(limits) {}

std::size_t AnswerBudget::held(const AddressBlock& network) const {
    const auto found = networks_.find(network);
    return found == networks_.end() ? 0 : found->second.held;
}

std::size_t AnswerBudget::held_by_block(const AddressBlock& block) const {
    const auto found = blocks_.find(block);
    return found == blocks_.end() ? 0 : found->second;
}

std::size_t AnswerBudget::held_by_connection(std::uint64_t connection) const {
    const auto found = connections_.find(connection);
    return found == connections_.end() ? 0 : found->second.held;
}

std::size_t AnswerBudget::waiting() const {
    std::size_t count = 0;
    for (const auto& [id, entry] : connections_) count += entry.waiting;
    return count;
}

bool AnswerBudget::has_room(const AnswerSource& source) const {
    if (!source.network.known()) return true;
    const std::size_t network_held = held(source.network);
    const bool in_all = held_ < limits_.in_all || (network_held == 0 && held_ < 2 * limits_.in_all);
    if (!in_all) return false;
    if (network_held < limits_.per_network) return true;
    if (network_held >= limits_.network_ceiling()) return false;
    // The network is at its bound: whoever holds the most waits, not a
    // block within its share nor a connection holding nothing.
    return held_by_block(source.block) < limits_.per_block || held_by_connection(source.connection) == 0;
}

AnswerBudget::Connection& AnswerBudget::connection_entry(const AnswerSource& source) {
    return connections_.try_emplace(source.connection, source, executor_).first->second;
}

asio::awaitable<void> AnswerBudget::wait_for_room(const AnswerSource& waiting_for) {
    const AnswerSource source = waiting_for;
    while (!has_room(source)) {
        note_delay(source);
        auto& entry = connection_entry(source);
        if (entry.waiting++ == 0) networks_[source.network].waiting.push_back(source.connection);
        // Woken or cancelled, the loop looks again.
        std::error_code ignored;
        auto token = asio::redirect_error(asio::use_awaitable, ignored);
        co_await entry.waiters.async_wait(std::move(token));
        // The entries stay while anyone waits in them.
        if (--connections_.at(source.connection).waiting == 0)
            std::erase(networks_.at(source.network).waiting, source.connection);
        drop_if_idle(source);
    }
}

void AnswerBudget::add(const AnswerSource& source, std::size_t bytes) {
    networks_[source.network].held += bytes;
    blocks_[source.block] += bytes;
    connection_entry(source).held += bytes;
    held_ += bytes;
}

AnswerBudget::Charge AnswerBudget::charge(const AnswerSource& source, std::size_t bytes) {
    add(source, bytes);
    // The connection's next request may still have room. A charge takes
    // room from nobody else, so no other connection is woken.
    wake_if_room(source.connection);
    return Charge(this, source, bytes);
}

void AnswerBudget::pass_on(const AnswerSource& source) { wake_network(source.network); }

void AnswerBudget::release(const AnswerSource& source, std::size_t bytes) {
    const bool all_were_full = held_ >= limits_.in_all;
    networks_.at(source.network).held -= bytes;
    if ((blocks_.at(source.block) -= bytes) == 0) blocks_.erase(source.block);
    connections_.at(source.connection).held -= bytes;
    held_ -= bytes;
    wake_network(source.network);
    // Room in all: each other network waiting may have some now.
    if (all_were_full) {
        std::vector<AddressBlock> waiting;
        for (const auto& [network, entry] : networks_) {
            if (!entry.waiting.empty() && !(network == source.network)) waiting.push_back(network);
        }
        for (const auto& other : waiting) wake_network(other);
    }
    drop_if_idle(source);
}

void AnswerBudget::wake_network(const AddressBlock& network) {
    const auto found = networks_.find(network);
    if (found == networks_.end()) return;
    // A woken waiter runs later (it is posted), so the list stays as it is
    // meanwhile. Each connection with room gets one wake; those that find
    // the room taken by the time they run wait again.
    for (const std::uint64_t connection : found->second.waiting) wake_if_room(connection);
}

void AnswerBudget::wake_if_room(std::uint64_t connection) {
    const auto found = connections_.find(connection);
    if (found == connections_.end() || found->second.waiters.empty()) return;
    if (has_room(found->second.source)) found->second.waiters.wake_one();
}

void AnswerBudget::drop_if_idle(const AnswerSource& source) {
    const auto connection = connections_.find(source.connection);
    if (connection != connections_.end() && connection->second.held == 0 && connection->second.waiting == 0)
        connections_.erase(connection);
    const auto network = networks_.find(source.network);
    if (network != networks_.end() && network->second.held == 0 && network->second.waiting.empty())
        networks_.erase(network);
}

void AnswerBudget::note_delay(const AnswerSource& source) {
    const auto verdict = delay_lines_.admit(0, std::chrono::steady_clock::now());
    if (!verdict.write) return;
    VYR_LOG_WARN(log_target, "request answer delayed: unread answers at their bound")
        .field("network", network_text(source.network))
        .field("network_bytes", held(source.network))
        .field("block_bytes", held_by_block(source.block))
        .field("connection_bytes", held_by_connection(source.connection))
        .field("all_bytes", held_)
        .field("per_network", limits_.per_network)
        .field("in_all", limits_.in_all)
        .field("delayed_before", verdict.suppressed_before);
}

}  // namespace vyr::server
