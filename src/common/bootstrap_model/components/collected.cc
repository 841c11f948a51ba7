#include "common/bootstrap_model/components/collected.h"

#include <algorithm>

#include "base/json/json.h"
#include "base/json/record.h"

namespace quorva::common::components {

namespace serde = value::serde;

std::string describe(const Collected& c, Carrier carrier) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Collected::Unit>) {
          return carrier == Carrier::kJson ? "null" : "unit value";
        } else if constexpr (std::is_same_v<T, bool>) {
          return serde::unexpected_bool(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return serde::unexpected_signed(v);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          return serde::unexpected_unsigned(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return serde::unexpected_float(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return serde::unexpected_str(v);
        } else if constexpr (std::is_same_v<T, Collected::Bytes>) {
          return "byte array";
        } else if constexpr (std::is_same_v<T, Collected::Seq>) {
          return "sequence";
        } else {
          return "map";
        }
      },
      c.variant());
}

namespace {

// Length of the UTF-8 sequence starting at `p` (at most `n` bytes available), 0 when invalid.
size_t utf8_sequence(const uint8_t* p, size_t n) {
  uint8_t b = p[0];
  if (b < 0x80) return 1;
  size_t len;
  uint32_t min;
  if ((b & 0xE0) == 0xC0) {
    len = 2, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (n < len) return 0;
  uint32_t cp = b & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// The longest prefix of an invalid sequence that could still have been valid, at least 1 byte:
// the unit that one U+FFFD replaces.
size_t invalid_prefix(const uint8_t* p, size_t n) {
  uint8_t b = p[0];
  size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
  if (len == 1 || b == 0xC0 || b == 0xC1 || b > 0xF4) return 1;
  size_t i = 1;
  for (; i < len && i < n; ++i) {
    uint8_t c = p[i];
    uint8_t lo = 0x80, hi = 0xBF;
    if (i == 1) {
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (c < lo || c > hi) break;
  }
  return i;
}

}  // namespace

bool is_valid_utf8(std::span<const uint8_t> bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t len = utf8_sequence(bytes.data() + i, bytes.size() - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const uint8_t* p = bytes.data() + i;
    size_t n = bytes.size() - i;
    size_t len = utf8_sequence(p, n);
    if (len > 0) {
      out.append(reinterpret_cast<const char*>(p), len);
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_prefix(p, n);
    }
  }
  return out;
}

namespace {

class CollectVisitor final : public serde::Visitor {
 public:
  std::string expecting() const override { return "any value"; }
  void visit_unit() override { out = Collected(); }
  void visit_none() override { out = Collected(); }
  void visit_some(serde::Deserializer& d) override { d.deserialize_any(*this); }
  void visit_bool(bool v) override { out = Collected(v); }
  void visit_i64(int64_t v) override { out = Collected(v); }
  void visit_u64(uint64_t v) override { out = Collected(v); }
  void visit_f64(double v) override { out = Collected(v); }
  void visit_str(std::string_view v) override { out = Collected(std::string(v)); }
  void visit_string(std::string&& v) override { out = Collected(std::move(v)); }
  void visit_bytes(std::span<const uint8_t> v) override {
    out = Collected(Collected::Bytes{std::vector<uint8_t>(v.begin(), v.end())});
  }
  void visit_newtype(serde::Deserializer& d) override { d.deserialize_any(*this); }
  void visit_seq(serde::SeqAccess& seq) override {
    Collected::Seq items;
    items.reserve(std::min(seq.size_hint().value_or(0), kMaxReservedSeqValues));
    while (serde::Deserializer* e = seq.next_element()) items.push_back(collect(*e));
    out = Collected(std::move(items));
  }
  void visit_map(serde::MapAccess& map) override {
    Collected::Map entries;
    entries.reserve(std::min(map.size_hint().value_or(0), kMaxReservedMapEntries));
    while (serde::Deserializer* k = map.next_key()) {
      Collected key = collect(*k);
      entries.emplace_back(std::move(key), collect(map.next_value()));
    }
    out = Collected(std::move(entries));
  }
  Collected out;
};

}  // namespace

Collected collect(serde::Deserializer& d) {
  CollectVisitor v;
  d.deserialize_any(v);
  return std::move(v.out);
}

}  // namespace quorva::common::components
