// The simulation's disk: files held in memory, behind the same steps the
// server's saves go through, whose writes can fail for a while or be cut by
// a kill between the temporary file and the rename.
#pragma once

#include <map>
#include <string>

#include "persistence/file_steps.hpp"

namespace vyr::server::soundness_sim {

class SimFiles final : public FileSteps {
public:
    std::expected<bool, IoError> exists(const std::string& path) override;
    std::expected<protocol::Bytes, IoError> read_file(const std::string& path) override;
    std::expected<void, IoError> create_directories(const std::string& dir) override;
    std::expected<void, IoError> write_file_synced(const std::string& path, protocol::ByteSpan bytes) override;
    std::expected<void, IoError> rename(const std::string& from, const std::string& to) override;
    std::expected<void, IoError> sync_directory(const std::string& dir) override;
    std::expected<void, IoError> remove(const std::string& path) override;

    // The next writes that fail, as a full disk fails them.
    std::size_t failing_writes = 0;
    // The next write is cut: the process dies once the temporary file is
    // written, before the rename, so nothing after it runs.
    bool cut_next = false;
    // Set by a cut write; the caller then restarts the process.
    bool cut = false;

    const std::map<std::string, protocol::Bytes>& files() const { return files_; }

private:
    std::map<std::string, protocol::Bytes> files_;
};

}  // namespace vyr::server::soundness_sim
