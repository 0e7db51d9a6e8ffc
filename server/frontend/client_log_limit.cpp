#include "frontend/client_log_limit.hpp"

#include <algorithm>

#include "frontend/address_network.hpp"
#include "log/log.hpp"

namespace vyr::server {

namespace {
constexpr std::string_view log_target = "vyr_server::transport";
constexpr std::string_view unjoined_line = "suppressed log lines caused by connections that never joined";
}  // namespace

std::string_view to_string(ClientLine kind) {
    switch (kind) {
    case ClientLine::MalformedDatagram: return "malformed datagram";
    case ClientLine::UnauthorizedDatagram: return "datagram for unauthorized player";
    case ClientLine::StreamFailed: return "reliable stream failed";
    case ClientLine::RejectedMessage: return "rejected reliable client message";
    case ClientLine::ReceivedPayload: return "received reliable stream payload";
    case ClientLine::CommandErrorReturned: return "runtime command error returned to transport";
    case ClientLine::HandshakeFailed: return "failed to establish incoming connection";
    case ClientLine::ConnectionEnded: return "client connection ended with error";
    case ClientLine::DecodedMessage: return "decoded reliable client message";
    case ClientLine::SessionLine: return "session line";
    case ClientLine::SentEvent: return "sent reliable server event";
    case ClientLine::AdminRefused: return "admin request refused";
    case ClientLine::AdminAttemptFailed: return "admin password attempt failed";
    case ClientLine::PartyRefused: return "party invite refused";
    case ClientLine::ReviveRejected: return "revive report rejected";
    case ClientLine::CommandFailed: return "runtime command failed";
    case ClientLine::ContainerRefused: return "container request refused";
    case ClientLine::ReportRejected: return "world report rejected";
    case ClientLine::CombatReportRejected: return "combat report rejected";
    }
    return "unknown";
}

// ---- SourceLogLimit -----------------------------------------------------------

SourceLogLimit::SourceLogLimit(Clock clock, log::LineBudget budget)
    : clock_(clock), budget_(budget), all_(log::LineBudget{all_sources_lines_per_window, budget.window}) {}

std::size_t SourceLogLimit::sources() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void SourceLogLimit::report(Entry& entry, const std::string& source, time_point now, bool ended_only) {
    for (std::size_t i = 0; i < client_line_kinds; ++i) {
        const std::uint64_t count =
            ended_only ? entry.limiter.take_suppressed_if_ended(i, now) : entry.limiter.take_suppressed(i);
        if (count == 0) continue;
        VYR_LOG_WARN(log_target, unjoined_line)
            .field("remote", source)
            .field("kind", to_string(static_cast<ClientLine>(i)))
            .field("suppressed", count);
    }
    entry.pending = entry.limiter.holds_suppressed();
}

void SourceLogLimit::sweep_locked(time_point now, bool force) {
    if (!force && now < next_sweep_) return;
    next_sweep_ = now + std::chrono::seconds(1);
    if (any_pending_) {
        any_pending_ = false;
        for (auto& [source, entry] : entries_) {
            if (!entry.pending) continue;
            report(entry, source, now, true);
            any_pending_ = any_pending_ || entry.pending;
        }
    }
    if (all_pending_) {
        if (const std::uint64_t count = all_.take_suppressed_if_ended(0, now); count > 0) {
            VYR_LOG_WARN(log_target, unjoined_line)
                .field("remote", "all sources")
                .field("kind", "any")
                .field("suppressed", count);
        }
        all_pending_ = all_.holds_suppressed();
    }
}

SourceLogLimit::Entry& SourceLogLimit::entry_for(const std::string& source, time_point now) {
    if (const auto found = entries_.find(source); found != entries_.end()) return found->second;
    if (entries_.size() >= max_sources) {
        const auto idle = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
            return a.second.last_used < b.second.last_used;
        });
        report(idle->second, idle->first, now, false);
        entries_.erase(idle);
    }
    return entries_.try_emplace(source, Entry{log::LineLimiter<client_line_kinds>(budget_), now, false}).first->second;
}

