// Feeds arbitrary key file text, and arbitrary 83-byte documents, to the
// server identity reader. A key it accepts writes back a document that reads
// to the same key.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "services/server_identity.hpp"

using vyr::server::ServerIdentity;

namespace {

void check_round_trip(const ServerIdentity& identity) {
    const auto again = ServerIdentity::from_text(identity.document_hex());
    if (!again || again->public_key() != identity.public_key()) std::abort();
    const auto document = identity.document();
    const auto from_bytes = ServerIdentity::from_document(document);
    if (!from_bytes || from_bytes->public_key() != identity.public_key()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == vyr::server::key_document_size) {
        if (const auto identity = ServerIdentity::from_document(std::span(data, size))) check_round_trip(*identity);
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto identity = ServerIdentity::from_text(text)) check_round_trip(*identity);
    return 0;
}
