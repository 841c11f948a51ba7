#include "lumivar/common/writer.h"

#include <cstring>

#include "base/error/panic.h"

namespace quorva::lumivar {

void Write::write_u16_le(uint16_t v) {
  uint8_t b[2];
  std::memcpy(b, &v, 2);
  write_all(b, 2);
}
void Write::write_u32_le(uint32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  write_all(b, 4);
}
void Write::write_u64_le(uint64_t v) {
  uint8_t b[8];
  std::memcpy(b, &v, 8);
  write_all(b, 8);
}
void Write::write_vint(uint64_t v) {
  uint8_t b[10];
  const size_t n = vint_serialize_into(v, b);
  write_all(b, n);
}

void CountingWriter::terminate_ref() {
  if (owned_) {
    owned_->terminate_ref();
  } else {
    inner_->flush();
  }
}

void BufWriter::flush_buf() {
  if (buf_.empty()) return;
  inner_->write_all(buf_.data(), buf_.size());
  buf_.clear();
}

void BufWriter::write_all(const uint8_t* data, size_t len) {
  if (buf_.size() + len > kCapacity) flush_buf();
  if (len >= kCapacity) {
    inner_->write_all(data, len);
    return;
  }
  buf_.insert(buf_.end(), data, data + len);
}

void BufWriter::flush() {
  flush_buf();
  inner_->flush();
}

void BufWriter::terminate_ref() {
  flush_buf();
  inner_->flush();
  inner_->terminate_ref();
}

std::unique_ptr<TerminatingWrite> BufWriter::into_inner() {
  QUORVA_CHECK(buf_.empty(), "buffer should be empty");
  return std::move(inner_);
}

}  // namespace quorva::lumivar
