#include "value/value_json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "base/error/error.h"
#include "base/json/record.h"
#include "errors/error_metadata.h"

namespace quorva::value {

namespace qjson = ::quorva::json;

namespace {

// ---------------------------------------------------------------------------------------------
// Standard base64 of the special objects. Written here rather than taken from value/base64.h
// because these payloads have their own error texts, which clients see.

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> make_decode_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<uint8_t, 256> kDecode = make_decode_table();

void append_base64(std::string& out, const uint8_t* p, size_t n) {
  size_t start = out.size();
  out.resize(start + (n + 2) / 3 * 4);
  char* o = out.data() + start;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t w = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    *o++ = kAlphabet[w >> 18];
    *o++ = kAlphabet[(w >> 12) & 0x3F];
    *o++ = kAlphabet[(w >> 6) & 0x3F];
    *o++ = kAlphabet[w & 0x3F];
  }
  if (n - i == 1) {
    uint32_t w = uint32_t{p[i]} << 16;
    *o++ = kAlphabet[w >> 18];
    *o++ = kAlphabet[(w >> 12) & 0x3F];
    *o++ = '=';
    *o++ = '=';
  } else if (n - i == 2) {
    uint32_t w = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8;
    *o++ = kAlphabet[w >> 18];
    *o++ = kAlphabet[(w >> 12) & 0x3F];
    *o++ = kAlphabet[(w >> 6) & 0x3F];
    *o++ = '=';
  }
}

std::string base64(const uint8_t* p, size_t n) {
  std::string out;
  append_base64(out, p, n);
  return out;
}

[[noreturn]] void invalid_byte(uint8_t byte, size_t offset) {
  throw errors::Error("Invalid byte " + std::to_string(byte) + ", offset " + std::to_string(offset) +
                      ".");
}

// Appends the decoded bytes of `text` to `out` (a std::string or a byte vector).
template <typename Out>
void decode_base64(std::string_view text, Out& out) {
  size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  for (size_t i = 0; i < data_len; ++i) {
    if (kDecode[static_cast<uint8_t>(text[i])] == kInvalid) {
      invalid_byte(static_cast<uint8_t>(text[i]), i);
    }
  }
  const size_t rem = data_len % 4;
  if (rem == 1) throw errors::Error("Encoded text cannot have a 6-bit remainder.");
  // Padding is optional, but when present it must be exactly what completes the last quantum.
  const size_t allowed_padding = rem == 0 ? 0 : 4 - rem;
  if (text.size() - data_len > allowed_padding) invalid_byte('=', data_len + allowed_padding);

  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  out.reserve(out.size() + data_len / 4 * 3 + 2);
  size_t i = 0;
  for (; i + 4 <= data_len; i += 4) {
    uint32_t w = uint32_t{kDecode[s[i]]} << 18 | uint32_t{kDecode[s[i + 1]]} << 12 |
                 uint32_t{kDecode[s[i + 2]]} << 6 | kDecode[s[i + 3]];
    out.push_back(static_cast<typename Out::value_type>(w >> 16));
    out.push_back(static_cast<typename Out::value_type>(w >> 8));
    out.push_back(static_cast<typename Out::value_type>(w));
  }
  if (rem == 0) return;
  uint32_t acc = 0;
  for (size_t j = i; j < data_len; ++j) acc = acc << 6 | kDecode[s[j]];
  // Two symbols carry one byte and 4 spare bits, three carry two bytes and 2 spare bits; spare
  // bits must be zero so that every byte string has one text.
  const uint32_t spare_mask = rem == 2 ? 0xF : 0x3;
  if ((acc & spare_mask) != 0) {
    throw errors::Error("Invalid last symbol " + std::to_string(s[data_len - 1]) + ", offset " +
                        std::to_string(data_len - 1) + ".");
  }
  if (rem == 2) {
    out.push_back(static_cast<typename Out::value_type>(acc >> 4));
  } else {
    out.push_back(static_cast<typename Out::value_type>(acc >> 10));
    out.push_back(static_cast<typename Out::value_type>(acc >> 2));
  }
}

// Up to eight decoded bytes, counting any beyond.
struct EightBytes {
  using value_type = uint8_t;
  uint8_t bytes[8] = {};
  size_t n = 0;
  size_t size() const { return n; }
  void reserve(size_t) {}
  void push_back(uint8_t b) {
    if (n < 8) bytes[n] = b;
    ++n;
  }
};

uint64_t decode_eight(std::string_view text, const char* message) {
  EightBytes out;
  decode_base64(text, out);
  if (out.n != 8) throw errors::Error(message);
  uint64_t v = 0;
  for (int k = 7; k >= 0; --k) v = v << 8 | out.bytes[k];
  return v;
}

void le_bytes(uint64_t v, uint8_t out[8]) {
  for (int k = 0; k < 8; ++k) out[k] = static_cast<uint8_t>(v >> (8 * k));
}

// `{"$integer":"<12 characters>"}` and its kin, as raw text for the compact writer.
void write_special_u64(qjson::Writer& w, std::string_view tag, uint64_t bits) {
  uint8_t bytes[8];
  le_bytes(bits, bytes);
  char buf[32];
  size_t n = 0;
  buf[n++] = '{';
  buf[n++] = '"';
  std::memcpy(buf + n, tag.data(), tag.size());
  n += tag.size();
  buf[n++] = '"';
  buf[n++] = ':';
  buf[n++] = '"';
  char* o = buf + n;
  for (size_t i = 0; i < 6; i += 3) {
    uint32_t x = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    *o++ = kAlphabet[x >> 18];
    *o++ = kAlphabet[(x >> 12) & 0x3F];
    *o++ = kAlphabet[(x >> 6) & 0x3F];
    *o++ = kAlphabet[x & 0x3F];
  }
  uint32_t x = uint32_t{bytes[6]} << 16 | uint32_t{bytes[7]} << 8;
  *o++ = kAlphabet[x >> 18];
  *o++ = kAlphabet[(x >> 12) & 0x3F];
  *o++ = kAlphabet[(x >> 6) & 0x3F];
  *o++ = '=';
  n += 12;
  buf[n++] = '"';
  buf[n++] = '}';
  w.raw(std::string_view(buf, n));
}

qjson::Value special_object(std::string_view tag, std::string payload) {
  qjson::Object o;
  o.push_back(std::string(tag), qjson::Value(std::move(payload)));
  return qjson::Value(std::move(o));
}

qjson::Value integer_object(int64_t v) {
  return special_object(kJsonIntegerTag, JsonInteger::encode(v));
}
qjson::Value float_object(double d) { return special_object(kJsonFloatTag, JsonFloat::encode(d)); }
qjson::Value bytes_object(const QuorvaBytes& b) {
  auto span = b.as_span();
  return special_object(kJsonBytesTag, base64(span.data(), span.size()));
}

// ---------------------------------------------------------------------------------------------
// Reading helpers shared by the tree and text readers.

// An array or object about to be read `depth` levels below the root would nest deeper than the
// limit: refuse before reading further (the message is the one the array or object constructor
// would give for it).
inline void check_depth(size_t depth) {
  if (depth >= MAX_NESTING) throw too_nested_error(MAX_NESTING + 1);
}

enum class Special : uint8_t { kNone, kInteger, kFloat, kBytes };

inline Special special_tag(std::string_view key) {
  if (key.size() < 6 || key[0] != '$') return Special::kNone;
  if (key == kJsonIntegerTag) return Special::kInteger;
  if (key == kJsonFloatTag) return Special::kFloat;
  if (key == kJsonBytesTag) return Special::kBytes;
  return Special::kNone;
}

QuorvaValue decode_special(Special tag, std::string_view payload) {
  switch (tag) {
    case Special::kInteger:
      return QuorvaValue::int64(JsonInteger::decode(payload));
    case Special::kFloat: {
      double d = JsonFloat::decode(payload);
      if (!std::isnan(d) && !std::isinf(d) && d != 0) {
        std::string text;
        qjson::write_double_plain(text, d);
        throw errors::Error("Float64 " + text + " should be encoded as a number");
      }
      return QuorvaValue::float64(d);
    }
    case Special::kBytes:
    case Special::kNone:
      break;
  }
  return QuorvaBytes::try_from(JsonBytes::decode(payload));
}

// Builds an object from fields in the order they were read: sorted by name, and of equal names the
// earlier name with the later value kept (what inserting them one by one into a map gives).
QuorvaObject build_object(std::vector<Field> fields) {
  bool sorted = true;
  for (size_t i = 1; i < fields.size(); ++i) {
    if (!(fields[i - 1].first < fields[i].first)) {
      sorted = false;
      break;
    }
  }
  if (!sorted) {
    auto less = [](const Field& a, const Field& b) { return a.first < b.first; };
    if (fields.size() <= 32) {
      // Insertion sort: stable, no buffer, and quick on the short, nearly sorted lists that objects
      // read from JSON usually are.
      for (size_t i = 1; i < fields.size(); ++i) {
        if (!less(fields[i], fields[i - 1])) continue;
        Field item = std::move(fields[i]);
        size_t j = i;
        for (; j > 0 && less(item, fields[j - 1]); --j) fields[j] = std::move(fields[j - 1]);
        fields[j] = std::move(item);
      }
    } else {
      std::stable_sort(fields.begin(), fields.end(), less);
    }
    size_t out = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (out > 0 && fields[out - 1].first == fields[i].first) {
        fields[out - 1].second = std::move(fields[i].second);
      } else {
        if (out != i) fields[out] = std::move(fields[i]);
        ++out;
      }
    }
    fields.resize(out);
  }
  return QuorvaObject::try_from_sorted(std::move(fields));
}

