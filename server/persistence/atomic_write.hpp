// Replacing a file whole, so that a crash or a power cut at any moment
// leaves either the old content or the new one, never a mixture or a
// truncated file:
//
//   1. create the target's directory (and missing ancestors);
//   2. write the bytes to a temporary file beside the target, and flush it to
//      stable storage, so that the rename below can only publish whole data;
//   3. rename the temporary file over the target, which replaces the
//      directory entry in one step;
//   4. flush the directory, so the rename itself survives a power cut.
//
// Blocking: run it on the worker pool, never on the network thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "base/io_error.hpp"
#include "persistence/file_steps.hpp"
#include "protocol/error_format.hpp"
#include "protocol/primitives.hpp"

namespace vyr::server {

// The target with its extension replaced by "tmp" ("state/save.vyrg" ->
// "state/save.tmp"), or "tmp" added when it has none. A target whose own
// extension is "tmp" gets a second one ("x.tmp" -> "x.tmp.tmp"): writing the
// target in place would leave a truncated file after a crash mid-write.
std::string temporary_path_for(const std::string& target);

struct AtomicWriteError {
    enum class Step : std::uint8_t { CreateDirectory, Write, Rename, SyncDirectory };
    Step step = Step::Write;
    std::string path;       // the target
    std::string temp_path;  // the temporary file
    std::string parent;     // the target's directory, "" for a bare file name
    IoError error;
    friend bool operator==(const AtomicWriteError&, const AtomicWriteError&) = default;
};

// Steps 1 to 4 above. After a failed rename the temporary file is removed
// (a failure to remove it is ignored); after a failed write a partial
// temporary file can remain, and the next write truncates it. The target
// keeps its previous content unless the rename succeeded; a failure to flush
// the directory is reported although the new content is already in place,
// so that the caller does not count the write as durable.
std::expected<void, AtomicWriteError> write_file_atomically(const std::string& path, protocol::ByteSpan bytes,
                                                            FileSteps& steps = disk_file_steps());

}  // namespace vyr::server

template <>
struct fmt::formatter<vyr::server::AtomicWriteError> : vyr::protocol::ErrorFormatSpec {
    format_context::iterator format(const vyr::server::AtomicWriteError& e, format_context& ctx) const;
};
