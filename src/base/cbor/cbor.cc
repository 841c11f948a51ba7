#include "base/cbor/cbor.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

namespace quorva::cbor {

namespace {

void head(uint8_t major, uint64_t arg, std::vector<uint8_t>& out) {
  const uint8_t m = static_cast<uint8_t>(major << 5);
  if (arg < 24) {
    out.push_back(static_cast<uint8_t>(m | arg));
  } else if (arg <= 0xff) {
    out.push_back(m | 24);
    out.push_back(static_cast<uint8_t>(arg));
  } else if (arg <= 0xffff) {
    out.push_back(m | 25);
    for (int s = 8; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(arg >> s));
  } else if (arg <= 0xffffffffull) {
    out.push_back(m | 26);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(arg >> s));
  } else {
    out.push_back(m | 27);
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(arg >> s));
  }
}

void encode_double(double d, std::vector<uint8_t>& out) {
  if (auto h = half_bits_exact(d)) {
    out.push_back(0xf9);
    out.push_back(static_cast<uint8_t>(*h >> 8));
    out.push_back(static_cast<uint8_t>(*h));
    return;
  }
  const float f = static_cast<float>(d);
  if (static_cast<double>(f) == d) {
    const uint32_t bits = std::bit_cast<uint32_t>(f);
    out.push_back(0xfa);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(bits >> s));
    return;
  }
  const uint64_t bits = std::bit_cast<uint64_t>(d);
  out.push_back(0xfb);
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(bits >> s));
}

class Decoder {
 public:
  Decoder(std::span<const uint8_t> in, size_t max_depth) : in_(in), max_depth_(max_depth) {}

