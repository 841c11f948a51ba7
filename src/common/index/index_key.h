#pragma once
// Index keys and the rows that store them.
//
// Every entry of a database index is keyed by the values of the index's fields (in the index's
// field order, absent where the document has no value at the path) followed by the document id as
// a string value. `IndexKeyBytes` is that key encoded: each entry's sort key (value/sorting.h), or
// the single byte 01 for an absent entry, end to end, with no length or separator. Sort keys are
// self-delimiting and start with a byte above 01, so the plain unsigned bytewise order of the
// bytes is the index order, and two documents never share a key (their last piece differs).
//
// The bytes are the same whether the document is an owned object or a packed value read in place
// (`index_key_bytes` over either form); index rows, cursors and key intervals all use them.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types/index_name.h"
#include "common/types/indexed_fields.h"
#include "packed_value/packed_value.h"
#include "sync_types/timestamp.h"
#include "value/document_id.h"
#include "value/field_name.h"
#include "value/id_v6.h"
#include "value/sorting.h"
#include "value/value.h"

namespace quorva::common::index {

// An encoded index key, ordered bytewise (unsigned, lexicographic, a proper prefix first).
class IndexKeyBytes {
 public:
  IndexKeyBytes() = default;  // the empty key, the smallest of all
  explicit IndexKeyBytes(std::vector<uint8_t> bytes) noexcept : bytes_(std::move(bytes)) {}

  std::span<const uint8_t> as_span() const noexcept { return bytes_; }
  const std::vector<uint8_t>& bytes() const noexcept { return bytes_; }
  std::vector<uint8_t> into_bytes() && noexcept { return std::move(bytes_); }
  size_t len() const noexcept { return bytes_.size(); }
  bool is_empty() const noexcept { return bytes_.empty(); }

  // IndexKeyBytes(<lower-case hex>)
  std::string debug_string() const;
  friend std::ostream& operator<<(std::ostream& os, const IndexKeyBytes& k) {
    return os << k.debug_string();
  }

  friend bool operator==(const IndexKeyBytes&, const IndexKeyBytes&) = default;
  // std::vector<uint8_t> compares its elements as unsigned bytes, shorter prefix first.
  friend std::strong_ordering operator<=>(const IndexKeyBytes& a, const IndexKeyBytes& b) noexcept {
    return a.bytes_ <=> b.bytes_;
  }

 private:
  std::vector<uint8_t> bytes_;
};

// The key of one document in one index: the indexed values, then the id's string value.
class IndexKey {
 public:
  // Takes over `values` (one entry per indexed field, in the index's order, absent where the
  // document has no value) and appends the id's string value.
  IndexKey(std::vector<std::optional<value::QuorvaValue>> values, value::DeveloperDocumentId id);

  // Every entry, the id's string value last (so never empty).
  const std::vector<std::optional<value::QuorvaValue>>& values() const noexcept { return values_; }
  // The indexed values alone, without the trailing id.
  std::span<const std::optional<value::QuorvaValue>> indexed_values() const noexcept {
    return std::span<const std::optional<value::QuorvaValue>>(values_).first(values_.size() - 1);
  }
  const value::DeveloperDocumentId& id() const noexcept { return id_; }

  // Each entry's sort key, or 01 for an absent one.
  IndexKeyBytes to_bytes() const;
  // Appends the same bytes to a reusable buffer.
  void write_bytes(value::SortKeyBuffer& out) const;

  // 33 plus the size of every present entry (the id's string value included). The committer and
  // the index backfill account written keys by it. Overflow is a broken invariant (it ends the
  // process); value limits keep sizes far below it.
  uint64_t size() const;

  // IndexKey { values: [...], id: <text> }
  std::string debug_string() const;
  friend std::ostream& operator<<(std::ostream& os, const IndexKey& k) {
    return os << k.debug_string();
  }

  // Entry by entry: absent < present, present values by the value order; a list that runs out
  // first is less. For keys of one index this is the bytewise order of `to_bytes`.
  friend std::strong_ordering operator<=>(const IndexKey& a, const IndexKey& b) noexcept;
  friend bool operator==(const IndexKey& a, const IndexKey& b) noexcept {
    return a.values_ == b.values_;
  }

