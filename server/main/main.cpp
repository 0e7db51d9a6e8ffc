// vyr-server: the dedicated server program. The only argument read is the
// bind address ("127.0.0.1:27015"), or "--help"/"-h" for the usage; the
// configuration comes from "vyr-server.toml" in the working directory or the
// file named by VYR_CONFIG.
#include <cstdio>

#include "frontend/startup.hpp"
#include "frontend/usage.hpp"

int main(int argc, char** argv) {
    if (vyr::server::asks_for_usage(argc, argv)) return vyr::server::print_usage(stdout) ? 0 : 1;
    return vyr::server::server_main(argc, argv);
}
