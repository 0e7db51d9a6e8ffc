// Counts the bytes a decoder allocates, so a fuzz target can fail when a
// forged length or count makes decoding allocate far beyond the input size.
// Uses the sanitizer allocator hooks (several hooks may be installed, so this
// coexists with libFuzzer's own malloc limit).
#pragma once

#include <cstddef>
#include <cstdlib>

#include <sanitizer/allocator_interface.h>

namespace vyr_fuzz {

inline std::size_t allocated_bytes = 0;
inline bool counting_allocations = false;

inline void count_malloc(const volatile void*, std::size_t size) {
    if (counting_allocations) allocated_bytes += size;
}
inline void ignore_free(const volatile void*) {}

// Counts from construction to destruction; `check` aborts when the count
// exceeds what an input of `input_size` bytes could justify: each byte may
// land in a few owned strings or lists, plus fixed per-value overhead.
class AllocBudget {
public:
    AllocBudget() {
        static const bool installed = (__sanitizer_install_malloc_and_free_hooks(count_malloc, ignore_free), true);
        (void)installed;
        allocated_bytes = 0;
        counting_allocations = true;
    }
    ~AllocBudget() { counting_allocations = false; }
    AllocBudget(const AllocBudget&) = delete;
    AllocBudget& operator=(const AllocBudget&) = delete;

    void check(std::size_t input_size) const {
        counting_allocations = false;
        if (allocated_bytes > 8 * input_size + 4096) std::abort();
        counting_allocations = true;
    }
};

}  // namespace vyr_fuzz
