#include "frontend/stream_failure.hpp"

#include <array>
#include <string_view>

namespace vyr::server {

namespace {

// The transport's display texts (net_error.cpp) of what a peer does to a
// stream or its connection.
constexpr std::array<std::string_view, 6> peer_causes = {
    "stream reset by peer",
    "stream stopped by peer",
    "stream longer than the read limit",
    "connection lost: closed by peer",
    "connection lost: reset by peer",
    "connection lost: timed out",
};

}  // namespace

bool stream_failure_caused_by_client(const ErrorChain& error) {
    if (error.outermost() == "failed decoding reliable client message") return true;
    const auto causes = error.causes();
    if (causes.empty()) return false;
    const std::string_view innermost = causes.back();
    for (const auto cause : peer_causes) {
        if (innermost.starts_with(cause)) return true;
    }
    return false;
}

}  // namespace vyr::server