bool SourceLogLimit::admit(const std::string& source, ClientLine kind) {
    const time_point now = clock_();
    std::lock_guard lock(mutex_);
    sweep_locked(now, false);
    Entry& entry = entry_for(source, now);
    entry.last_used = now;
    const auto verdict = entry.limiter.admit(static_cast<std::size_t>(kind), now);
    if (verdict.suppressed_before > 0) {
        VYR_LOG_WARN(log_target, unjoined_line)
            .field("remote", source)
            .field("kind", to_string(kind))
            .field("suppressed", verdict.suppressed_before);
    }
    if (!verdict.write) {
        entry.pending = any_pending_ = true;
        return false;
    }
    const auto overall = all_.admit(0, now);
    if (overall.suppressed_before > 0) {
        VYR_LOG_WARN(log_target, unjoined_line)
            .field("remote", "all sources")
            .field("kind", "any")
            .field("suppressed", overall.suppressed_before);
    }
    if (!overall.write) all_pending_ = true;
    return overall.write;
}

void SourceLogLimit::flush(const std::string& source) {
    const time_point now = clock_();
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(source);
    if (found == entries_.end() || !found->second.pending || now < found->second.next_flush) return;
    found->second.next_flush = now + std::chrono::seconds(1);
    report(found->second, source, now, false);
}

void SourceLogLimit::sweep() {
    const time_point now = clock_();
    std::lock_guard lock(mutex_);
    sweep_locked(now, false);
}

// ---- NetworkLogShare, NetworkLogLimits -----------------------------------------

NetworkLogShare::NetworkLogShare(log::LineBudget budget)
    : lines_(log::LineBudget{budget.lines_per_window * connections_per_network, budget.window}),
      bytes_{log::ByteLimiter(ClientLogLimit::message_line_bytes_per_window * connections_per_network, budget.window),
             log::ByteLimiter(ClientLogLimit::session_line_bytes_per_window * connections_per_network, budget.window),
             log::ByteLimiter(ClientLogLimit::sent_event_bytes_per_window * connections_per_network, budget.window)} {}

// The network's own counts of what it held back are not written: each line
// it holds back is counted in the summary of the connection that caused it.
bool NetworkLogShare::admit(ClientLine kind, time_point now) {
    std::lock_guard lock(mutex_);
    return lines_.admit(static_cast<std::size_t>(kind), now).write;
}

bool NetworkLogShare::admit_bytes(Bytes kind, time_point now) {
    std::lock_guard lock(mutex_);
    return bytes_[static_cast<std::size_t>(kind)].admit(now).write;
}

void NetworkLogShare::charge_bytes(Bytes kind, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    bytes_[static_cast<std::size_t>(kind)].charge(bytes);
}

std::shared_ptr<NetworkLogShare> NetworkLogLimits::share_for(std::string_view address) {
    const AddressBlock network = address_network(address);
    if (!network.known()) return nullptr;
    std::lock_guard lock(mutex_);
    auto& slot = shares_[network];
    if (auto share = slot.lock()) return share;
    // The entry goes with the network's last connection.
    auto share = std::shared_ptr<NetworkLogShare>(new NetworkLogShare(budget_),
                                                  [weak = weak_from_this(), network](NetworkLogShare* gone) {
                                                      delete gone;
                                                      const auto limits = weak.lock();
                                                      if (!limits) return;
                                                      std::lock_guard held(limits->mutex_);
                                                      const auto found = limits->shares_.find(network);
                                                      if (found != limits->shares_.end() && found->second.expired())
                                                          limits->shares_.erase(found);
                                                  });
    slot = share;
    return share;
}

std::size_t NetworkLogLimits::networks() const {
    std::lock_guard lock(mutex_);
    return shares_.size();
}

// ---- ClientLogLimit -----------------------------------------------------------

ClientLogLimit::ClientLogLimit(std::uint64_t connection_id, std::string remote, Clock clock, log::LineBudget budget)
    : connection_id_(connection_id),
      remote_(std::move(remote)),
      clock_(clock),
      limiter_(budget),
      message_bytes_(message_line_bytes_per_window, budget.window),
      caused_bytes_{log::ByteLimiter(session_line_bytes_per_window, budget.window),
                    log::ByteLimiter(sent_event_bytes_per_window, budget.window)} {}

