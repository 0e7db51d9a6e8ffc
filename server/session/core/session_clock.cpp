/*
 * Reads the system clock as whole Unix seconds; a negative count becomes 0 instead of wrapping to
 * a huge unsigned value.
 */
#include <chrono>

#include "session/core/session_clock.hpp"

namespace vyr::server {

std::uint64_t unix_now_secs() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

}  // namespace vyr::server
