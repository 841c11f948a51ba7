#pragma once
// Packed values: an object value written once into one FlexBuffers buffer and afterwards read in
// place, field by field, without rebuilding the value. Packed bytes are an in-memory form only:
// they are never stored or sent to peers.
//
// The bytes (a FlexBuffers builder with key sharing on, string and key-vector sharing off):
// - each distinct field name is written once per buffer and shared by every map that has it;
//   equal strings are written separately;
// - Null -> Null; Int64 -> Int in the narrowest of 1, 2, 4, 8 bytes; Float64 -> Float in 4 bytes
//   when converting to single precision and back gives the same double (-0.0, infinities, 1.5),
//   else 8 bytes (0.1, every NaN, so payloads survive); Boolean -> Bool; String -> String;
//   Bytes -> Blob; Object -> Map, entries in ascending unsigned byte order of the names;
// - an Array whose elements are all Int64 is a VectorInt (VectorInt2/3/4 for exactly 2, 3 or 4
//   elements), all Float64 a VectorFloat (VectorFloat2/3/4), all Boolean a VectorBool (any
//   count); anything else, the empty array included, is an untyped Vector;
// - the root is the packed object's map.
//
// `PackedValue` owns its bytes (a `ByteBuffer`; copies share them); `PackedView` borrows bytes
// owned elsewhere. Every read of a `PackedValue` goes through a view of the same bytes.
//
// Buffers are trusted on the lookup path (they are only ever made by `pack_object`); the reader
// still bounds-checks every read. Debug builds verify each packed buffer with the FlexBuffers
// verifier once, when it is made; `verify` does the same for bytes of unknown origin.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "packed_value/byte_buffer.h"
#include "packed_value/opened_serde.h"
#include "packed_value/opened_value.h"
#include "value/field_name.h"
#include "value/value.h"

namespace quorva::packed_value {

// A packed buffer borrowed from its owner, who keeps it alive.
class PackedView {
 public:
  explicit PackedView(std::span<const uint8_t> bytes) noexcept : bytes_(bytes) {}

  std::span<const uint8_t> bytes() const noexcept { return bytes_; }

  // The opened root; throws the reader's error for a malformed buffer.
  OpenedValue open() const { return open_root(bytes_); }

  // The value at `path` (each name looked up in the object reached so far), or nothing: for an
  // empty path, a missing field, or a path that runs into a non-object. A buffer that cannot be
  // opened on the way is a broken invariant and ends the process ("failed to open packed value",
  // "failed to open packed object").
  std::optional<OpenedValue> open_path(std::span<const std::string_view> path) const;
  std::optional<OpenedValue> open_path(const value::FieldPath& path) const;

  // The whole value converted (throws the first check that fails).
  value::QuorvaValue to_value() const { return packed_value::to_value(bytes_); }

 private:
  std::span<const uint8_t> bytes_;
};

class PackedValue {
 public:
  // Packs a validated object. Never fails.
  static PackedValue pack_object(const value::QuorvaObject& object);
  // Packs the object and keeps a handle on it beside the bytes, so that `to_value` hands that
  // tree back instead of rebuilding an equal one. Meant for values that are packed and soon
  // unpacked again (a page being read); anything kept for long takes `without_value` first.
  static PackedValue pack_object_keeping(const value::QuorvaObject& object);

  // Bytes of unknown origin, accepted only when the FlexBuffers verifier passes and the root is
  // a map (the fuzz target and tests use this; nothing on the lookup path does).
  static std::optional<PackedValue> verify(ByteBuffer bytes);

  // The same bytes in storage of exactly their length (see ByteBuffer::shrink); a kept object is
  // dropped.
  PackedValue shrink() && { return PackedValue(std::move(bytes_).shrink()); }
  // Whether the object the bytes were packed from is kept beside them.
  bool keeps_value() const noexcept { return kept_.has_value(); }
  // A second handle on the same bytes, without the kept object.
  PackedValue without_value() const noexcept { return PackedValue(bytes_); }

  const ByteBuffer& buffer() const noexcept { return bytes_; }
  std::span<const uint8_t> bytes() const noexcept { return bytes_.as_span(); }
  PackedView view() const noexcept { return PackedView(bytes_.as_span()); }

  OpenedValue open() const { return view().open(); }
  std::optional<OpenedValue> open_path(std::span<const std::string_view> path) const {
    return view().open_path(path);
  }
  std::optional<OpenedValue> open_path(const value::FieldPath& path) const {
    return view().open_path(path);
  }
  // `open_path`, converted into an owned value; a conversion failure ends the process ("failed to
  // unpack opened value").
  std::optional<value::QuorvaValue> get_path(std::span<const std::string_view> path) const;
  std::optional<value::QuorvaValue> get_path(const value::FieldPath& path) const;

  // The whole value converted (throws the first check that fails); the kept object when there
  // is one (equal to the conversion: packing loses nothing).
  value::QuorvaValue to_value() const {
    if (kept_) return value::QuorvaValue(*kept_);
    return view().to_value();
  }

  // Reads a record straight from the packed bytes: `read` gets a deserializer over the opened
  // root (an `OpenedRootDeserializer`, which also lends the root) and returns the record. This
  // thread's parent buffer is this value's buffer while `read` runs, so `StringBuffer` fields
  // share the packed bytes; the previous parent is restored on every exit. Errors of opening and
  // of `read` propagate.
  template <typename F>
  auto parse(F&& read) const -> std::invoke_result_t<F, value::serde::Deserializer&> {
    ParentBufferScope scope(bytes_);
    OpenedValue root = open();
    OpenedRootDeserializer d(root);
    return std::forward<F>(read)(static_cast<value::serde::Deserializer&>(d));
  }

  friend bool operator==(const PackedValue& a, const PackedValue& b) noexcept {
    return a.bytes_ == b.bytes_;
  }

 private:
  explicit PackedValue(ByteBuffer bytes) noexcept : bytes_(std::move(bytes)) {}
  ByteBuffer bytes_;
  std::optional<value::QuorvaObject> kept_;
};

}  // namespace quorva::packed_value
