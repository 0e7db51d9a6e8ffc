// vyr-coroutine-check: refuses the coroutine forms g++ 12 compiles wrongly
// (coroutine_rules.hpp says which, and why) in the C++ files given.
//
//   $ vyr-coroutine-check server protocol
//   server/frontend/joining.cpp:115: braced temporary in a statement that awaits: ...
//       co_await dispatch_to_connected(context.state, std::span(&joined, 1), Speaker{player, cid})
//
// Folders are searched for .cpp, .hpp and .h files. Exits 0 when none has
// any of the forms, 1 when some do, 2 when a path cannot be read.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tools/coroutine_rules.hpp"

namespace {

namespace fs = std::filesystem;

bool is_cpp(const fs::path& path) {
    const auto ext = path.extension();
    return ext == ".cpp" || ext == ".hpp" || ext == ".h";
}

// The files a path names, sorted; false when it names nothing readable.
bool collect(const fs::path& path, std::vector<fs::path>& files) {
    std::error_code error;
    if (fs::is_regular_file(path, error)) {
        files.push_back(path);
        return true;
    }
    if (!fs::is_directory(path, error)) return false;
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(path, error)) {
        if (entry.is_regular_file() && is_cpp(entry.path())) found.push_back(entry.path());
    }
    std::ranges::sort(found);
    files.insert(files.end(), found.begin(), found.end());
    return !error;
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

// The number of findings in one file, each printed.
int check_file(const fs::path& path, const std::string& text, const vyr::server::TypeNames& aggregates) {
    const auto findings = vyr::server::find_coroutine_faults(text, aggregates);
    for (const auto& finding : findings) {
        std::printf("%s:%zu: %s\n    %s\n", path.string().c_str(), finding.line,
                    std::string(vyr::server::coroutine_rule_text(finding.rule)).c_str(), finding.statement.c_str());
    }
    return static_cast<int>(findings.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: vyr-coroutine-check <file or folder>...\n");
        return 2;
    }
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        if (!collect(argv[i], files)) {
            std::fprintf(stderr, "vyr-coroutine-check: cannot read %s\n", argv[i]);
            return 2;
        }
    }
    // The aggregates of every file first: a statement may build one that
    // another file declares.
    std::vector<std::string> texts;
    vyr::server::TypeNames aggregates;
    for (const auto& file : files) {
        auto text = read_file(file);
        if (!text) {
            std::fprintf(stderr, "vyr-coroutine-check: cannot read %s\n", file.string().c_str());
            return 2;
        }
        aggregates.merge(vyr::server::find_aggregate_types(*text));
        texts.push_back(std::move(*text));
    }
    int total = 0;
    for (std::size_t i = 0; i < files.size(); ++i) total += check_file(files[i], texts[i], aggregates);
    if (total == 0) return 0;
    std::printf(
        "vyr-coroutine-check: %d statement part(s) g++ 12 may compile wrongly in a coroutine (a co_await in a "
        "condition crashes; an aggregate temporary in an awaiting statement is destroyed twice). See \"Coroutines\" "
        "in docs/architecture.md.\n",
        total);
    return 1;
}