 private:
  std::vector<std::optional<value::QuorvaValue>> values_;
  value::DeveloperDocumentId id_;
};

// Appends the sort key of the id's string value (the last piece of every key) without building
// the value.
void write_id_sort_key(const value::DeveloperDocumentId& id, value::SortKeyBuffer& out);

// The encoded key of a document in an index on `fields`, computed straight from the document's
// form: an owned object, or a packed object read in place (no value is rebuilt). Both give the
// bytes of `IndexKey(<values at fields>, id).to_bytes()`. A packed buffer that cannot be read is a
// broken invariant and ends the process, as every lookup of a packed document does.
IndexKeyBytes index_key_bytes(const value::QuorvaObject& document,
                              std::span<const value::FieldPath> fields,
                              const value::DeveloperDocumentId& id);
IndexKeyBytes index_key_bytes(const packed_value::PackedView& document,
                              std::span<const value::FieldPath> fields,
                              const value::DeveloperDocumentId& id);
inline IndexKeyBytes index_key_bytes(const packed_value::PackedValue& document,
                                     std::span<const value::FieldPath> fields,
                                     const value::DeveloperDocumentId& id) {
  return index_key_bytes(document.view(), fields, id);
}
// The same, appending to a reusable buffer.
void write_index_key_bytes(const value::QuorvaObject& document,
                           std::span<const value::FieldPath> fields,
                           const value::DeveloperDocumentId& id, value::SortKeyBuffer& out);
void write_index_key_bytes(const packed_value::PackedView& document,
                           std::span<const value::FieldPath> fields,
                           const value::DeveloperDocumentId& id, value::SortKeyBuffer& out);
// The owned key: the values at `fields` of the document (copies share their storage).
IndexKey index_key(const value::QuorvaObject& document, std::span<const value::FieldPath> fields,
                   const value::DeveloperDocumentId& id);

// An encoded key as the two key columns of a stored index row: a prefix of at most 2500 bytes and,
// only for longer keys, the rest as a suffix (at least one byte).
struct SplitKey {
  static constexpr size_t kMaxPrefixLen = 2500;

  std::vector<uint8_t> prefix;
  std::optional<std::vector<uint8_t>> suffix;

  // Takes over the key's bytes.
  static SplitKey split(std::vector<uint8_t> key);
  static SplitKey split(IndexKeyBytes key) { return split(std::move(key).into_bytes()); }

  // The whole key again: prefix then suffix.
  std::vector<uint8_t> join() const;

  friend bool operator==(const SplitKey&, const SplitKey&) = default;
};

// One stored index row as index-row retention reports it for deletion. The Postgres and MySQL
// drivers delete by `index_id`, `key_prefix`, `key_sha256` and `ts`.
struct IndexEntry {
  types::IndexId index_id;
  std::vector<uint8_t> key_prefix;
  // SHA-256 of the whole encoded key (32 bytes).
  std::vector<uint8_t> key_sha256;
  std::optional<std::vector<uint8_t>> key_suffix;
  sync_types::Timestamp ts = sync_types::Timestamp::min();
  // Whether the row records the document's removal from the index.
  bool deleted = false;

  // The row of `key` (split and hashed as the drivers store it).
  static IndexEntry from_key(types::IndexId index_id, const IndexKeyBytes& key,
                             sync_types::Timestamp ts, bool deleted);

  // The MySQL driver cuts deletion batches by it: the prefix, digest and suffix lengths (4 for a
  // missing suffix) + 16 (index id) + 8 (timestamp) + 5. Overflow is a broken invariant.
  uint64_t approx_size() const;

  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

}  // namespace quorva::common::index

template <>
struct std::hash<quorva::common::index::IndexKeyBytes> {
  size_t operator()(const quorva::common::index::IndexKeyBytes& k) const noexcept {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(k.bytes().data()), k.bytes().size()));
  }
};