  json::Value item(size_t depth) {
    const uint8_t initial = byte();
    const uint8_t major = initial >> 5;
    const uint8_t info = initial & 31;
    switch (major) {
      case 0: return json::Value(json::Number::from_u64(argument(info)));
      case 1: {
        const uint64_t n = argument(info);
        if (n > static_cast<uint64_t>(INT64_MAX)) fail("negative integer out of range");
        return json::Value(json::Number::from_i64(-1 - static_cast<int64_t>(n)));
      }
      case 2: fail("byte strings are not supported");
      case 3: return json::Value(text(info));
      case 4: {
        enter(depth);
        json::Array a;
        if (info == 31) {
          while (!at_break()) a.push_back(item(depth + 1));
        } else {
          const uint64_t n = argument(info);
          check_count(n);
          for (uint64_t i = 0; i < n; ++i) a.push_back(item(depth + 1));
        }
        return json::Value(std::move(a));
      }
      case 5: {
        enter(depth);
        json::Object o;
        auto member = [&] {
          const uint8_t k = byte();
          if (k >> 5 != 3) fail("map key is not a text string");
          std::string key = text(k & 31);
          json::Value v = item(depth + 1);
          o.set(std::move(key), std::move(v));
        };
        if (info == 31) {
          while (!at_break()) member();
        } else {
          const uint64_t n = argument(info);
          check_count(n);
          for (uint64_t i = 0; i < n; ++i) member();
        }
        return json::Value(std::move(o));
      }
      case 6:
        argument(info);  // the tag number; the tagged item stands for itself
        return item(depth);
      default:
        break;
    }
    // Major type 7: simple values and floats.
    switch (info) {
      case 20: return json::Value(false);
      case 21: return json::Value(true);
      case 22:
      case 23: return json::Value(nullptr);
      case 25: return json::Value(half_to_double(static_cast<uint16_t>(be(2))));
      case 26: return json::Value(static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(be(4)))));
      case 27: return json::Value(std::bit_cast<double>(be(8)));
      default: fail("unsupported simple value");
    }
  }

  size_t position() const { return pos_; }

  [[noreturn]] void fail(const std::string& what) const {
    throw DecodeError(what + " at offset " + std::to_string(pos_));
  }

 private:
  uint8_t byte() {
    if (pos_ >= in_.size()) fail("unexpected end of input");
    return in_[pos_++];
  }
  uint64_t be(size_t n) {
    if (in_.size() - pos_ < n) fail("unexpected end of input");
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | in_[pos_++];
    return v;
  }
  uint64_t argument(uint8_t info) {
    if (info < 24) return info;
    if (info == 24) return be(1);
    if (info == 25) return be(2);
    if (info == 26) return be(4);
    if (info == 27) return be(8);
    fail("invalid argument");
  }
  // Each element takes at least one byte.
  void check_count(uint64_t n) const {
    if (n > in_.size() - pos_) fail("length beyond the end of input");
  }
  void enter(size_t depth) const {
    if (depth + 1 > max_depth_) fail("recursion limit exceeded");
  }
  bool at_break() {
    if (pos_ >= in_.size()) fail("unexpected end of input");
    if (in_[pos_] == 0xff) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::string text(uint8_t info) {
    std::string s;
    if (info == 31) {
      while (!at_break()) {
        const uint8_t chunk = byte();
        if (chunk >> 5 != 3 || (chunk & 31) == 31) fail("invalid text string chunk");
        s += text(chunk & 31);
      }
      return s;
    }
    const uint64_t n = argument(info);
    if (n > in_.size() - pos_) fail("unexpected end of input");
    s.assign(reinterpret_cast<const char*>(in_.data() + pos_), static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return s;
  }

  std::span<const uint8_t> in_;
  size_t max_depth_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<uint16_t> half_bits_exact(double d) {
  if (std::isnan(d)) return uint16_t{0x7e00};
  if (std::isinf(d)) return d > 0 ? uint16_t{0x7c00} : uint16_t{0xfc00};
  const uint16_t sign = std::signbit(d) ? 0x8000 : 0;
  const double a = std::fabs(d);
  if (a == 0.0) return sign;
  int exp = 0;
  const double mant = std::frexp(a, &exp);  // a = mant * 2^exp, mant in [0.5, 1)
  // Normal halves: 2^-14 <= a < 65520 with 11 significant bits.
  if (exp >= -13 && exp <= 16) {
    const double scaled = mant * 2048.0;  // 11 bits
    if (scaled != std::floor(scaled)) return std::nullopt;
    const uint16_t frac = static_cast<uint16_t>(static_cast<uint32_t>(scaled) - 1024);
    return static_cast<uint16_t>(sign | static_cast<uint16_t>((exp + 14) << 10) | frac);
  }
  // Subnormal halves: multiples of 2^-24 below 2^-14.
  if (exp < -13) {
    const double units = a * 16777216.0;  // a / 2^-24
    if (units != std::floor(units) || units >= 1024) return std::nullopt;
    return static_cast<uint16_t>(sign | static_cast<uint16_t>(units));
  }
  return std::nullopt;
}

double half_to_double(uint16_t h) {
  const int exp = (h >> 10) & 31;
  const int frac = h & 1023;
  double v;
  if (exp == 0) {
    v = std::ldexp(frac, -24);
  } else if (exp == 31) {
    v = frac == 0 ? INFINITY : NAN;
  } else {
    v = std::ldexp(frac + 1024, exp - 25);
  }
  return (h & 0x8000) ? -v : v;
}

void encode_unsigned(uint64_t v, std::vector<uint8_t>& out) { head(0, v, out); }

void encode(const json::Value& value, std::vector<uint8_t>& out) {
  switch (value.kind()) {
    case json::Kind::kNull: out.push_back(0xf6); return;
    case json::Kind::kBool: out.push_back(value.as_bool() ? 0xf5 : 0xf4); return;
    case json::Kind::kNumber: {
      const json::Number& n = value.as_number();
      switch (n.kind()) {
        case json::NumberKind::kUnsigned: head(0, *n.as_u64(), out); return;
        case json::NumberKind::kSigned: {
          const int64_t i = *n.as_i64();
          head(1, static_cast<uint64_t>(-1 - i), out);
          return;
        }
        case json::NumberKind::kFloat: encode_double(n.as_double(), out); return;
      }
      return;
    }
    case json::Kind::kString: {
      const std::string& s = value.as_string();
      head(3, s.size(), out);
      out.insert(out.end(), s.begin(), s.end());
      return;
    }
    case json::Kind::kArray:
      head(4, value.as_array().size(), out);
      for (const auto& e : value.as_array()) encode(e, out);
      return;
    case json::Kind::kObject: encode_object(value.as_object(), out); return;
  }
}

void encode_object(const json::Object& object, std::vector<uint8_t>& out) {
  head(5, object.size(), out);
  for (const auto& m : object) {
    head(3, m.key.size(), out);
    out.insert(out.end(), m.key.begin(), m.key.end());
    encode(m.value, out);
  }
}

std::vector<uint8_t> encode_object(const json::Object& object) {
  std::vector<uint8_t> out;
  encode_object(object, out);
  return out;
}

json::Value decode(std::span<const uint8_t> bytes, size_t max_depth) {
  Decoder d(bytes, max_depth);
  json::Value v = d.item(0);
  if (d.position() != bytes.size()) d.fail("trailing data");
  return v;
}

std::optional<uint64_t> decode_unsigned(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes[0] >> 5 != 0) return std::nullopt;
  try {
    json::Value v = decode(bytes, 1);
    return v.as_number().as_u64();
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

}  // namespace quorva::cbor
