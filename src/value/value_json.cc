#include "value/value_json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/error/error.h"
#include "base/json/record.h"
#include "errors/error_metadata.h"
#include "value/export_writer.h"
#include "value/json_direct_reader.h"
#include "base/text/utf8.h"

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
  // Drops what a failed read had collected rather than keeping it alive until the next read.
  void drop_items() {
    for (auto& v : elements) v.clear();
    for (auto& v : fields) v.clear();
  }
};

ReadScratch& thread_scratch() {
  thread_local ReadScratch scratch;
  return scratch;
}

// Moves the collected items into a list of exactly their length and empties the buffer.
template <typename T>
std::vector<T> take_exact(std::vector<T>& scratch) {
  std::vector<T> exact;
  exact.reserve(scratch.size());
  for (T& item : scratch) exact.push_back(std::move(item));
  scratch.clear();
  if (scratch.capacity() > kKeptScratch) std::vector<T>().swap(scratch);
  return exact;
}

class TextReader {
 public:
  explicit TextReader(qjson::Reader& r)
      : r_(r), scratch_buffers_(thread_scratch()), exceptions_(std::uncaught_exceptions()) {}
  // A failed read drops what it had collected rather than keeping it alive until the next read.
  ~TextReader() {
    if (std::uncaught_exceptions() != exceptions_) scratch_buffers_.drop_items();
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

  qjson::Reader& r_;
  ReadScratch& scratch_buffers_;
  int exceptions_;
  std::string scratch_;
};

// ---------------------------------------------------------------------------------------------
// The direct reader: the internal form straight from the bytes, without the pull reader's calls
// per token. Stored documents are read this way, so it is on the path of every index scan.
//
// It takes only text that it fully understands (RFC 8259 JSON as the pull reader accepts it) and
// gives up at the first byte it does not, and on any error a constructor throws; the caller then
// reads the whole text again with the pull reader, which says what is wrong and where. Values are
// built by the same constructors, in the same order, as the pull reader's, so the two give the
// same value for every text the direct reader takes. Giving up is always safe; accepting more
// than the pull reader would not be, so every check here is at least as strict as its.

// The first byte in [p, end) that ends a run of plain string bytes ('"', '\\', a control
// character or a non-ASCII byte), or end.
inline const char* find_string_special(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed compare: bytes 0x80-0xFF are negative, so "< 0x20" flags them with the controls.
    __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    __m128i hits = _mm_or_si128(marks, _mm_cmplt_epi8(v, space));
    int mask = _mm_movemask_epi8(hits);
    if (mask != 0) return p + std::countr_zero(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
  }
  return end;
}


inline bool is_json_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

class DirectReader {
 public:
  DirectReader(std::string_view text, ReadScratch& scratch)
      : p_(text.data()), end_(text.data() + text.size()), scratch_(scratch) {}

  // The value of the whole text; false when the pull reader must read it instead.
  bool read_document(QuorvaValue& out) {
    skip_ws();
    if (!read(0, out)) return false;
    skip_ws();
    return p_ == end_;
  }

