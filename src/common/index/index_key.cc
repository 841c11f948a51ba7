#include "common/index/index_key.h"

#include <algorithm>
#include <array>

#include "base/error/panic.h"
#include "common/interval/interval.h"
#include "value/sha256.h"

namespace quorva::common::index {

namespace {

uint64_t checked_add(uint64_t a, uint64_t b, const char* what) {
  uint64_t sum;
  QUORVA_CHECK(!__builtin_add_overflow(a, b, &sum), what);
  return sum;
}

}  // namespace

// "IndexKeyBytes([1, 2, 255])": the bytes in decimal, as every debug form of keys shows them.
std::string IndexKeyBytes::debug_string() const {
  return "IndexKeyBytes(" + interval::key_debug(bytes_) + ")";
}

IndexKey::IndexKey(std::vector<std::optional<value::QuorvaValue>> values,
                   value::DeveloperDocumentId id)
    : values_(std::move(values)), id_(id) {
  // An id's text is a few dozen bytes, far inside the string limit; `to_value` cannot fail here.
  values_.emplace_back(id_.to_value());
}

IndexKeyBytes IndexKey::to_bytes() const {
  value::SortKeyBuffer out;
  write_bytes(out);
  return IndexKeyBytes(std::move(out));
}

void IndexKey::write_bytes(value::SortKeyBuffer& out) const {
  value::write_values_sort_key(values_, out);
}

uint64_t IndexKey::size() const {
  uint64_t total = 33;
  for (const auto& v : values_) {
    if (v) total = checked_add(total, v->size(), "index key size overflow");
  }
  return total;
}

std::string IndexKey::debug_string() const {
  std::string out = "IndexKey { values: [";
  bool first = true;
  for (const auto& v : values_) {
    if (!first) out += ", ";
    first = false;
    if (v) {
      out += "Some(";
      v->append_debug(out);
      out += ")";
    } else {
      out += "None";
    }
  }
  out += "], id: ";
  out += id_.encode();
  out += " }";
  return out;
}

std::strong_ordering operator<=>(const IndexKey& a, const IndexKey& b) noexcept {
  // std::optional orders an absent value before every present one.
  return std::lexicographical_compare_three_way(
      a.values_.begin(), a.values_.end(), b.values_.begin(), b.values_.end(),
      [](const std::optional<value::QuorvaValue>& x,
         const std::optional<value::QuorvaValue>& y) -> std::strong_ordering {
        if (!x || !y) return x.has_value() <=> y.has_value();
        return value::cmp(*x, *y);
      });
}

void write_id_sort_key(const value::DeveloperDocumentId& id, value::SortKeyBuffer& out) {
  std::array<char, value::DeveloperDocumentId::kEncodeBufferLen> buf;
  out.push_back(value::sort_tag::kString);
  value::write_escaped_bytes(id.encode_into(buf), out);
}

void write_index_key_bytes(const value::QuorvaObject& document,
                           std::span<const value::FieldPath> fields,
                           const value::DeveloperDocumentId& id, value::SortKeyBuffer& out) {
  for (const value::FieldPath& path : fields) {
    if (const value::QuorvaValue* v = document.get_path(path)) {
      value::write_sort_key(*v, out);
    } else {
      out.push_back(value::sort_tag::kAbsent);
    }
  }
  write_id_sort_key(id, out);
}

void write_index_key_bytes(const packed_value::PackedView& document,
                           std::span<const value::FieldPath> fields,
                           const value::DeveloperDocumentId& id, value::SortKeyBuffer& out) {
  for (const value::FieldPath& path : fields) {
    if (std::optional<packed_value::OpenedValue> v = document.open_path(path)) {
      // Packed buffers are made only by `pack_object`; one that cannot be read while its key is
      // written is damaged memory, not bad input, and the key must not be half written.
      try {
        value::write_sort_key(*v, out);
      } catch (...) {
        QUORVA_PANIC("failed to read packed value while writing an index key");
      }
    } else {
      out.push_back(value::sort_tag::kAbsent);
    }
  }
  write_id_sort_key(id, out);
}

IndexKeyBytes index_key_bytes(const value::QuorvaObject& document,
                              std::span<const value::FieldPath> fields,
                              const value::DeveloperDocumentId& id) {
  value::SortKeyBuffer out;
  write_index_key_bytes(document, fields, id, out);
  return IndexKeyBytes(std::move(out));
}

IndexKeyBytes index_key_bytes(const packed_value::PackedView& document,
                              std::span<const value::FieldPath> fields,
                              const value::DeveloperDocumentId& id) {
  value::SortKeyBuffer out;
  write_index_key_bytes(document, fields, id, out);
  return IndexKeyBytes(std::move(out));
}

IndexKey index_key(const value::QuorvaObject& document, std::span<const value::FieldPath> fields,
                   const value::DeveloperDocumentId& id) {
  std::vector<std::optional<value::QuorvaValue>> values;
  values.reserve(fields.size() + 1);
  for (const value::FieldPath& path : fields) {
    const value::QuorvaValue* v = document.get_path(path);
    values.push_back(v ? std::optional<value::QuorvaValue>(*v) : std::nullopt);
  }
  return IndexKey(std::move(values), id);
}

SplitKey SplitKey::split(std::vector<uint8_t> key) {
  SplitKey out;
  if (key.size() <= kMaxPrefixLen) {
    out.prefix = std::move(key);
    return out;
  }
  out.prefix.assign(key.begin(), key.begin() + kMaxPrefixLen);
  out.suffix.emplace(key.begin() + kMaxPrefixLen, key.end());
  return out;
}

std::vector<uint8_t> SplitKey::join() const {
  std::vector<uint8_t> out;
  out.reserve(prefix.size() + (suffix ? suffix->size() : 0));
  out.insert(out.end(), prefix.begin(), prefix.end());
  if (suffix) out.insert(out.end(), suffix->begin(), suffix->end());
  return out;
}

IndexEntry IndexEntry::from_key(types::IndexId index_id, const IndexKeyBytes& key,
                                sync_types::Timestamp ts, bool deleted) {
  SplitKey split = SplitKey::split(key.bytes());
  value::Sha256Digest digest = value::Sha256::hash(key.as_span());
  return IndexEntry{index_id, std::move(split.prefix), digest.to_vec(), std::move(split.suffix), ts,
                    deleted};
}

uint64_t IndexEntry::approx_size() const {
  const char* what = "index entry size overflow";
  uint64_t total = checked_add(key_prefix.size(), key_sha256.size(), what);
  total = checked_add(total, key_suffix ? key_suffix->size() : 4, what);
  return checked_add(total, 16 + 8 + 5, what);
}

}  // namespace quorva::common::index