// ---------------------------------------------------------------------------------------------
// The internal reader over a tree. `depth` counts the arrays and objects around `j`.

QuorvaValue internal_from_tree(const qjson::Value& j, size_t depth) {
  switch (j.kind()) {
    case qjson::Kind::kNull:
      return QuorvaValue::null();
    case qjson::Kind::kBool:
      return QuorvaValue::boolean(j.as_bool());
    case qjson::Kind::kNumber:
      return QuorvaValue::float64(j.as_number().as_double());
    case qjson::Kind::kString:
      return QuorvaString::try_from(std::string_view(j.as_string()));
    case qjson::Kind::kArray: {
      check_depth(depth);
      const qjson::Array& a = j.as_array();
      std::vector<QuorvaValue> elements;
      elements.reserve(std::min<size_t>(a.size(), MAX_ARRAY_LEN + 1));
      for (const qjson::Value& e : a) elements.push_back(internal_from_tree(e, depth + 1));
      return QuorvaArray::try_from(std::move(elements));
    }
    case qjson::Kind::kObject:
      break;
  }
  const qjson::Object& o = j.as_object();
  if (o.size() == 1) {
    Special tag = special_tag(o[0].key);
    if (tag != Special::kNone) {
      const qjson::Value& payload = o[0].value;
      if (!payload.is_string()) qjson::fail_data(qjson::invalid_type(qjson::describe(payload), "a string"));
      return decode_special(tag, payload.as_string());
    }
  }
  check_depth(depth);
  std::vector<Field> fields;
  fields.reserve(std::min<size_t>(o.size(), MAX_OBJECT_FIELDS + 1));
  for (const qjson::Member& m : o) {
    FieldName name = FieldName::from_str(m.key);
    QuorvaValue v = internal_from_tree(m.value, depth + 1);
    fields.emplace_back(std::move(name), std::move(v));
  }
  return build_object(std::move(fields));
}

