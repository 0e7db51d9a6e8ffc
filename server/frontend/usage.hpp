// What `vyr-server --help` prints, and when it is asked for. Asking for it
// must neither read nor write anything: an operator trying the program out in
// a directory must not find a configuration file or a key written there.
#pragma once

#include <cstdio>
#include <string_view>

namespace vyr::server {

inline constexpr std::string_view usage_text =
    R"(Usage: vyr-server [BIND]
       vyr-server --help | -h

Runs the dedicated server. BIND is the UDP address to listen on for players
and server-browser queries: an IPv4 address and a port ("127.0.0.1:27015") or
an IPv6 address in brackets and a port ("[::1]:27015"). It overrides
[server] bind_addr of the configuration (default "127.0.0.1:27015").

The configuration is vyr-server.toml in the working directory; when it is
missing, the server writes it with the documented defaults and reads it back.

Environment:
  VYR_CONFIG               the configuration file to read instead; it must exist
  VYR_LOG                  the log filter, e.g. "info,vyr_server=debug" (the default)
                           or "warn,vyr_server::runtime=trace"
  VYR_REGISTRY_TOKEN_FILE  a file whose content (without trailing CR/LF)
                           replaces [registry] token
  NO_COLOR                 a non-empty value turns console colours off

-h and --help print this text and exit without reading or writing any file.
)";

// True when the first argument asks for the usage; any other first argument
// is the bind address, as before.
inline bool asks_for_usage(int argc, const char* const* argv) {
    if (argc < 2 || argv[1] == nullptr) return false;
    const std::string_view first(argv[1]);
    return first == "--help" || first == "-h";
}

// Writes the usage to `out`; false when it could not be written whole.
inline bool print_usage(std::FILE* out) {
    const bool written = std::fwrite(usage_text.data(), 1, usage_text.size(), out) == usage_text.size();
    return std::fflush(out) == 0 && written;
}

}  // namespace vyr::server
