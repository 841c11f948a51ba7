#pragma once
// Memory for large arrays that are read at random (an interval map's nodes, a loaded id
// tracker's cells). With 4 KiB pages nearly every random touch of a block of tens of megabytes
// also misses the TLB, and filling it takes a page fault per 4 KiB. Blocks are therefore mapped
// on 2 MiB boundaries and marked for transparent huge pages: a hint, so where the kernel does not
// grant them the memory works the same.
#include <cstddef>

namespace quorva::huge_pages {

inline constexpr size_t kHugePage = size_t{2} << 20;

// The length actually mapped for `bytes`: rounded up to whole huge pages.
size_t mapped_length(size_t bytes);

// `mapped_length(bytes)` zero-filled bytes starting on a 2 MiB boundary, or nullptr when the
// mapping fails. Release with `unmap`.
void* map(size_t bytes);

// Releases a block from `map(bytes)`.
void unmap(void* block, size_t bytes) noexcept;

}  // namespace quorva::huge_pages