ClientLogLimit::~ClientLogLimit() { flush(); }

void ClientLogLimit::share_source_budget(std::shared_ptr<SourceLogLimit> sources, std::string source) {
    sources_ = std::move(sources);
    source_ = std::move(source);
}

bool ClientLogLimit::admit(ClientLine kind) {
    if (sources_ && !joined()) return sources_->admit(source_, kind);
    const auto now = clock_();
    const auto index = static_cast<std::size_t>(kind);
    const auto verdict = limiter_.admit(index, now);
    if (verdict.suppressed_before > 0) summarize(kind, verdict.suppressed_before);
    if (!verdict.write) return false;
    if (auto* shared = network(); shared != nullptr && !shared->admit(kind, now)) {
        limiter_.count_suppressed(index);
        return false;
    }
    return true;
}

bool ClientLogLimit::admit_message_line() {
    const auto now = clock_();
    const auto verdict = message_bytes_.admit(now);
    if (verdict.suppressed_before > 0) summarize(ClientLine::DecodedMessage, verdict.suppressed_before);
    if (!verdict.write) return false;
    if (auto* shared = network(); shared != nullptr && !shared->admit_bytes(NetworkLogShare::Bytes::MessageLine, now)) {
        message_bytes_.count_suppressed();
        return false;
    }
    return true;
}

void ClientLogLimit::charge_message_line(std::size_t bytes) {
    message_bytes_.charge(bytes);
    if (auto* shared = network()) shared->charge_bytes(NetworkLogShare::Bytes::MessageLine, bytes);
}

namespace {
// The kind each byte budget's lines are summarised under.
ClientLine line_of(log::CausedBytes kind) {
    return kind == log::CausedBytes::SessionLine ? ClientLine::SessionLine : ClientLine::SentEvent;
}
NetworkLogShare::Bytes shared_kind(log::CausedBytes kind) {
    return kind == log::CausedBytes::SessionLine ? NetworkLogShare::Bytes::SessionLine
                                                 : NetworkLogShare::Bytes::SentEvent;
}
}  // namespace

bool ClientLogLimit::admit_bytes(log::CausedBytes kind) {
    const auto now = clock_();
    auto& own = caused_bytes_[static_cast<std::size_t>(kind)];
    const auto verdict = own.admit(now);
    if (verdict.suppressed_before > 0) summarize(line_of(kind), verdict.suppressed_before);
    if (!verdict.write) return false;
    if (auto* shared = network(); shared != nullptr && !shared->admit_bytes(shared_kind(kind), now)) {
        own.count_suppressed();
        return false;
    }
    return true;
}

void ClientLogLimit::charge_bytes(log::CausedBytes kind, std::uint64_t bytes) {
    caused_bytes_[static_cast<std::size_t>(kind)].charge(bytes);
    if (auto* shared = network()) shared->charge_bytes(shared_kind(kind), bytes);
}

void ClientLogLimit::flush() {
    if (const auto suppressed = message_bytes_.take_suppressed(); suppressed > 0) {
        summarize(ClientLine::DecodedMessage, suppressed);
    }
    for (std::size_t i = 0; i < log::caused_bytes_kinds; ++i) {
        if (const auto suppressed = caused_bytes_[i].take_suppressed(); suppressed > 0) {
            summarize(line_of(static_cast<log::CausedBytes>(i)), suppressed);
        }
    }
    for (std::size_t i = 0; i < client_line_kinds; ++i) {
        if (const auto suppressed = limiter_.take_suppressed(i); suppressed > 0) {
            summarize(static_cast<ClientLine>(i), suppressed);
        }
    }
}

void ClientLogLimit::summarize(ClientLine kind, std::uint64_t suppressed) const {
    VYR_LOG_WARN(log_target, "suppressed log lines caused by client input")
        .field("connection_id", connection_id_)
        .field("remote", remote_)
        .field("kind", to_string(kind))
        .field("suppressed", suppressed);
}

}  // namespace vyr::server
