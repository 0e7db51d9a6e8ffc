// Feeds arbitrary answers to the readers of the registry's heartbeat answer
// and the key service's answer, and arbitrary text to the base64 key reader.
// The first byte picks the reader and the HTTP status; the rest is the body.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "services/attestation_key.hpp"
#include "services/http_client.hpp"
#include "services/registry_announcer.hpp"

using namespace vyr::server;

namespace {

constexpr long statuses[] = {200, 201, 204, 400, 401, 403, 404, 429, 500, 503, 0, 299};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t pick = data[0];
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    HttpResponse response;
    response.status = statuses[(pick >> 2) % std::size(statuses)];
    response.body = std::string(body);
    if ((pick & 0x80) != 0) response.body_error = "body cut short";
    switch (pick & 3) {
    case 0: {
        const auto listed = read_heartbeat_answer(response);
        if (!listed && listed.error().empty()) std::abort();
        break;
    }
    case 1: {
        const auto key = read_attestation_key_answer(response);
        if (!key && key.error().empty()) std::abort();
        break;
    }
    default: {
        const auto key = decode_attestation_key(body);
        if (!key && key.error().empty()) std::abort();
        break;
    }
    }
    return 0;
}
