#pragma once
// Immutable bytes in shared, reference-counted storage, and text kept in such bytes.
//
// `ByteBuffer`: copies and slices share the storage (one atomic increment, no copy); the storage
// goes when its last holder does, so buffers may be shared across threads freely. A buffer made
// from a byte vector or a string takes over that allocation, spare capacity included.
//
// `StringBuffer`: UTF-8 text held in a `ByteBuffer`, for large record fields that are read far
// more often than they change. Read from a text (`from_text`) while a packed record is being
// parsed on this thread, a text lying inside the packed buffer becomes a slice of it instead of
// a copy (the parent-buffer rule below), so such fields cost no copy and keep the packed bytes
// alive after the packed value itself is dropped.
//
// The parent buffer: a per-thread slot naming the buffer of the packed value that the thread is
// parsing at that moment. It is a plain reference, valid only while the parse that set it runs;
// only `ParentBufferScope` (used by `PackedValue::parse`) sets it, and puts the previous content
// back when it ends, so nested parses each see their own buffer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "value/serde.h"

namespace quorva::packed_value {

class ByteBuffer {
 public:
  ByteBuffer() noexcept = default;  // no bytes, no storage
  // Takes over the vector's allocation without copying.
  explicit ByteBuffer(std::vector<uint8_t> bytes);
  // Takes over the string's allocation without copying.
  explicit ByteBuffer(std::string text);
  static ByteBuffer copy_from(std::span<const uint8_t> bytes);

  // A second handle on the same bytes.
  ByteBuffer shallow_copy() const noexcept { return *this; }
  // The bytes [start, end) of this buffer, sharing its storage. Panics when out of range.
  ByteBuffer slice(size_t start, size_t end) const;

  const uint8_t* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const uint8_t> as_span() const noexcept { return {data_, size_}; }
  // Bytes allocated by the storage (at least the bytes it holds).
  size_t storage_capacity() const noexcept;
  // Whether both handles keep the same storage alive.
  bool shares_storage_with(const ByteBuffer& other) const noexcept {
    return storage_ != nullptr && storage_ == other.storage_;
  }

  // This buffer's bytes in storage of exactly their length. A sole holder of the whole storage
  // shrinks it; otherwise the bytes are copied and the other holders keep the old storage.
  ByteBuffer shrink() &&;

  friend bool operator==(const ByteBuffer& a, const ByteBuffer& b) noexcept;

 private:
  struct Storage;
  ByteBuffer(std::shared_ptr<Storage> storage, const uint8_t* data, size_t size) noexcept
      : storage_(std::move(storage)), data_(data), size_(size) {}

  std::shared_ptr<Storage> storage_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

class StringBuffer {
 public:
  StringBuffer() noexcept = default;  // the empty text
  // Keeps the string's bytes without copying.
  explicit StringBuffer(std::string text) : bytes_(std::move(text)) {}
  // The parent-buffer rule: with no parse running on this thread, or for a text lying outside
  // the parent buffer (JSON, an owned value), a copy; for a text inside it, a slice sharing it.
  static StringBuffer from_text(std::string_view text);

  std::string_view as_str() const noexcept {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  std::string to_string() const { return std::string(as_str()); }
  const ByteBuffer& bytes() const noexcept { return bytes_; }

  // Written as a plain string item (a String value, a JSON string).
  void serialize(value::serde::Serializer& s) const { s.serialize_str(as_str()); }

  friend bool operator==(const StringBuffer& a, const StringBuffer& b) noexcept {
    return a.as_str() == b.as_str();
  }
  friend std::ostream& operator<<(std::ostream& os, const StringBuffer& s) {
    return os << s.as_str();
  }

 private:
  explicit StringBuffer(ByteBuffer bytes) noexcept : bytes_(std::move(bytes)) {}
  ByteBuffer bytes_;
};

// Reads a string item (a lent-text request) as a `StringBuffer`, under the parent-buffer rule.
// Any other kind is refused by the deserializer ("Invalid type: received Int64, expected String"
// from a document value).
StringBuffer deserialize_string_buffer(value::serde::Deserializer& d);

// The buffer in this thread's parent-buffer slot, or null.
const ByteBuffer* parent_buffer() noexcept;

// Sets this thread's parent buffer for its lifetime and restores the previous one at its end,
// on success and failure alike. `buffer` must outlive the scope.
class ParentBufferScope {
 public:
  explicit ParentBufferScope(const ByteBuffer& buffer) noexcept;
  ~ParentBufferScope();
  ParentBufferScope(const ParentBufferScope&) = delete;
  ParentBufferScope& operator=(const ParentBufferScope&) = delete;

 private:
  const ByteBuffer* previous_;
};

}  // namespace quorva::packed_value
