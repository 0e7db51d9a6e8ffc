// Counts the bytes a decode allocates, through the sanitizer allocator's
// malloc hook, so a fuzz target can insist that decoding never allocates far
// more than the input could describe (a forged count must not size a
// reservation). Single-threaded, as libFuzzer runs its targets; several hooks
// may be installed, so this coexists with libFuzzer's own malloc limit.
#pragma once

#include <cstddef>
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// g++ ships the sanitizer runtimes but not this header; the hook is the same.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace vyr::fuzz {

inline std::size_t counted_bytes = 0;
inline bool counting = false;

inline void count_malloc(const volatile void*, std::size_t size) {
    if (counting) counted_bytes += size;
}
inline void ignore_free(const volatile void*) {}

// Runs `decode` and aborts when it allocated more than `per_byte` times the
// input size plus `slack`: values in memory are larger than on the wire, and
// lists grow by doubling, but never by a factor a count alone could choose.
template <class F>
void within_allocation_budget(std::size_t input_size, F&& decode, std::size_t per_byte = 8, std::size_t slack = 4096) {
    static const bool installed = (__sanitizer_install_malloc_and_free_hooks(count_malloc, ignore_free), true);
    (void)installed;
    counted_bytes = 0;
    counting = true;
    decode();
    counting = false;
    const std::size_t budget = per_byte * input_size + slack;
    if (counted_bytes > budget) {
        std::fprintf(stderr, "decode of %zu bytes allocated %zu bytes (budget %zu)\n", input_size, counted_bytes,
                     budget);
        std::abort();
    }
}

}  // namespace vyr::fuzz
