// vyr-server: the dedicated server program. The only argument read is the
// bind address ("127.0.0.1:27015"); the configuration comes from
// "vyr-server.toml" in the working directory or the file named by VYR_CONFIG.
#include "frontend/startup.hpp"

int main(int argc, char** argv) { return vyr::server::server_main(argc, argv); }
