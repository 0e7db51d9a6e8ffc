// The installed logging pipeline, shared by the facade and the set-up.
#pragma once

#include <memory>
#include <mutex>
#include <span>

#include "log/logging.hpp"

namespace vyr::server::log_detail {

struct Console {
    bool colour = true;
    std::mutex mutex;  // one whole line per write
};

// Immutable once installed. Installed pipelines are kept for the life of the
// process, so a thread that read the pointer can always finish its line.
struct Pipeline {
    LogFilter filter;
    std::shared_ptr<Console> console;                    // none: no console output
    std::shared_ptr<LineQueue> file;                     // none: no file output
    std::shared_ptr<log::detail::CaptureStore> capture;  // tests only
};

const Pipeline* current_pipeline() noexcept;
// Makes `pipeline` current; returns the one it replaces.
const Pipeline* install_pipeline(std::unique_ptr<Pipeline> pipeline);
void restore_pipeline(const Pipeline* previous);

}  // namespace vyr::server::log_detail
