// Feeds arbitrary text to the configuration reader and to the registry token
// file. A document either reads into a configuration whose derived settings
// all convert, or is refused with a text saying why; a token file's token is
// its text less the trailing line ends.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/config.hpp"

using vyr::server::Config;

namespace {

void read_document(std::string_view text) {
    auto config = Config::from_toml_str(text);
    if (!config) {
        if (config.error().empty()) std::abort();
        return;
    }
    // A configuration that passed the reader converts every derived setting.
    if (!config->presentation_rules()) std::abort();
    (void)config->effective_difficulty();
    (void)config->kill_experience_rules();
    (void)config->effective_save_game_path();
    (void)config->effective_world_snapshot_path();
}

// One temporary file of this process for the whole run, rewritten for every
// input and removed when the run ends (libFuzzer leaves through exit()).
class TokenFile {
public:
    TokenFile() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vyr-fuzz-token-XXXXXX").string();
        const int fd = mkstemp(pattern.data());
        if (fd < 0) std::abort();
        close(fd);
        path_ = std::move(pattern);
    }
    ~TokenFile() { unlink(path_.c_str()); }
    TokenFile(const TokenFile&) = delete;
    TokenFile& operator=(const TokenFile&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

const std::string& token_path() {
    static const TokenFile file;
    return file.path();
}

void read_token_file(std::string_view text) {
    std::FILE* file = std::fopen(token_path().c_str(), "wb");
    if (file == nullptr) std::abort();
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file) != text.size()) std::abort();
    std::fclose(file);

    Config config;
    config.registry.token = "unchanged";
    if (!config.apply_registry_token_file(token_path())) {
        if (config.registry.token != "unchanged") std::abort();  // a failure leaves the token alone
        return;
    }
    std::string_view expected = text;
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.remove_suffix(1);
    if (config.registry.token != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] == 't') {
        read_token_file(text);
    } else {
        read_document(std::string_view(reinterpret_cast<const char*>(data), size));
    }
    return 0;
}
