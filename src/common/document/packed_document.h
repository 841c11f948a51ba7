#pragma once
// A resolved document with its object in packed form, read field by field without unpacking.
// The in-memory indexes, the index cache and the write log keep documents this way.
//
// The creation time is not kept beside the packed bytes; it is read from the packed
// `_creationTime` field when asked for. Copies share the packed buffer.
#include <cstdint>
#include <span>
#include <vector>

#include "common/document/creation_time.h"
#include "common/document/resolved_document.h"
#include "common/index/index_key.h"
#include "packed_value/packed_value.h"
#include "value/document_id.h"
#include "value/field_name.h"
#include "value/sorting.h"

namespace quorva::common::document {

// What the index registry needs of a document it indexes: the encoded index key of the document
// for an index on the given fields.
template <typename D>
concept IndexedDocument = requires(const D& d, std::span<const value::FieldPath> fields) {
  { d.index_key_bytes(fields) } -> std::same_as<index::IndexKeyBytes>;
};

class PackedDocument {
 public:
  // Packs the object and keeps its size and the id.
  static PackedDocument pack(const ResolvedDocument& document);

  // A packed document over bytes packed elsewhere (an object packed with `pack_object`), whose
  // id is known and whose object had `size`. Trusted: nothing is checked until it is read.
  static PackedDocument from_parts(packed_value::PackedValue value, uint32_t size,
                                   value::ResolvedDocumentId id) noexcept {
    return PackedDocument(std::move(value), size, id);
  }

  // The resolved document back. A packed document made by `pack` always unpacks; a failure is a
  // broken invariant and ends the process ("Couldn't unpack packed value", "Packed value wasn't a
  // valid document").
  ResolvedDocument unpack() const;
  // The same document with the buffer's spare capacity released.
  PackedDocument shrink() &&;

  const value::ResolvedDocumentId& id() const noexcept { return id_; }
  const value::DeveloperDocumentId& developer_id() const noexcept { return id_.developer_id; }
  // The object's size as it was when packed.
  uint32_t size() const noexcept { return size_; }
  const packed_value::PackedValue& value() const noexcept { return value_; }
  // The number of packed bytes.
  size_t packed_len() const noexcept { return value_.bytes().size(); }
  // The creation time read from the packed `_creationTime` field (a packed document made by
  // `pack` always has a valid one; anything else ends the process).
  CreationTime creation_time() const;

  // Writes the index key bytes for an index on `fields` into `out`, which it empties first: per
  // path the sort key of the value there (read in place) or the byte 01 when the path leads
  // nowhere, then the sort key of the public id text as a String. Equal, byte for byte, to the
  // key of the unpacked document. Bytes that cannot be read here are a broken invariant and end
  // the process.
  void index_key(std::span<const value::FieldPath> fields, value::SortKeyBuffer& out) const;
  value::SortKeyBuffer index_key_owned(std::span<const value::FieldPath> fields) const;
  // `IndexedDocument`.
  index::IndexKeyBytes index_key_bytes(std::span<const value::FieldPath> fields) const {
    return index::IndexKeyBytes(index_key_owned(fields));
  }

  // Same id, size and packed bytes.
  friend bool operator==(const PackedDocument& a, const PackedDocument& b) noexcept {
    return a.id_ == b.id_ && a.size_ == b.size_ && a.value_ == b.value_;
  }

 private:
  PackedDocument(packed_value::PackedValue value, uint32_t size,
                 value::ResolvedDocumentId id) noexcept
      : value_(std::move(value)), size_(size), id_(id) {}

  packed_value::PackedValue value_;
  uint32_t size_;
  value::ResolvedDocumentId id_;
};

static_assert(IndexedDocument<PackedDocument>);

}  // namespace quorva::common::document