// ---------------------------------------------------------------------------------------------
// The internal reader over text, without a tree.

// Room for the special objects' members below the deepest allowed value, and one more level so
// that the value nesting check, not the reader, refuses a too deep value.
constexpr size_t kReaderDepth = MAX_NESTING + 2;

// Composites are collected in buffers kept per depth and reused, then moved into a list of exactly
// their length: one allocation per composite instead of one per growth step. Depths never pass
// MAX_NESTING (check_depth refuses first), so fixed arrays hold them all. One set per thread,
// kept across reads; a read never starts another read on the same thread.
// Past this many items a buffer is released after use instead of kept.
constexpr size_t kKeptScratch = 1024;

struct ReadScratch {
  std::array<std::vector<QuorvaValue>, MAX_NESTING + 1> elements;
  std::array<std::vector<Field>, MAX_NESTING + 1> fields;
  std::array<std::string, MAX_NESTING + 1> keys;
};

class TextReader {
 public:
  explicit TextReader(qjson::Reader& r)
      : r_(r), scratch_buffers_(thread_scratch()), exceptions_(std::uncaught_exceptions()) {}
  // A failed read drops what it had collected rather than keeping it alive until the next read.
  ~TextReader() {
    if (std::uncaught_exceptions() == exceptions_) return;
    for (auto& v : scratch_buffers_.elements) v.clear();
    for (auto& v : scratch_buffers_.fields) v.clear();
  }

