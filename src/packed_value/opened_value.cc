#include "packed_value/opened_value.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "value/size.h"

namespace quorva::packed_value {

static_assert(std::endian::native == std::endian::little, "FlexBuffers slots are little-endian");

using value::FieldName;
using value::QuorvaValue;

namespace {

// FlexBuffers type codes.
enum : uint8_t {
  kNull = 0,
  kInt = 1,
  kUInt = 2,
  kFloat = 3,
  kKey = 4,
  kString = 5,
  kIndirectInt = 6,
  kIndirectUInt = 7,
  kIndirectFloat = 8,
  kMap = 9,
  kVector = 10,
  kVectorInt = 11,
  kVectorString = 15,  // deprecated, still readable
  kVectorInt2 = 16,
  kVectorFloat4 = 24,
  kBlob = 25,
  kBool = 26,
  kVectorBool = 36,
};

// The failures are kept out of line so that the checked reads below stay small enough to inline.
[[noreturn, gnu::cold]] void out_of_bounds(size_t pos, size_t len, size_t size) {
  throw errors::Error(fmt::format(
      "packed value out of bounds: {} bytes at offset {} in a buffer of {} bytes", len, pos, size));
}

[[noreturn, gnu::cold]] void offset_before_buffer(uint64_t off, size_t slot) {
  throw errors::Error(fmt::format("packed offset {} at {} points before the buffer", off, slot));
}

[[noreturn, gnu::cold]] void prefix_before_buffer(size_t back, size_t pos) {
  throw errors::Error(fmt::format(
      "packed prefix of {} bytes before offset {} starts before the buffer", back, pos));
}

[[noreturn]] void unexpected_type(std::string_view name) {
  throw errors::Error(fmt::format("Unexpected buffer type: {}", name));
}

[[gnu::always_inline]] inline bool in_bounds(PackedBytes b, size_t pos, size_t len) noexcept {
  return pos <= b.size && len <= b.size - pos;
}

// pos + i * width, saturated so that an overflow reads as out of bounds.
[[gnu::always_inline]] inline size_t slot_at(size_t pos, size_t i, size_t width) noexcept {
  if (i > (SIZE_MAX - pos) / width) return SIZE_MAX;
  return pos + i * width;
}

[[gnu::always_inline]] inline uint64_t read_uint_unchecked(const uint8_t* p,
                                                         uint8_t width) noexcept {
  switch (width) {
    case 1:
      return *p;
    case 2: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    default: {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return v;
    }
  }
}

[[gnu::always_inline]] inline uint64_t read_uint(PackedBytes b, size_t pos, uint8_t width) {
  if (!in_bounds(b, pos, width)) out_of_bounds(pos, width, b.size);
  return read_uint_unchecked(b.data + pos, width);
}

int64_t read_int(PackedBytes b, size_t pos, uint8_t width) {
  uint64_t u = read_uint(b, pos, width);
  switch (width) {
    case 1:
      return static_cast<int8_t>(u);
    case 2:
      return static_cast<int16_t>(u);
    case 4:
      return static_cast<int32_t>(u);
    default:
      return static_cast<int64_t>(u);
  }
}

double read_float(PackedBytes b, size_t pos, uint8_t width) {
  if (width == 4) {
    auto bits = static_cast<uint32_t>(read_uint(b, pos, 4));
    return static_cast<double>(std::bit_cast<float>(bits));
  }
  if (width == 8) return std::bit_cast<double>(read_uint(b, pos, 8));
  throw errors::Error(fmt::format("packed float of {} bytes", width));
}

bool valid_width(uint64_t w) noexcept { return w == 1 || w == 2 || w == 4 || w == 8; }

// The position an offset slot points at (offsets always point backwards).
[[gnu::always_inline]] inline size_t indirect(PackedBytes b, size_t slot, uint8_t width) {
  uint64_t off = read_uint(b, slot, width);
  if (off > slot) offset_before_buffer(off, slot);
  return slot - static_cast<size_t>(off);
}

// The `index`-th prefix word before `pos` (1: the length, 2 and 3: a map's key width and keys).
[[gnu::always_inline]] inline size_t prefix_at(size_t pos, uint8_t width, size_t index) {
  size_t back = index * width;
  if (back > pos) prefix_before_buffer(back, pos);
  return pos - back;
}

// The first fault of a UTF-8 text, or npos.
size_t utf8_fault(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: most stored text is ASCII.
    if (n - i >= 8) {
      uint64_t word;
      std::memcpy(&word, s + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t min;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return i;
    }
    if (n - i < len) return i;
    for (size_t k = 1; k < len; ++k) {
      uint8_t cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::string_view::npos;
}

// Length-prefixed bytes (String and Blob) at `pos`.
std::span<const uint8_t> sized_bytes(PackedBytes b, size_t pos, uint8_t width) {
  auto len = read_uint(b, prefix_at(pos, width, 1), width);
  if (!in_bounds(b, pos, len)) out_of_bounds(pos, len, b.size);
  return {b.data + pos, static_cast<size_t>(len)};
}

// A key's bytes: from `start` up to its zero byte or the end of the buffer.
std::string_view key_text(PackedBytes b, size_t start) noexcept {
  const auto* p = b.data + start;
  size_t avail = b.size - start;
  const void* zero = std::memchr(p, 0, avail);
  size_t len = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - p) : avail;
  return {reinterpret_cast<const char*>(p), len};
}

// The start of key `i`'s bytes, or nothing when the entry cannot be followed.
std::optional<size_t> key_start(PackedBytes b, size_t keys_pos, uint8_t key_width, size_t i) {
  size_t slot = slot_at(keys_pos, i, key_width);
  if (!in_bounds(b, slot, key_width)) return std::nullopt;
  uint64_t off = read_uint_unchecked(b.data + slot, key_width);
  if (off > slot) return std::nullopt;
  return slot - static_cast<size_t>(off);
}

}  // namespace

namespace detail {

OpenedValue open_slot(PackedBytes b, size_t slot, uint8_t parent_width, uint8_t packed_type) {
  uint8_t type = packed_type >> 2;
  auto width = static_cast<uint8_t>(1u << (packed_type & 3));
  switch (type) {
    case kNull:
      return OpenedValue();
    case kInt:
      return OpenedValue(OpenedValue::Variant(std::in_place_index<1>, read_int(b, slot, parent_width)));
    case kFloat:
      return OpenedValue(
          OpenedValue::Variant(std::in_place_index<2>, read_float(b, slot, parent_width)));
    case kBool:
      return OpenedValue(
          OpenedValue::Variant(std::in_place_index<3>, read_uint(b, slot, parent_width) != 0));
    case kUInt:
    case kIndirectUInt:
      unexpected_type("UInt");
    case kKey:
      unexpected_type("Key");
    case kIndirectInt:
      return OpenedValue(OpenedValue::Variant(std::in_place_index<1>,
                                              read_int(b, indirect(b, slot, parent_width), width)));
    case kIndirectFloat:
      return OpenedValue(OpenedValue::Variant(
          std::in_place_index<2>, read_float(b, indirect(b, slot, parent_width), width)));
    case kString: {
      auto bytes = sized_bytes(b, indirect(b, slot, parent_width), width);
      std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      size_t fault = utf8_fault(text);
      if (fault != std::string_view::npos) {
        throw errors::Error(fmt::format("invalid UTF-8 in a packed string at byte {}", fault));
      }
      return OpenedValue(OpenedValue::Variant(std::in_place_index<4>, OpenedString(text)));
    }
    case kBlob:
      return OpenedValue(OpenedValue::Variant(std::in_place_index<5>,
                                              sized_bytes(b, indirect(b, slot, parent_width), width)));
    case kMap: {
      size_t pos = indirect(b, slot, parent_width);
      size_t keys_slot = prefix_at(pos, width, 3);
      OpenedObject o;
      o.buf_ = b;
      o.values_pos_ = pos;
      o.width_ = width;
      o.len_ = static_cast<size_t>(read_uint(b, prefix_at(pos, width, 1), width));
      uint64_t key_width = read_uint(b, prefix_at(pos, width, 2), width);
      if (!valid_width(key_width)) {
        throw errors::Error(fmt::format("invalid packed key width {}", key_width));
      }
      o.key_width_ = static_cast<uint8_t>(key_width);
      o.keys_pos_ = indirect(b, keys_slot, width);
      // A walk stops where the keys or the value slots run out (they never do in buffers this
      // system writes; the bound keeps a damaged length from walking far past the bytes).
      size_t keys_len = 0;
      if (o.keys_pos_ >= o.key_width_) {
        keys_len = static_cast<size_t>(
            read_uint_unchecked(b.data + o.keys_pos_ - o.key_width_, o.key_width_));
      }
      keys_len = std::min(keys_len, (b.size - o.keys_pos_) / o.key_width_);
      o.walk_len_ = std::min({o.len_, keys_len, (b.size - pos) / width});
      return OpenedValue(OpenedValue::Variant(std::in_place_index<7>, o));
    }
    default:
      break;
  }
  bool vector = type == kVector || (type >= kVectorInt && type <= kVectorFloat4) ||
                type == kVectorBool;
  if (!vector) throw errors::Error(fmt::format("invalid packed type code {}", type));
  OpenedArray a;
  a.buf_ = b;
  a.width_ = width;
  a.pos_ = indirect(b, slot, parent_width);
  if (type >= kVectorInt2 && type <= kVectorFloat4) {
    // Fixed-length typed vectors store no length.
    a.len_ = static_cast<size_t>((type - kVectorInt2) / 3 + 2);
    a.elem_type_ = static_cast<uint8_t>((type - kVectorInt2) % 3 + kInt);
  } else {
    a.len_ = static_cast<size_t>(read_uint(b, prefix_at(a.pos_, width, 1), width));
    if (type == kVectorBool) {
      a.elem_type_ = kBool;
    } else if (type != kVector) {
      a.elem_type_ = static_cast<uint8_t>(type - kVectorInt + kInt);
    }
  }
  return OpenedValue(OpenedValue::Variant(std::in_place_index<6>, a));
}

}  // namespace detail

OpenedValue OpenedArray::get(size_t i) const {
  size_t slot = slot_at(pos_, i, width_);
  if (elem_type_ != 0) {
    // Typed elements share the vector's type; their own offsets (strings of the deprecated string
    // vector) have a 1-byte length prefix.
    return detail::open_slot(buf_, slot, width_, static_cast<uint8_t>(elem_type_ << 2));
  }
  size_t type_pos = slot_at(slot_at(pos_, len_, width_), i, 1);
  if (!in_bounds(buf_, type_pos, 1)) out_of_bounds(type_pos, 1, buf_.size);
  return detail::open_slot(buf_, slot, width_, buf_.data[type_pos]);
}

std::optional<OpenedValue> OpenedObject::get(std::string_view name) const {
  const auto* wanted = reinterpret_cast<const uint8_t*>(name.data());
  size_t lo = 0;
  size_t hi = len_;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    std::optional<size_t> start = key_start(buf_, keys_pos_, key_width_, mid);
    if (!start) return std::nullopt;
    // Key bytes up to their zero byte or the end of the buffer, against the name's bytes; a
    // prefix sorts first.
    const uint8_t* key = buf_.data + *start;
    size_t avail = buf_.size - *start;
    int order = 0;
    size_t j = 0;
    for (; j < name.size(); ++j) {
      if (j == avail || key[j] == 0) {
        order = -1;
        break;
      }
      if (key[j] != wanted[j]) {
        order = key[j] < wanted[j] ? -1 : 1;
        break;
      }
    }
    if (order == 0 && j < avail && key[j] != 0) order = 1;
    if (order < 0) {
      lo = mid + 1;
    } else if (order > 0) {
      hi = mid;
    } else {
      size_t slot = slot_at(values_pos_, mid, width_);
      size_t type_pos = slot_at(slot_at(values_pos_, len_, width_), mid, 1);
      if (!in_bounds(buf_, type_pos, 1)) out_of_bounds(type_pos, 1, buf_.size);
      return detail::open_slot(buf_, slot, width_, buf_.data[type_pos]);
    }
  }
  return std::nullopt;
}

std::string_view OpenedObject::key_at(size_t i) const noexcept {
  std::optional<size_t> start = key_start(buf_, keys_pos_, key_width_, i);
  return start ? key_text(buf_, *start) : std::string_view();
}

OpenedValue OpenedObject::value_at(size_t i) const {
  size_t slot = slot_at(values_pos_, i, width_);
  size_t type_pos = slot_at(slot_at(values_pos_, len_, width_), i, 1);
  if (!in_bounds(buf_, slot, width_) || !in_bounds(buf_, type_pos, 1)) return OpenedValue();
  return detail::open_slot(buf_, slot, width_, buf_.data[type_pos]);
}

OpenedValue open_root(std::span<const uint8_t> bytes) {
  PackedBytes b{bytes.data(), bytes.size()};
  if (b.size <= 2) {
    throw errors::Error(fmt::format("packed buffer of {} bytes is too short", b.size));
  }
  uint8_t width = b.data[b.size - 1];
  uint8_t packed_type = b.data[b.size - 2];
  if (!valid_width(width) || width > b.size - 2) {
    throw errors::Error(fmt::format("invalid packed root width {}", width));
  }
  return detail::open_slot(b, b.size - 2 - width, width, packed_type);
}

namespace {

QuorvaValue convert(const OpenedValue& v, size_t depth) {
  switch (v.kind()) {
    case Kind::Null:
      return QuorvaValue::null();
    case Kind::Int64:
      return QuorvaValue::int64(v.int64());
    case Kind::Float64:
      return QuorvaValue::float64(v.float64());
    case Kind::Boolean:
      return QuorvaValue::boolean(v.boolean());
    case Kind::String:
      return QuorvaValue::string(v.string().as_str());
    case Kind::Bytes:
      return value::QuorvaBytes::try_from(v.bytes());
    default:
      break;
  }
  // Damaged buffers can nest far deeper than any value may; stop where the nesting check of the
  // constructors would, before the recursion gets deep.
  if (depth >= value::MAX_NESTING) throw value::too_nested_error(value::MAX_NESTING + 1);
  if (v.kind() == Kind::Array) {
    const OpenedArray& a = v.array();
    std::vector<QuorvaValue> elements;
    // A damaged buffer may claim any length: reserve no more than a value may hold.
    elements.reserve(std::min<size_t>(a.len(), value::MAX_ARRAY_LEN));
    for (size_t i = 0; i < a.len(); ++i) elements.push_back(convert(a.get(i), depth + 1));
    return value::QuorvaArray::try_from(std::move(elements));
  }
  const OpenedObject& o = v.object();
  std::vector<value::Field> fields;
  fields.reserve(std::min<size_t>(o.len(), value::MAX_OBJECT_FIELDS));
  bool ascending = true;
  for (size_t i = 0; i < o.len(); ++i) {
    OpenedValue field = o.value_at(i);
    FieldName name = FieldName::from_str(o.key_at(i));
    if (!fields.empty() && !(fields.back().first < name)) ascending = false;
    fields.emplace_back(std::move(name), convert(field, depth + 1));
  }
  if (ascending) return value::QuorvaObject::try_from_sorted(std::move(fields));
  // Only damaged buffers get here: sort by name, the later of equal names winning.
  value::FieldMap map;
  for (auto& [name, field] : fields) map.insert_or_assign(std::move(name), std::move(field));
  return value::QuorvaObject::try_from(std::move(map));
}

}  // namespace

QuorvaValue to_value(const OpenedValue& v) { return convert(v, 0); }

QuorvaValue to_value(std::span<const uint8_t> bytes) { return convert(open_root(bytes), 0); }

std::string OpenedValue::debug_string() const {
  try {
    return to_value(*this).debug_string();
  } catch (const errors::Error& e) {
    return "OpenedValue(invalid: " + e.display();
  }
}

}  // namespace quorva::packed_value
