#include "vector_engine/common/mmap_type.h"

#include <fmt/format.h>

namespace quorva::brenix_common {

MmapTypeError MmapTypeError::size_exact(size_t required, size_t actual) {
  return MmapTypeError(Kind::kSizeExact,
                       fmt::format("Mmap length must be {} to match the size of type, but it is {}",
                                   required, actual));
}

MmapTypeError MmapTypeError::size_multiple(size_t element, size_t actual) {
  return MmapTypeError(
      Kind::kSizeMultiple,
      fmt::format("Mmap length must be multiple of {} to match the size of type, but it is {}",
                  element, actual));
}

MmapSliceF32 MmapSliceF32::try_slice_from(MmapPtr mmap) {
  if (mmap->size() % sizeof(float) != 0) throw MmapTypeError::size_multiple(4, mmap->size());
  MmapSliceF32 s;
  s.data_ = reinterpret_cast<float*>(mmap->data());
  s.len_ = mmap->size() / sizeof(float);
  s.mmap_ = std::move(mmap);
  return s;
}

MmapBitSlice MmapBitSlice::try_from(MmapPtr mmap, size_t header_size) {
  const size_t len = mmap->size();
  if (len % 8 != 0) throw MmapTypeError::size_multiple(8, len);
  if (header_size > len || header_size % 8 != 0) throw MmapTypeError::size_multiple(8, header_size);
  MmapBitSlice s;
  s.words_ = len == 0 ? nullptr : reinterpret_cast<uint64_t*>(mmap->data() + header_size);
  s.bits_ = (len - header_size) * 8;
  s.mmap_ = std::move(mmap);
  return s;
}

}  // namespace quorva::brenix_common
