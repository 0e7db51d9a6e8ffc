// Feeds arbitrary bytes to the header check and the identifier readers; a
// decoded identifier must re-encode to exactly the bytes it was read from.
#include <cstdint>
#include <cstdlib>

#include "protocol/primitives.hpp"

using namespace vyr::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteSpan input(data, size);
    (void)check_header(input, reliable_magic);

    ByteReader r(input);
    const ReferenceIdentity ref = r.read_reference_identity();
    if (r.ok()) {
        Bytes out;
        write_reference_identity(out, ref);
        if (out.size() != r.position() || !std::equal(out.begin(), out.end(), data)) std::abort();
    }
    ByteReader s(input);
    (void)s.read_string();
    return 0;
}
