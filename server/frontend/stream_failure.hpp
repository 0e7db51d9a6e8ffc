// Who broke a reliable stream. A stream fails either through its peer (bytes
// that do not decode, a payload over the limit, a reset or stop, a
// connection the peer ended or abandoned) or through this server (a stream
// written after it was finished, a connection this server closed or could
// not keep). The first is logged at WARN and rate-limited per connection, the
// second at ERROR, each as "reliable stream failed".
#pragma once

#include "base/error_chain.hpp"

namespace vyr::server {

// Reads the chain the stream road builds: its outermost step, and the
// transport's text beneath it ("stream reset by peer: ...", "connection lost:
// closed by peer: ...").
bool stream_failure_caused_by_client(const ErrorChain& error);

}  // namespace vyr::server