  QuorvaValue read(size_t depth) {
    switch (r_.peek()) {
      case qjson::Kind::kNull:
        r_.read_null();
        return QuorvaValue::null();
      case qjson::Kind::kBool:
        return QuorvaValue::boolean(r_.read_bool());
      case qjson::Kind::kNumber:
        return QuorvaValue::float64(r_.read_number().as_double());
      case qjson::Kind::kString:
        return QuorvaString::try_from(r_.read_string(scratch_));
      case qjson::Kind::kArray: {
        check_depth(depth);
        r_.begin_array();
        std::vector<QuorvaValue>& scratch = element_scratch(depth);
        while (r_.next_element()) scratch.push_back(read(depth + 1));
        return QuorvaArray::try_from(take_exact(scratch));
      }
      case qjson::Kind::kObject:
        break;
    }
    r_.begin_object();
    std::string& key = key_scratch(depth);
    if (!r_.next_member(key)) {
      check_depth(depth);
      return QuorvaObject::empty();
    }
    Special tag = special_tag(key);
    if (tag != Special::kNone) {
      // Special only if it is the one member; otherwise its name is refused as a field name.
      if (r_.peek() == qjson::Kind::kString) {
        std::string payload = r_.read_string();
        std::string next;
        if (!r_.next_member(next)) return decode_special(tag, payload);
      } else {
        qjson::Value payload = r_.read_value();
        std::string next;
        if (!r_.next_member(next)) {
          r_.fail_data(qjson::invalid_type(qjson::describe(payload), "a string"));
        }
      }
      FieldName::from_str(key);  // throws: the name starts with "$"
    }
    check_depth(depth);
    std::vector<Field>& scratch = field_scratch(depth);
    do {
      FieldName name = FieldName::from_str(key);
      QuorvaValue v = read(depth + 1);
      scratch.emplace_back(std::move(name), std::move(v));
    } while (r_.next_member(key));
    return build_object(take_exact(scratch));
  }

 private:
  static ReadScratch& thread_scratch() {
    thread_local ReadScratch scratch;
    return scratch;
  }
  std::vector<QuorvaValue>& element_scratch(size_t depth) {
    auto& v = scratch_buffers_.elements[depth];
    v.clear();  // a read that failed part-way leaves items behind
    return v;
  }
  std::vector<Field>& field_scratch(size_t depth) {
    auto& v = scratch_buffers_.fields[depth];
    v.clear();
    return v;
  }
  std::string& key_scratch(size_t depth) { return scratch_buffers_.keys[depth]; }
  template <typename T>
  static std::vector<T> take_exact(std::vector<T>& scratch) {
    std::vector<T> exact;
    exact.reserve(scratch.size());
    for (T& item : scratch) exact.push_back(std::move(item));
    scratch.clear();
    if (scratch.capacity() > kKeptScratch) std::vector<T>().swap(scratch);
    return exact;
  }

