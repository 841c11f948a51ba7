#include "lumivar/common/file_slice.h"

#include "lumivar/ownedbytes/io_error.h"

namespace quorva::lumivar {

namespace {
[[noreturn]] void refuse(const char* what) { throw_io(IoErrorKind::kInvalidInput, what); }
}  // namespace

OwnedBytes OwnedBytesHandle::read_bytes(uint64_t from, uint64_t to) const {
  if (from > to || to > bytes_.len()) refuse("assertion failed: range within the bytes");
  return bytes_.slice(static_cast<size_t>(from), static_cast<size_t>(to));
}

FileSlice::FileSlice() : FileSlice(OwnedBytes::empty()) {}

FileSlice::FileSlice(std::shared_ptr<const FileHandle> handle)
    : handle_(std::move(handle)), start_(0), end_(handle_->len()) {}

FileSlice::FileSlice(OwnedBytes bytes)
    : FileSlice(std::make_shared<const OwnedBytesHandle>(std::move(bytes))) {}

FileSlice FileSlice::slice(uint64_t from, uint64_t to) const {
  const uint64_t orig_end = end_;
  // Offsets beyond 2^63 cannot lie in any slice; they also keep the sums below from wrapping.
  if (from > orig_end || start_ + from > orig_end) refuse("assertion failed: start <= orig_range.end");
  const uint64_t new_start = start_ + from;
  if (to < from) refuse("assertion failed: end >= start");
  if (to - from > orig_end - new_start) refuse("assertion failed: end <= orig_range.end");
  return FileSlice(handle_, new_start, new_start + (to - from));
}

FileSlice FileSlice::slice_from_end(uint64_t n) const {
  const uint64_t l = len();
  if (n > l) refuse("assertion failed: n <= len");
  return slice(l - n, l);
}

std::pair<FileSlice, FileSlice> FileSlice::split_from_end(uint64_t n) const {
  const uint64_t l = len();
  if (n > l) refuse("assertion failed: n <= len");
  return split(l - n);
}

OwnedBytes FileSlice::read_bytes() const { return handle_->read_bytes(start_, start_ + len()); }

OwnedBytes FileSlice::read_bytes_slice(uint64_t from, uint64_t to) const {
  if (to > len()) {
    throw_io(IoErrorKind::kInvalidInput, "end of requested range exceeds the fileslice length (" +
                                             std::to_string(to) + " > " + std::to_string(len()) + ")");
  }
  if (from > to) refuse("assertion failed: end >= start");
  return handle_->read_bytes(start_ + from, start_ + to);
}

std::string FileSlice::debug_string() const {
  return "FileSlice(" + handle_->debug_string() + ", " + std::to_string(start_) + ".." +
         std::to_string(end_) + ")";
}

}  // namespace quorva::lumivar
