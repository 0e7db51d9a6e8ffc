// One encoded payload shared by every recipient it is fanned out to: each
// recipient's queue holds a reference (16 bytes and a count), never a copy
// of the bytes. The bytes never change once shared, so any thread may read
// them; the count is atomic.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace vyr::server::net {

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

}  // namespace vyr::server::net