  qjson::Reader& r_;
  ReadScratch& scratch_buffers_;
  int exceptions_;
  std::string scratch_;
};

// ---------------------------------------------------------------------------------------------
// The clean lossless reader over a tree.

QuorvaValue lossless_from_tree(const qjson::Value& j, size_t depth) {
  switch (j.kind()) {
    case qjson::Kind::kNull:
      return QuorvaValue::null();
    case qjson::Kind::kBool:
      return QuorvaValue::boolean(j.as_bool());
    case qjson::Kind::kNumber: {
      const qjson::Number& n = j.as_number();
      switch (n.kind()) {
        case qjson::NumberKind::kSigned:
          return QuorvaValue::int64(*n.as_i64());
        case qjson::NumberKind::kUnsigned:
          if (auto i = n.as_i64()) return QuorvaValue::int64(*i);
          return QuorvaValue::float64(n.as_double());
        case qjson::NumberKind::kFloat:
          break;
      }
      return QuorvaValue::float64(n.as_double());
    }
    case qjson::Kind::kString:
      return QuorvaString::try_from(std::string_view(j.as_string()));
    case qjson::Kind::kArray: {
      check_depth(depth);
      const qjson::Array& a = j.as_array();
      std::vector<QuorvaValue> elements;
      elements.reserve(std::min<size_t>(a.size(), MAX_ARRAY_LEN + 1));
      for (const qjson::Value& e : a) elements.push_back(lossless_from_tree(e, depth + 1));
      return QuorvaArray::try_from(std::move(elements));
    }
    case qjson::Kind::kObject:
      break;
  }
  const qjson::Object& o = j.as_object();
  if (!o.empty() && !o[0].key.empty() && o[0].key[0] == '$') return internal_from_tree(j, depth);
  check_depth(depth);
  std::vector<Field> fields;
  fields.reserve(std::min<size_t>(o.size(), MAX_OBJECT_FIELDS + 1));
  for (const qjson::Member& m : o) {
    FieldName name = FieldName::from_str(m.key);
    QuorvaValue v = lossless_from_tree(m.value, depth + 1);
    fields.emplace_back(std::move(name), std::move(v));
  }
  return build_object(std::move(fields));
}

// ---------------------------------------------------------------------------------------------
// Writers

enum class TreeForm : uint8_t { kInternal, kClean, kLossless };

