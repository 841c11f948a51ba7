#include "packed_value/byte_buffer.h"

#include <algorithm>
#include <utility>

#include "base/error/panic.h"

namespace quorva::packed_value {

// One of the two owned forms the bytes arrived in; the other stays empty.
struct ByteBuffer::Storage {
  std::vector<uint8_t> vec;
  std::string str;
};

ByteBuffer::ByteBuffer(std::vector<uint8_t> bytes) {
  auto storage = std::make_shared<Storage>();
  storage->vec = std::move(bytes);
  data_ = storage->vec.data();
  size_ = storage->vec.size();
  storage_ = std::move(storage);
}

ByteBuffer::ByteBuffer(std::string text) {
  auto storage = std::make_shared<Storage>();
  storage->str = std::move(text);
  data_ = reinterpret_cast<const uint8_t*>(storage->str.data());
  size_ = storage->str.size();
  storage_ = std::move(storage);
}

ByteBuffer ByteBuffer::copy_from(std::span<const uint8_t> bytes) {
  return ByteBuffer(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

ByteBuffer ByteBuffer::slice(size_t start, size_t end) const {
  QUORVA_CHECK(start <= end && end <= size_, "ByteBuffer slice out of range");
  return ByteBuffer(storage_, data_ + start, end - start);
}

size_t ByteBuffer::storage_capacity() const noexcept {
  if (!storage_) return 0;
  return storage_->str.empty() ? storage_->vec.capacity() : storage_->str.capacity();
}

ByteBuffer ByteBuffer::shrink() && {
  if (storage_ && storage_.use_count() == 1 && storage_->str.empty() &&
      data_ == storage_->vec.data()) {
    // Nobody else can see the storage, so it may change in place. std::vector cannot give back
    // capacity without moving its bytes, so shrink_to_fit reallocates once and frees the old
    // allocation.
    std::vector<uint8_t>& vec = storage_->vec;
    vec.resize(size_);
    vec.shrink_to_fit();
    data_ = vec.data();
    return std::move(*this);
  }
  return copy_from(as_span());
}

bool operator==(const ByteBuffer& a, const ByteBuffer& b) noexcept {
  return std::equal(a.data_, a.data_ + a.size_, b.data_, b.data_ + b.size_);
}

namespace {
thread_local const ByteBuffer* current_parent = nullptr;
}  // namespace

const ByteBuffer* parent_buffer() noexcept { return current_parent; }

ParentBufferScope::ParentBufferScope(const ByteBuffer& buffer) noexcept
    : previous_(std::exchange(current_parent, &buffer)) {}

ParentBufferScope::~ParentBufferScope() { current_parent = previous_; }

StringBuffer StringBuffer::from_text(std::string_view text) {
  const ByteBuffer* parent = current_parent;
  if (parent != nullptr) {
    // Unsigned arithmetic on addresses: a text that starts before the buffer gets a start far
    // beyond its length and is copied like any other outside text.
    auto start = reinterpret_cast<uintptr_t>(text.data()) -
                 reinterpret_cast<uintptr_t>(parent->data());
    auto end = start + text.size();
    if (start <= parent->size() && end <= parent->size() && start <= end) {
      return StringBuffer(parent->slice(start, end));
    }
  }
  return StringBuffer(std::string(text));
}

namespace {

class StringBufferVisitor final : public value::serde::Visitor {
 public:
  std::string expecting() const override { return "a string"; }
  void visit_str(std::string_view v) override { out = StringBuffer::from_text(v); }
  StringBuffer out;
};

}  // namespace

StringBuffer deserialize_string_buffer(value::serde::Deserializer& d) {
  StringBufferVisitor v;
  // Lent text, so that text inside the parent buffer can be sliced instead of copied.
  d.deserialize_str(v);
  return std::move(v.out);
}

}  // namespace quorva::packed_value
