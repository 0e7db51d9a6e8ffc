// Finding, writing on first start and loading the configuration file, and the
// registry token file.
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/text_display.hpp"
#include "config/config.hpp"

namespace vyr::server {
namespace {

using config_detail::create_directories;
using config_detail::parent_directory;
using config_detail::read_file;
using config_detail::write_all;

// Bad encoding is returned as an I/O error, so callers report it as a failure to read the file and
// not as a parse error. Both the configuration and the token file come through here.
std::expected<std::string, IoError> read_utf8_file(const std::string& path) {
    auto bytes = read_file(path);
    if (!bytes) return bytes;
    if (!is_valid_utf8(*bytes)) return std::unexpected(IoError::other("stream did not contain valid UTF-8"));
    return bytes;
}

// Creates the documented default file; never replaces anything already there,
// a dangling symbolic link included. A partly written file stays on disk.
std::expected<void, IoError> write_default_file(const std::string& path) {
    // A bare file name has no directory to create, so a missing or empty parent skips this step.
    if (const auto parent = parent_directory(path); parent && !parent->empty()) {
        if (auto r = create_directories(*parent); !r) return r;
    }
    // O_EXCL with O_CREAT makes the existence test and the creation one step, so a file that
    // appears after the stat in resolve_at is not overwritten; the open fails with EEXIST instead.
    // The mode 0666 is narrowed by the process's umask.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // errno is read at once, before another call can change it.
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    // The result is held back until the descriptor is closed, so a failed write does not leak it.
    auto written = write_all(fd, documented_default_config());
    ::close(fd);
    return written;
}

// Removes trailing "\r" and "\n" only: "abc\r\n" becomes "abc", while spaces and tabs stay. The
// result is a view into the caller's text and is valid only as long as that text.
std::string_view trim_line_ends(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    return text;
}

}  // namespace

// A missing, unreadable or wrongly encoded file gives a Read error and bad contents give a Parse
// error; both carry the path so the message can name the file.
std::expected<Config, ConfigError> Config::load_from(const std::string& path) {
    auto text = read_utf8_file(path);
    if (!text) return std::unexpected(ConfigError::read(path, std::move(text.error())));
    auto config = from_toml_str(*text);
    if (!config) return std::unexpected(ConfigError::parse(path, std::move(config.error())));
    return std::move(*config);
}

// Only supplies the standard file name; the choice between reading, creating and falling back is
// made in resolve_at.
std::expected<ResolvedConfig, ConfigError> Config::resolve(const std::optional<std::string>& override_path) {
    return resolve_at(override_path, std::string(default_config_file_name));
}

// The result's four values are the configuration, the path it came from (nullopt if no file was
// used), the reason the default file could not be written, and whether this call created it.
std::expected<ResolvedConfig, ConfigError> Config::resolve_at(const std::optional<std::string>& override_path,
                                                              const std::string& default_path) {
    // A named file must exist: it is read, never created.
    if (override_path) {
        // A failure here is returned as it is; there is no fallback to the default path, so a
        // mistyped override does not quietly run with other settings.
        auto config = load_from(*override_path);
        if (!config) return std::unexpected(std::move(config.error()));
        return ResolvedConfig{std::move(*config), *override_path, std::nullopt, false};
    }
    struct stat st {};
    // stat follows symbolic links, so a dangling link looks absent here. write_default_file then
    // fails on it with EEXIST, and the built-in defaults are used with that error attached. Other
    // stat failures, such as a directory that may not be searched, also go on to the write
    // attempt.
    if (::stat(default_path.c_str(), &st) == 0) {
        auto config = load_from(default_path);
        // A file that exists but cannot be read or parsed is an error; the defaults stand in only
        // when no file could be written.
        if (!config) return std::unexpected(std::move(config.error()));
        return ResolvedConfig{std::move(*config), default_path, std::nullopt, false};
    }
    if (auto written = write_default_file(default_path); !written) {
        // Not a start-up failure: the server runs on the built-in defaults.
        return ResolvedConfig{Config::defaults(), std::nullopt, std::move(written.error()), false};
    }
    // The new file is read back instead of returning Config::defaults(), so the first start gets
    // its values by the same route as later ones.
    auto config = load_from(default_path);
    if (!config) return std::unexpected(std::move(config.error()));
    return ResolvedConfig{std::move(*config), default_path, std::nullopt, true};
}

// Changes registry.token only on success; after a failure the token from the configuration file is
// still in place. It must be called on an already loaded configuration, since loading afterwards
// gives a new object without this token.
std::expected<void, ConfigError> Config::apply_registry_token_file(const std::string& token_path) {
    auto text = read_utf8_file(token_path);
    if (!text) return std::unexpected(ConfigError::read(token_path, std::move(text.error())));
    const std::string_view token = trim_line_ends(*text);
    // Tested after trimming, so a file holding just a line end counts as empty and is refused.
    if (token.empty())
        return std::unexpected(ConfigError::parse(token_path, "registry token secret must not be empty"));
    // `token` is a view into the local `text`, so it has to be copied before the function returns.
    registry.token = std::string(token);
    return {};
}

}  // namespace vyr::server

// Writes either a debug form showing the fields or a plain sentence, as the format specification
// asks. `source` is used for Read errors and `message` for the other kind.
fmt::format_context::iterator fmt::formatter<vyr::server::ConfigError>::format(const vyr::server::ConfigError& e,
                                                                               format_context& ctx) const {
    using Kind = vyr::server::ConfigError::Kind;
    using vyr::protocol::debug_quote;
    // A POSIX path may hold bytes that are not UTF-8, so it is converted before it is put into a
    // message.
    const std::string path = vyr::server::lossy_utf8(e.path);
    auto out = ctx.out();
    if (e.kind == Kind::Read) {
        if (debug()) return fmt::format_to(out, "Read {{ path: {}, source: {:?} }}", debug_quote(path), e.source);
        return fmt::format_to(out, "failed to read config file {}: {}", path, e.source);
    }
    if (debug())
        return fmt::format_to(out, "Parse {{ path: {}, message: {} }}", debug_quote(path), debug_quote(e.message));
    // An empty token file ends here too, as "failed to parse config file", the path, and "registry
    // token secret must not be empty". Messages may span several lines, as the reader's reports
    // do.
    return fmt::format_to(out, "failed to parse config file {}: {}", path, e.message);
}