template <TreeForm F>
qjson::Value to_tree(const QuorvaValue& v) {
  switch (v.kind()) {
    case Kind::Null:
      return qjson::Value(nullptr);
    case Kind::Int64: {
      int64_t i = *v.as_int64();
      if constexpr (F == TreeForm::kInternal) return integer_object(i);
      if constexpr (F == TreeForm::kClean) return qjson::Value(std::to_string(i));
      if constexpr (F == TreeForm::kLossless) return qjson::Value(i);
    }
    case Kind::Float64: {
      double d = *v.as_float64();
      if constexpr (F == TreeForm::kInternal) {
        return is_special_float(d) ? float_object(d) : qjson::Value(d);
      }
      if constexpr (F == TreeForm::kClean) {
        if (std::isnan(d)) return qjson::Value("NaN");
        if (std::isinf(d)) return qjson::Value(d > 0 ? "Infinity" : "-Infinity");
        return qjson::Value(d);
      }
      if constexpr (F == TreeForm::kLossless) {
        return std::isfinite(d) ? qjson::Value(d) : float_object(d);
      }
    }
    case Kind::Boolean:
      return qjson::Value(*v.as_boolean());
    case Kind::String:
      return qjson::Value(v.as_string()->as_str());
    case Kind::Bytes: {
      if constexpr (F == TreeForm::kClean) {
        auto span = v.as_bytes()->as_span();
        return qjson::Value(base64(span.data(), span.size()));
      } else {
        return bytes_object(*v.as_bytes());
      }
    }
    case Kind::Array: {
      const QuorvaArray& a = *v.as_array();
      qjson::Array out;
      out.reserve(a.len());
      for (const QuorvaValue& e : a) out.push_back(to_tree<F>(e));
      return qjson::Value(std::move(out));
    }
    case Kind::Object:
      break;
  }
  const QuorvaObject& o = *v.as_object();
  qjson::Object out;
  out.reserve(o.len());
  for (const Field& f : o) out.push_back(std::string(f.first.as_str()), to_tree<F>(f.second));
  return qjson::Value(std::move(out));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Codecs

std::string JsonInteger::encode(int64_t v) {
  uint8_t bytes[8];
  le_bytes(static_cast<uint64_t>(v), bytes);
  return base64(bytes, 8);
}

int64_t JsonInteger::decode(std::string_view text) {
  return static_cast<int64_t>(decode_eight(text, "Int64 must be exactly eight bytes"));
}

std::string JsonFloat::encode(double v) {
  uint8_t bytes[8];
  le_bytes(std::bit_cast<uint64_t>(v), bytes);
  return base64(bytes, 8);
}

double JsonFloat::decode(std::string_view text) {
  return std::bit_cast<double>(decode_eight(text, "Float64 must be exactly eight bytes"));
}

std::string JsonBytes::encode(std::span<const uint8_t> bytes) { return base64(bytes.data(), bytes.size()); }

std::vector<uint8_t> JsonBytes::decode(std::string_view text) {
  // The decoded length is known from the text's length, so an oversized payload is refused
  // before anything is decoded.
  check_system_size(text.size() / 4 * 3 + 2);
  std::vector<uint8_t> out;
  decode_base64(text, out);
  check_system_size(out.size() + 2);
  return out;
}

bool is_special_float(double d) {
  uint64_t bits = std::bit_cast<uint64_t>(d);
  return ((bits >> 52) & 0x7FF) == 0x7FF || bits == 0x8000000000000000ULL;
}

// ---------------------------------------------------------------------------------------------
// Internal form

void write_internal_json(const QuorvaValue& v, qjson::Writer& w) {
  switch (v.kind()) {
    case Kind::Null:
      w.null();
      return;
    case Kind::Int64:
      write_special_u64(w, kJsonIntegerTag, static_cast<uint64_t>(*v.as_int64()));
      return;
    case Kind::Float64: {
      double d = *v.as_float64();
      if (is_special_float(d)) {
        write_special_u64(w, kJsonFloatTag, std::bit_cast<uint64_t>(d));
      } else {
        w.number(d);
      }
      return;
    }
    case Kind::Boolean:
      w.boolean(*v.as_boolean());
      return;
    case Kind::String:
      w.string(v.as_string()->as_str());
      return;
    case Kind::Bytes: {
      auto span = v.as_bytes()->as_span();
      // Base64 text needs no escaping: it goes in as it is.
      std::string payload(1, '"');
      append_base64(payload, span.data(), span.size());
      payload.push_back('"');
      w.begin_object().key(kJsonBytesTag).raw(payload).end_object();
      return;
    }
    case Kind::Array:
      w.begin_array();
      for (const QuorvaValue& e : *v.as_array()) write_internal_json(e, w);
      w.end_array();
      return;
    case Kind::Object:
      w.begin_object();
      for (const Field& f : *v.as_object()) {
        w.key(f.first.as_str());
        write_internal_json(f.second, w);
      }
      w.end_object();
      return;
  }
}

qjson::Value to_internal_json(const QuorvaValue& v) { return to_tree<TreeForm::kInternal>(v); }

qjson::Value to_internal_json(const QuorvaObject& o) {
  return to_tree<TreeForm::kInternal>(QuorvaValue(o));
}

std::string json_serialize(const QuorvaValue& v) {
  std::string out;
  out.reserve(128);
  qjson::Writer w(out);
  write_internal_json(v, w);
  return out;
}

std::string json_serialize(const QuorvaObject& o) { return json_serialize(QuorvaValue(o)); }
std::string json_serialize(const QuorvaArray& a) { return json_serialize(QuorvaValue(a)); }

const QuorvaValue* SerializeValue::take() {
  if (value_ == nullptr) throw errors::Error("cannot serialize value more than once");
  return std::exchange(value_, nullptr);
}

void SerializeValue::serialize(qjson::Writer& w) { write_internal_json(*take(), w); }

qjson::Value SerializeValue::serialize_tree() { return to_internal_json(*take()); }

QuorvaValue from_internal_json(const qjson::Value& json) { return internal_from_tree(json, 0); }

QuorvaObject object_from_internal_json(const qjson::Value& json) {
  QuorvaValue v = from_internal_json(json);
  if (const QuorvaObject* o = v.as_object()) return *o;
  throw errors::Error("Value must be an Object");
}

QuorvaArray array_from_internal_json(const qjson::Value& json) {
  QuorvaValue v = from_internal_json(json);
  if (const QuorvaArray* a = v.as_array()) return *a;
  throw errors::Error("Value must be an Array");
}

QuorvaValue json_deserialize(std::string_view text) {
  qjson::ReadOptions options;
  options.max_depth = kReaderDepth;
  qjson::Reader r(text, options);
  QuorvaValue v = TextReader(r).read(0);
  r.finish();
  return v;
}

QuorvaValue json_deserialize_bytes(std::span<const uint8_t> text) {
  return json_deserialize(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

QuorvaValue read_internal_json(qjson::Reader& r) { return TextReader(r).read(0); }

// ---------------------------------------------------------------------------------------------
// Clean and lossless forms

ValueFormat value_format_from_str(std::string_view text) {
  if (text == "quorva_encoded_json" || text == "quorva_json") return ValueFormat::EncodedJson;
  if (text == "json" || text == "quorva_clean_json") return ValueFormat::CleanJson;
  if (text == "export_json") return ValueFormat::ExportJson;
  throw errors::Error(std::string(text))
      .context(errors::ErrorMetadata::bad_request(
          "BadFormat", "format param must be one of [`json`]. Got " + std::string(text)));
}

qjson::Value export_clean(const QuorvaValue& v) { return to_tree<TreeForm::kClean>(v); }

qjson::Value export_clean_lossless(const QuorvaValue& v) { return to_tree<TreeForm::kLossless>(v); }

qjson::Value export_value(const QuorvaValue& v, ValueFormat format) {
  switch (format) {
    case ValueFormat::EncodedJson:
      return to_internal_json(v);
    case ValueFormat::CleanJson:
      return export_clean(v);
    case ValueFormat::ExportJson:
      break;
  }
  return export_clean_lossless(v);
}

qjson::Value export_object(const QuorvaObject& o, ValueFormat format) {
  qjson::Object out;
  out.reserve(o.len());
  for (const Field& f : o) out.push_back(std::string(f.first.as_str()), export_value(f.second, format));
  return qjson::Value(std::move(out));
}

QuorvaValue from_clean_lossless(const qjson::Value& json) { return lossless_from_tree(json, 0); }

// ---------------------------------------------------------------------------------------------
// Packed bodies and function arguments

QuorvaValue PackedValueFormat<QuorvaValue>::unpack(const qjson::Value& json) {
  try {
    return from_internal_json(json);
  } catch (errors::Error& e) {
    e.context("JsonPackedValue wasn't a valid QuorvaValue");
    throw;
  }
}

std::string into_serialized_args(const QuorvaArray& args) {
  std::string out;
  out.reserve(128);
  qjson::Writer w(out);
  write_internal_json(QuorvaValue(args), w);
  out.shrink_to_fit();
  return out;
}

}  // namespace quorva::value