 private:
  // Reads the value at p_ (whitespace already skipped), `depth` arrays and objects deep.
  bool read(size_t depth, QuorvaValue& out) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '"': {
        std::string_view text;
        if (!string(text, string_scratch_)) return false;
        out = QuorvaString::try_from(text);
        return true;
      }
      case '{':
        return object(depth, out);
      case '[':
        return array(depth, out);
      case 't':
        return literal("true", 4, QuorvaValue::boolean(true), out);
      case 'f':
        return literal("false", 5, QuorvaValue::boolean(false), out);
      case 'n':
        return literal("null", 4, QuorvaValue::null(), out);
      default:
        return number(out);
    }
  }

  bool literal(const char* word, size_t n, QuorvaValue v, QuorvaValue& out) {
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    out = std::move(v);
    return true;
  }

  bool object(size_t depth, QuorvaValue& out) {
    ++p_;  // '{'
    skip_ws();
    if (p_ >= end_) return false;
    if (*p_ == '}') {
      ++p_;
      check_depth(depth);
      out = QuorvaObject::empty();
      return true;
    }
    std::string& key_buffer = scratch_.keys[depth];
    std::string_view key;
    if (!member_name(key, key_buffer)) return false;
    Special tag = special_tag(key);
    if (tag != Special::kNone) {
      // Only the one-member form with a string is taken here; the pull reader refuses the rest.
      if (p_ >= end_ || *p_ != '"') return false;
      std::string_view payload;
      if (!string(payload, string_scratch_)) return false;
      skip_ws();
      if (p_ >= end_ || *p_ != '}') return false;
      ++p_;
      out = decode_special(tag, payload);
      return true;
    }
    check_depth(depth);
    std::vector<Field>& fields = scratch_.fields[depth];
    fields.clear();
    for (;;) {
      FieldName name = FieldName::from_str(key);
      QuorvaValue v;
      if (!read(depth + 1, v)) return false;
      fields.emplace_back(std::move(name), std::move(v));
      skip_ws();
      if (p_ >= end_) return false;
      if (*p_ == '}') {
        ++p_;
        break;
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_ws();
      if (!member_name(key, key_buffer)) return false;
    }
    out = build_object(take_exact(fields));
    return true;
  }

  bool array(size_t depth, QuorvaValue& out) {
    check_depth(depth);
    ++p_;  // '['
    std::vector<QuorvaValue>& elements = scratch_.elements[depth];
    elements.clear();
    skip_ws();
    if (p_ >= end_) return false;
    if (*p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        QuorvaValue v;
        if (!read(depth + 1, v)) return false;
        elements.push_back(std::move(v));
        skip_ws();
        if (p_ >= end_) return false;
        if (*p_ == ']') {
          ++p_;
          break;
        }
        if (*p_ != ',') return false;
        ++p_;
        skip_ws();
      }
    }
    out = QuorvaArray::try_from(take_exact(elements));
    return true;
  }

  // A member's name and the ":" after it, leaving p_ at the value.
  bool member_name(std::string_view& key, std::string& buffer) {
    if (p_ >= end_ || *p_ != '"' || !string(key, buffer)) return false;
    skip_ws();
    if (p_ >= end_ || *p_ != ':') return false;
    ++p_;
    skip_ws();
    return true;
  }

  // The string at p_ ('"'): a view of the input when it holds no escape, else of `buffer`.
  bool string(std::string_view& out, std::string& buffer) {
    const char* start = ++p_;
    bool escaped = false;
    for (;;) {
      const char* q = find_string_special(p_, end_);
      if (q == end_) return false;
      const unsigned char c = static_cast<unsigned char>(*q);
      if (c == '"') {
        if (escaped) {
          buffer.append(start, static_cast<size_t>(q - start));
          out = buffer;
        } else {
          out = std::string_view(start, static_cast<size_t>(q - start));
        }
        p_ = q + 1;
        return true;
      }
      if (c == '\\') {
        if (!escaped) {
          buffer.clear();
          escaped = true;
        }
        buffer.append(start, static_cast<size_t>(q - start));
        p_ = q + 1;
        if (!escape(buffer)) return false;
        start = p_;
        continue;
      }
      if (c < 0x20) return false;
      size_t n = text::utf8_sequence_length(reinterpret_cast<const unsigned char*>(q),
                             reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) return false;
      p_ = q + n;
    }
  }

  // The escape after a backslash, appended to `out`.
  bool escape(std::string& out) {
    if (p_ >= end_) return false;
    char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out.push_back(c);
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    uint32_t cp;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    text::append_utf8(out, cp);
    return true;
  }

  bool hex4(uint32_t& out) {
    if (end_ - p_ < 4) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = p_[i];
      uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      v = v << 4 | d;
    }
    p_ += 4;
    out = v;
    return true;
  }

  // A number is always a Float64. Plain decimals of at most 15 digits with at most 22 after the
  // point are one exact division (both operands are exact doubles, so the quotient is the
  // correctly rounded value); everything else goes through the JSON reader's own conversion.
  bool number(QuorvaValue& out) {
    const char* q = p_;
    const bool negative = *q == '-';
    if (negative) ++q;
    if (q >= end_ || !is_json_digit(*q)) return false;
    uint64_t mantissa = 0;
    int digits = 0;
    int fraction = 0;
    if (*q == '0') {
      ++q;
    } else {
      for (; q < end_ && is_json_digit(*q) && digits <= 15; ++q, ++digits) {
        mantissa = mantissa * 10 + static_cast<uint64_t>(*q - '0');
      }
    }
    if (q < end_ && *q == '.') {
      ++q;
      if (q >= end_ || !is_json_digit(*q)) return false;
      for (; q < end_ && is_json_digit(*q) && digits <= 15; ++q, ++digits, ++fraction) {
        mantissa = mantissa * 10 + static_cast<uint64_t>(*q - '0');
      }
    }
    if (digits > 15 || fraction > 22 ||
        (q < end_ && (is_json_digit(*q) || *q == 'e' || *q == 'E' || *q == '.'))) {
      return reader_number(out);
    }
    double d = static_cast<double>(mantissa);
    if (fraction > 0) d /= kExactPow10[fraction];
    out = QuorvaValue::float64(negative ? -d : d);
    p_ = q;
    return true;
  }

  bool reader_number(QuorvaValue& out) {
    qjson::Reader r(std::string_view(p_, static_cast<size_t>(end_ - p_)));
    out = QuorvaValue::float64(r.read_number().as_double());
    p_ += r.position();
    return true;
  }

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  const char* p_;
  const char* const end_;
  ReadScratch& scratch_;
  std::string string_scratch_;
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

