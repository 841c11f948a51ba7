#include "value/sorting.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "base/error/error.h"

namespace quorva::value {

// ---------------------------------------------------------------------------------------------
// Writing

void write_tagged_int(int64_t value, SortKeyBuffer& out) {
  int k;
  size_t n;
  if (value >= -128 && value <= 127) {
    k = 1, n = 1;
  } else if (value >= -32768 && value <= 32767) {
    k = 2, n = 2;
  } else if (value >= INT32_MIN && value <= INT32_MAX) {
    k = 3, n = 4;
  } else {
    k = 4, n = 8;
  }
  out.push_back(static_cast<uint8_t>(value > 0 ? sort_tag::kZero + k : sort_tag::kZero - k));
  auto u = static_cast<uint64_t>(value);
  size_t at = out.size();
  out.resize(at + n);
  for (size_t i = 0; i < n; ++i) out[at + i] = static_cast<uint8_t>(u >> (8 * (n - 1 - i)));
}

void write_escaped_bytes(std::span<const uint8_t> bytes, SortKeyBuffer& out) {
  const uint8_t* p = bytes.data();
  const uint8_t* end = p + bytes.size();
  while (p != end) {
    // Copy each zero-free run (with the zero that ends it) in one block.
    const auto* zero = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
    if (zero == nullptr) {
      out.insert(out.end(), p, end);
      break;
    }
    out.insert(out.end(), p, zero + 1);
    out.push_back(sort_tag::kEscape);
    p = zero + 1;
  }
  out.push_back(sort_tag::kEnd);
}

void write_sort_key(const QuorvaValue& v, SortKeyBuffer& out) {
  write_sort_key(OwnedValueView(v), out);
}

SortKeyBuffer sort_key(const QuorvaValue& v) {
  SortKeyBuffer out;
  write_sort_key(v, out);
  return out;
}

void write_values_sort_key(std::span<const std::optional<QuorvaValue>> values, SortKeyBuffer& out) {
  for (const auto& v : values) {
    if (v) {
      write_sort_key(*v, out);
    } else {
      out.push_back(sort_tag::kAbsent);
    }
  }
}

SortKeyBuffer values_to_bytes(std::span<const std::optional<QuorvaValue>> values) {
  SortKeyBuffer out;
  write_values_sort_key(values, out);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

[[noreturn]] void throw_short_input(size_t requested, size_t available) {
  throw errors::Error(fmt::format(
      "Not enough bytes remaining in buffer to read value (requested {} but only {} available)",
      requested, available));
}

[[noreturn]] void throw_unexpected_eof() { throw errors::Error("unexpected EOF"); }

// Validates UTF-8 and reports the first fault as "invalid utf-8 sequence of {n} bytes from index
// {i}" (n the length of the bad sequence, 1 to 3) or, for a sequence cut off by the end of the
// input, "incomplete utf-8 byte sequence from index {i}"; i is the length of the valid prefix.
void check_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  size_t len = text.size();
  size_t i = 0;
  auto is_cont = [](uint8_t b) { return (b & 0xC0) == 0x80; };
  while (i < len) {
    uint8_t first = s[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    size_t start = i;
    auto invalid = [&](size_t n) {
      throw errors::Error(
          fmt::format("invalid utf-8 sequence of {} bytes from index {}", n, start));
    };
    auto incomplete = [&] {
      throw errors::Error(fmt::format("incomplete utf-8 byte sequence from index {}", start));
    };
    size_t width = first >= 0xC2 && first <= 0xDF   ? 2
                   : first >= 0xE0 && first <= 0xEF ? 3
                   : first >= 0xF0 && first <= 0xF4 ? 4
                                                    : 0;
    if (width == 0) invalid(1);
    if (start + 1 >= len) incomplete();
    uint8_t second = s[start + 1];
    bool second_ok;
    switch (first) {
      case 0xE0:
        second_ok = second >= 0xA0 && second <= 0xBF;
        break;
      case 0xED:
        second_ok = second >= 0x80 && second <= 0x9F;
        break;
      case 0xF0:
        second_ok = second >= 0x90 && second <= 0xBF;
        break;
      case 0xF4:
        second_ok = second >= 0x80 && second <= 0x8F;
        break;
      default:
        second_ok = is_cont(second);
        break;
    }
    if (!second_ok) invalid(1);
    for (size_t k = 2; k < width; ++k) {
      if (start + k >= len) incomplete();
      if (!is_cont(s[start + k])) invalid(k);
    }
    i = start + width;
  }
}

// Appends the unescaped bytes to `out` (a std::string or a byte vector).
template <typename Out>
void read_escaped_into(SortKeyReader& r, Out& out) {
  for (;;) {
    std::span<const uint8_t> rest = r.rest();
    if (rest.empty()) throw_unexpected_eof();
    const auto* zero = static_cast<const uint8_t*>(std::memchr(rest.data(), 0, rest.size()));
    if (zero == nullptr) {
      r.skip(rest.size());
      throw_unexpected_eof();
    }
    size_t run = static_cast<size_t>(zero - rest.data());
    out.insert(out.end(), rest.data(), zero);
    r.skip(run + 1);
    if (r.peek() == sort_tag::kEscape) {
      r.skip(1);
      out.push_back(0);
    } else {
      return;
    }
  }
}

std::string read_text(SortKeyReader& r) {
  std::string text;
  read_escaped_into(r, text);
  check_utf8(text);
  return text;
}

// Containers opened around the value being read; the reader refuses to open one beyond the
// nesting limit so that its recursion stays bounded whatever the input.
QuorvaValue read_value(SortKeyReader& r, size_t depth);

void enter_container(size_t depth) {
  // `depth` containers enclose the one being opened, which makes it at least depth + 1 deep: the
  // error is the one the constructors give for the first level past the limit.
  if (depth >= MAX_NESTING) throw too_nested_error(MAX_NESTING + 1);
}

QuorvaValue read_array(SortKeyReader& r, size_t depth) {
  enter_container(depth);
  std::vector<QuorvaValue> elements;
  for (;;) {
    if (r.peek() == sort_tag::kEnd) {
      r.skip(1);
      break;
    }
    elements.push_back(read_value(r, depth + 1));
  }
  return QuorvaArray::try_from(std::move(elements));
}

QuorvaValue read_object(SortKeyReader& r, size_t depth) {
  enter_container(depth);
  std::vector<Field> fields;
  bool sorted = true;
  for (;;) {
    std::string name;
    if (r.peek() == sort_tag::kEnd) {
      r.skip(1);
      if (r.peek() != sort_tag::kEscape) break;
      r.skip(1);  // 00 FF: the empty name
    } else {
      name = read_text(r);
    }
    FieldName field = FieldName::try_from(std::move(name));
    QuorvaValue value = read_value(r, depth + 1);
    if (sorted && !fields.empty() && !(fields.back().first < field)) sorted = false;
    fields.emplace_back(std::move(field), std::move(value));
  }
  if (!sorted) {
    // Written keys list fields in name order; other orders are accepted, repeats are not.
    std::stable_sort(fields.begin(), fields.end(),
                     [](const Field& a, const Field& b) { return a.first < b.first; });
    auto same_name = [](const Field& a, const Field& b) { return a.first == b.first; };
    if (std::adjacent_find(fields.begin(), fields.end(), same_name) != fields.end()) {
      throw errors::Error("Duplicate element in encoded object");
    }
  }
  return QuorvaObject::try_from_sorted(std::move(fields));
}

double read_float64(SortKeyReader& r) {
  std::span<const uint8_t> b = r.take(8);
  uint64_t key = 0;
  for (uint8_t byte : b) key = (key << 8) | byte;
  uint64_t bits = float64_bits_from_key(key);
  double f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

QuorvaValue read_value(SortKeyReader& r, size_t depth) {
  uint8_t tag = r.take_byte();
  switch (tag) {
    case sort_tag::kNull:
      return QuorvaValue::null();
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x07:
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
      return QuorvaValue::int64(read_tagged_int(tag, r));
    case sort_tag::kFloat64:
      return QuorvaValue::float64(read_float64(r));
    case sort_tag::kFalse:
      return QuorvaValue::boolean(false);
    case sort_tag::kTrue:
      return QuorvaValue::boolean(true);
    case sort_tag::kString:
      return QuorvaString::try_from(read_text(r));
    case sort_tag::kBytes:
      return QuorvaBytes::try_from(read_escaped_bytes(r));
    case sort_tag::kArray:
      return read_array(r, depth);
    case sort_tag::kObject:
      return read_object(r, depth);
    case sort_tag::kEscape:
      throw errors::Error("Escape code used as tag");
    default:
      throw errors::Error(fmt::format("Unrecognized tag: {}", tag));
  }
}

}  // namespace

std::span<const uint8_t> SortKeyReader::take(size_t n) {
  if (remaining() < n) throw_short_input(n, remaining());
  std::span<const uint8_t> out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

int64_t read_tagged_int(uint8_t tag, SortKeyReader& r) {
  int k = tag - sort_tag::kZero;
  if (k == 0) return 0;
  int abs_k = k < 0 ? -k : k;
  size_t n = size_t{1} << (abs_k - 1);  // 1, 2, 4, 8 bytes
  std::span<const uint8_t> b = r.take(n);
  uint64_t u = 0;
  for (uint8_t byte : b) u = (u << 8) | byte;
  // Sign-extend from n bytes.
  unsigned shift = static_cast<unsigned>(64 - 8 * n);
  int64_t value = static_cast<int64_t>(u << shift) >> shift;
  // The narrower widths' ranges: a value the encoder would have written with a smaller tag (or
  // with the other sign) is refused, so each integer has exactly one key.
  static constexpr int64_t kAbove[] = {0, 0, 127, 32767, INT32_MAX};
  static constexpr int64_t kBelow[] = {0, 0, -128, -32768, INT32_MIN};
  bool ok = k > 0 ? value > kAbove[abs_k] : value < kBelow[abs_k];
  if (!ok) throw errors::Error(fmt::format("non-canonical tagged int {} with tag {}", value, tag));
  return value;
}

std::vector<uint8_t> read_escaped_bytes(SortKeyReader& r) {
  std::vector<uint8_t> out;
  read_escaped_into(r, out);
  return out;
}

QuorvaValue read_sort_key(SortKeyReader& r) { return read_value(r, 0); }

std::string TotalOrdF64::debug_string() const {
  std::string out = "TotalOrdF64(";
  append_float(out, f_);
  out += ')';
  return out;
}

}  // namespace quorva::value
