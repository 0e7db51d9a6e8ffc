// What one record of the save file may hold, known to the session so that an
// operation can refuse to grow state past what a save could carry and read
// back. The persistence module's encoders check the same limits
// (persistence/save_limits.hpp).
#pragma once

#include <cstddef>

namespace vyr::server {

// The longest record body a save reader accepts.
inline constexpr std::size_t record_body_limit = 1'048'576;

// A container snapshot is saved twice: as its own record, and inside the
// operation record of every transaction that produced it. The operation
// record adds the player id (8 bytes), the operation id (8) and the status
// (1) in front of the snapshot, so a snapshot fits both frames only when it
// is at most 1,048,576 - 17 = 1,048,559 bytes long.
inline constexpr std::size_t container_operation_prefix_bytes = 8 + 8 + 1;
inline constexpr std::size_t container_snapshot_limit = record_body_limit - container_operation_prefix_bytes;

}  // namespace vyr::server
