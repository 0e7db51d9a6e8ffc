// Coverage feedback for code built by g++.
//
// The server is built by g++ alone (clang 14 lacks the library features it
// uses), and g++ cannot emit libFuzzer's own instrumentation. It can emit
// `-fsanitize-coverage=trace-pc`, a call at the start of every basic block,
// and `trace-cmp`, whose comparison hooks libFuzzer understands directly.
// This file turns the block calls into the 8-bit counters libFuzzer reads:
// each block's address is hashed into a table that libFuzzer registers as an
// extra counter region. Distinct blocks can share a slot; with 64 Ki slots and
// a few tens of thousands of blocks that costs a little precision, never a
// wrong result.
//
// libFuzzer's archive also defines the block hook (it refuses to run with
// it); the build links a copy of the archive with that symbol made weak, so
// this definition is the one that counts.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

constexpr std::size_t slot_count = std::size_t{1} << 16;
alignas(64) std::uint8_t counters[slot_count];

// Registered before main, as the compiler's own instrumentation does.
[[gnu::constructor]] void register_counters() { __sanitizer_cov_8bit_counters_init(counters, counters + slot_count); }

}  // namespace

extern "C" [[gnu::no_sanitize_address, gnu::no_sanitize_undefined, gnu::no_sanitize_coverage]] void
__sanitizer_cov_trace_pc() {
    auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    // Fibonacci hashing: the top bits of the product mix every address bit.
    pc *= 0x9E3779B97F4A7C15ull;
    ++counters[pc >> (64 - 16)];
}

// g++ also reports floating-point comparisons, which libFuzzer does not
// trace; they count as nothing.
extern "C" [[gnu::no_sanitize_coverage]] void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" [[gnu::no_sanitize_coverage]] void __sanitizer_cov_trace_cmpd(double, double) {}