// What writing `to_tree<F>(v)` gives, written straight to the text without the tree.
template <TreeForm F>
void write_tree(const QuorvaValue& v, qjson::Writer& w) {
  switch (v.kind()) {
    case Kind::Null:
      w.null();
      return;
    case Kind::Int64: {
      int64_t i = *v.as_int64();
      if constexpr (F == TreeForm::kInternal) {
        write_special_u64(w, kJsonIntegerTag, static_cast<uint64_t>(i));
      } else if constexpr (F == TreeForm::kClean) {
        char buf[24];
        auto res = std::to_chars(buf, buf + sizeof(buf), i);
        w.string(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
      } else {
        w.int64(i);
      }
      return;
    }
    case Kind::Float64: {
      double d = *v.as_float64();
      const bool special = F == TreeForm::kInternal ? is_special_float(d) : !std::isfinite(d);
      if (!special) {
        w.number(d);
      } else if constexpr (F == TreeForm::kClean) {
        w.string(std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity");
      } else {
        write_special_u64(w, kJsonFloatTag, std::bit_cast<uint64_t>(d));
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
      if constexpr (F == TreeForm::kClean) {
        w.raw(payload);
      } else {
        w.begin_object().key(kJsonBytesTag).raw(payload).end_object();
      }
      return;
    }
    case Kind::Array:
      w.begin_array();
      for (const QuorvaValue& e : *v.as_array()) write_tree<F>(e, w);
      w.end_array();
      return;
    case Kind::Object:
      w.begin_object();
      for (const Field& f : *v.as_object()) {
        w.key(f.first.as_str());
        write_tree<F>(f.second, w);
      }
      w.end_object();
      return;
  }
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
  write_tree<TreeForm::kInternal>(v, w);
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

std::optional<QuorvaValue> read_internal_json_direct(std::string_view text) {
  ReadScratch& scratch = thread_scratch();
  QuorvaValue v;
  bool done = false;
  try {
    done = DirectReader(text, scratch).read_document(v);
  } catch (...) {
    scratch.drop_items();
    throw;
  }
  if (!done) {
    scratch.drop_items();
    return std::nullopt;
  }
  return v;
}

QuorvaValue json_deserialize(std::string_view text) {
  try {
    if (std::optional<QuorvaValue> v = read_internal_json_direct(text)) return std::move(*v);
  } catch (const errors::Error&) {
    // The pull reader below reads the text again and throws the error it finds first.
  }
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

void write_export_value(const QuorvaValue& v, ValueFormat format, qjson::Writer& w) {
  switch (format) {
    case ValueFormat::EncodedJson:
      write_tree<TreeForm::kInternal>(v, w);
      return;
    case ValueFormat::CleanJson:
      write_tree<TreeForm::kClean>(v, w);
      return;
    case ValueFormat::ExportJson:
      break;
  }
  write_tree<TreeForm::kLossless>(v, w);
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
