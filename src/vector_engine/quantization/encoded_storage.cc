#include "vector_engine/quantization/encoded_storage.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "vector_engine/quantization/encoding_error.h"
#include "vector_engine/quantization/metadata_json.h"

namespace quorva::quantization {

using brenix_common::IoError;
using brenix_common::IoErrorKind;

QuantizedMmapStorage QuantizedMmapStorage::from_file(const std::filesystem::path& path,
                                                     size_t code_size, size_t count) {
  if (!std::filesystem::exists(path)) {
    // Mapping would create a missing file; a missing codes file is an error of its own.
    throw IoError::from_errno(ENOENT);
  }
  auto mmap = brenix_common::open_read_mmap(path);
  if (mmap->size() != code_size * count) {
    throw IoError(IoErrorKind::kInvalidData, "Loaded storage size " + std::to_string(mmap->size()) +
                                                 " is not equal to expected size " +
                                                 std::to_string(code_size * count));
  }
  return QuantizedMmapStorage(std::move(mmap));
}

QuantizedMmapStorageBuilder::QuantizedMmapStorageBuilder(const std::filesystem::path& path,
                                                         size_t count, size_t code_size)
    : path_(path) {
  if (code_size == 0)
    throw IoError(IoErrorKind::kInvalidInput, "The vector's dimension cannot be 0");
  create_parent_dir(path);
  brenix_common::create_and_ensure_length(path, uint64_t{count} * code_size);
  mmap_ = brenix_common::open_write_mmap(path);
  mmap_->madvise(brenix_common::get_global_advice());
}

void QuantizedMmapStorageBuilder::append_code(std::span<const uint8_t> code) {
  if (code.size() > mmap_->size() - cursor_) {
    throw EncodingError::failed("code written beyond the end of the quantized codes file");
  }
  if (!code.empty()) std::memcpy(mmap_->data() + cursor_, code.data(), code.size());
  cursor_ += code.size();
}

QuantizedMmapStorage QuantizedMmapStorageBuilder::finish() && {
  if (cursor_ != mmap_->size()) {
    throw EncodingError::failed("quantized codes file left incomplete: " + std::to_string(cursor_) +
                                " of " + std::to_string(mmap_->size()) + " bytes written");
  }
  try {
    mmap_->flush();
    // The read-only mapping replaces the writable one; the file is never written again.
    auto read_only = brenix_common::open_read_mmap(path_);
    read_only->madvise(brenix_common::get_global_advice());
    mmap_.reset();
    return QuantizedMmapStorage(std::move(read_only));
  } catch (const IoError& e) {
    throw EncodingError::failed(e.message());
  }
}

void append_code(ChunkedCodes& codes, std::span<const uint8_t> code) {
  if (code.size() != codes.dim()) {
    throw EncodingError::failed("code of " + std::to_string(code.size()) +
                                " bytes for a store of " + std::to_string(codes.dim()) +
                                "-byte codes");
  }
  try {
    codes.push(code);
  } catch (const std::bad_alloc&) {
    throw EncodingError::failed("out of memory while storing quantized codes");
  }
}

ChunkedCodes chunked_codes_with_capacity(size_t code_size, size_t count) {
  try {
    ChunkedCodes codes(code_size);
    codes.try_set_capacity_exact(count);
    return codes;
  } catch (const std::invalid_argument& e) {
    throw EncodingError::failed(e.what());
  } catch (const std::bad_alloc&) {
    throw EncodingError::failed("out of memory while reserving quantized codes");
  }
}

}  // namespace quorva::quantization
