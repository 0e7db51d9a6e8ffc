#include "base/secret_wipe.hpp"

#include <sodium.h>

namespace vyr::server {

void wipe_secret(std::string& secret) noexcept {
    // The capacity, not the size: bytes past a shorter value written later
    // may still hold the end of a longer one.
    sodium_memzero(secret.data(), secret.capacity());
    secret.clear();
}

}  // namespace vyr::server
