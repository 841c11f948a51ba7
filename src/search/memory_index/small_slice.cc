#include "search/memory_index/small_slice.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

namespace quorva::search {

struct SmallSlice::SharedHeader {
  std::atomic<uint64_t> strong;
  std::atomic<uint64_t> weak;
};
static_assert(sizeof(std::atomic<uint64_t>) * 2 == 16, "the shared header is 16 bytes");
// The top byte of an inline value's length byte is the top byte of a shared value's length.
static_assert(std::endian::native == std::endian::little);

namespace {
const uint8_t* shared_bytes(const std::array<uint8_t, 16>& raw) {
  const uint8_t* p;
  std::memcpy(&p, raw.data(), sizeof(p));
  return p;
}
uint64_t shared_len(const std::array<uint8_t, 16>& raw) {
  uint64_t len;
  std::memcpy(&len, raw.data() + 8, sizeof(len));
  return len;
}
}  // namespace

SmallSlice::SmallSlice(std::string_view bytes) {
  raw_.fill(0);
  if (bytes.size() <= kInlineCapacity) {
    if (!bytes.empty()) std::memcpy(raw_.data(), bytes.data(), bytes.size());
    raw_[15] = static_cast<uint8_t>(0x80 | bytes.size());
    return;
  }
  void* block = ::operator new(sizeof(SharedHeader) + bytes.size());
  auto* h = new (block) SharedHeader{{1}, {1}};
  uint8_t* data = reinterpret_cast<uint8_t*>(h) + sizeof(SharedHeader);
  std::memcpy(data, bytes.data(), bytes.size());
  const uint64_t len = bytes.size();
  std::memcpy(raw_.data(), &data, sizeof(data));
  std::memcpy(raw_.data() + 8, &len, sizeof(len));
}

SmallSlice::SharedHeader* SmallSlice::header() const {
  return reinterpret_cast<SharedHeader*>(const_cast<uint8_t*>(shared_bytes(raw_)) -
                                         sizeof(SharedHeader));
}

SmallSlice::SmallSlice(const SmallSlice& other) noexcept : raw_(other.raw_) {
  if (!is_inline()) header()->strong.fetch_add(1, std::memory_order_relaxed);
}

SmallSlice::SmallSlice(SmallSlice&& other) noexcept : raw_(other.raw_) {
  other.raw_.fill(0);
  other.raw_[15] = 0x80;
}

SmallSlice& SmallSlice::operator=(const SmallSlice& other) noexcept {
  SmallSlice copy(other);
  std::swap(raw_, copy.raw_);
  return *this;
}

SmallSlice& SmallSlice::operator=(SmallSlice&& other) noexcept {
  std::swap(raw_, other.raw_);
  return *this;
}

SmallSlice::~SmallSlice() { release(); }

void SmallSlice::release() noexcept {
  if (is_inline()) return;
  SharedHeader* h = header();
  if (h->strong.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    h->~SharedHeader();
    ::operator delete(h);
  }
}

size_t SmallSlice::size() const {
  return is_inline() ? (raw_[15] & 0x7F) : static_cast<size_t>(shared_len(raw_));
}

std::string_view SmallSlice::view() const {
  if (is_inline()) return {reinterpret_cast<const char*>(raw_.data()), size()};
  return {reinterpret_cast<const char*>(shared_bytes(raw_)), size()};
}

}  // namespace quorva::search
