// Hash support for the held-object and furniture tables of `Session`.
#pragma once

#include <cstddef>
#include <functional>

#include "protocol/world_values.hpp"

namespace vyr::server {

struct FurnitureClaimHash {
    std::size_t operator()(const protocol::FurnitureClaim& seat) const noexcept {
        std::size_t h = std::hash<protocol::ReferenceIdentity>{}(seat.reference);
        protocol::hash_combine(h, seat.marker);
        return h;
    }
};

}  // namespace vyr::server
