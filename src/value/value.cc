#include "value/value.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "base/error/error.h"
#include "base/error/panic.h"
#include "value/identifier.h"

namespace quorva::value {

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Null: return "Null";
    case Kind::Int64: return "Int64";
    case Kind::Float64: return "Float64";
    case Kind::Boolean: return "Boolean";
    case Kind::String: return "String";
    case Kind::Bytes: return "Bytes";
    case Kind::Array: return "Array";
    case Kind::Object: return "Object";
  }
  return "Unknown";
}

// ---------------------------------------------------------------------------------------------
// Payload constructors

namespace {
// Owned strings at least this long are adopted rather than copied next to the header.
constexpr size_t kAdoptStringLen = 256;
}  // namespace

QuorvaString QuorvaString::make(std::string_view text) {
  QuorvaString s;
  if (!text.empty()) {
    // Terminated like a std::string's text: some readers (the packed-value builder) copy the
    // byte past the end.
    void* block = ::operator new(sizeof(Rep) + text.size() + 1);
    char* chars = static_cast<char*>(block) + sizeof(Rep);
    std::memcpy(chars, text.data(), text.size());
    chars[text.size()] = '\0';
    auto* rep = new (block) Rep;
    rep->text = std::string_view(chars, text.size());
    s.rep_ = detail::Rc<Rep>::adopt(rep);
  }
  return s;
}

void QuorvaString::Rep::destroy(Rep* rep) noexcept {
  rep->~Rep();
  ::operator delete(static_cast<void*>(rep));
}

QuorvaString QuorvaString::try_from(std::string_view text) {
  check_system_size(static_cast<uint64_t>(text.size()) + 2);
  return make(text);
}

QuorvaString QuorvaString::try_from(std::string text) {
  check_system_size(static_cast<uint64_t>(text.size()) + 2);
  if (text.size() < kAdoptStringLen) return make(text);
  QuorvaString s;
  auto* rep = new (::operator new(sizeof(Rep))) Rep;
  rep->owned = std::move(text);
  rep->text = rep->owned;
  s.rep_ = detail::Rc<Rep>::adopt(rep);
  return s;
}

std::string QuorvaString::debug_string() const { return quote_text(as_str()); }

QuorvaBytes QuorvaBytes::try_from(std::vector<uint8_t> bytes) {
  check_system_size(static_cast<uint64_t>(bytes.size()) + 2);
  QuorvaBytes b;
  if (!bytes.empty()) {
    auto* rep = new Rep;
    bytes.shrink_to_fit();
    rep->bytes = std::move(bytes);
    b.rep_ = detail::Rc<Rep>::adopt(rep);
  }
  return b;
}

namespace {

std::strong_ordering compare_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  size_t n = std::min(a.size(), b.size());
  if (n > 0) {
    if (int c = std::memcmp(a.data(), b.data(), n); c != 0) return c <=> 0;
  }
  return a.size() <=> b.size();
}

void append_base64(std::string& out, std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t n = bytes[i] << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
}

}  // namespace

bool operator==(const QuorvaBytes& a, const QuorvaBytes& b) noexcept {
  return a.rep_.get() == b.rep_.get() || compare_bytes(a.as_span(), b.as_span()) == 0;
}

std::strong_ordering operator<=>(const QuorvaBytes& a, const QuorvaBytes& b) noexcept {
  return compare_bytes(a.as_span(), b.as_span());
}

std::string QuorvaBytes::display() const {
  std::string out = "b\"";
  append_base64(out, as_span());
  out += '"';
  return out;
}

std::string QuorvaBytes::debug_string() const {
  std::string out = "QuorvaBytes([";
  bool first = true;
  for (uint8_t b : as_span()) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(b);
  }
  out += "])";
  return out;
}

QuorvaArray QuorvaArray::try_from(std::vector<QuorvaValue> elements) {
  CompositeSize cs = check_array(elements);
  QuorvaArray a;
  if (!elements.empty()) {
    auto* rep = new Rep;
    elements.shrink_to_fit();
    rep->elements = std::move(elements);
    rep->size = cs.size;
    rep->nesting = cs.nesting;
    a.rep_ = detail::Rc<Rep>::adopt(rep);
  }
  return a;
}

std::vector<QuorvaValue> QuorvaArray::into_vec() && {
  if (!rep_) return {};
  if (rep_.unique()) return std::move(rep_.unique_mut()->elements);
  return rep_->elements;
}

namespace {

struct FieldNameLess {
  bool operator()(const Field& f, std::string_view name) const { return f.first.as_str() < name; }
};

}  // namespace

QuorvaObject QuorvaObject::try_from(FieldMap fields) {
  check_object(fields);
  std::vector<Field> sorted;
  sorted.reserve(fields.size());
  while (!fields.empty()) {
    auto node = fields.extract(fields.begin());
    sorted.emplace_back(std::move(node.key()), std::move(node.mapped()));
  }
  return build(std::move(sorted));
}

QuorvaObject QuorvaObject::try_from_sorted(std::vector<Field> fields) {
  for (size_t i = 1; i < fields.size(); ++i) {
    if (!(fields[i - 1].first < fields[i].first)) {
      throw errors::Error(fmt::format(
          "Object fields must be in ascending order without repeats: {} follows {}",
          fields[i].first.debug_string(), fields[i - 1].first.debug_string()));
    }
  }
  return build(std::move(fields));
}

QuorvaObject QuorvaObject::build(std::vector<Field> fields) {
  CompositeSize cs = check_object(fields);
  QuorvaObject o;
  if (fields.empty()) return o;
  auto* rep = new Rep;
  fields.shrink_to_fit();
  rep->fields = std::move(fields);
  rep->size = cs.size;
  rep->nesting = cs.nesting;
  o.rep_ = detail::Rc<Rep>::adopt(rep);
  return o;
}

const QuorvaValue* QuorvaObject::get(std::string_view name) const noexcept {
  auto fs = fields();
  auto it = std::lower_bound(fs.begin(), fs.end(), name, FieldNameLess{});
  if (it == fs.end() || it->first.as_str() != name) return nullptr;
  return &it->second;
}

const QuorvaValue* QuorvaObject::get_path(const FieldPath& path) const noexcept {
  const QuorvaObject* obj = this;
  const QuorvaValue* found = nullptr;
  for (const auto& name : path.fields()) {
    if (found != nullptr) {
      obj = found->as_object();
      if (obj == nullptr) return nullptr;
    }
    found = obj->get(name.as_str());
    if (found == nullptr) return nullptr;
  }
  return found;
}

QuorvaObject QuorvaObject::insert(FieldName name, QuorvaValue value) const {
  auto fs = fields();
  auto it = std::lower_bound(fs.begin(), fs.end(), name.as_str(), FieldNameLess{});
  size_t pos = static_cast<size_t>(it - fs.begin());
  bool replace = it != fs.end() && it->first == name;
  std::vector<Field> next;
  next.reserve(fs.size() + (replace ? 0 : 1));
  next.insert(next.end(), fs.begin(), fs.begin() + static_cast<ptrdiff_t>(pos));
  next.emplace_back(std::move(name), std::move(value));
  next.insert(next.end(), fs.begin() + static_cast<ptrdiff_t>(pos + (replace ? 1 : 0)), fs.end());
  return build(std::move(next));
}

QuorvaObject QuorvaObject::filter_system_fields() const {
  std::vector<Field> kept;
  for (const auto& f : fields()) {
    if (!f.first.is_system()) kept.push_back(f);
  }
  try {
    return build(std::move(kept));
  } catch (const errors::Error&) {
    QUORVA_PANIC("Filtering an object should always produce a smaller, thus valid object");
  }
}

std::vector<Field> QuorvaObject::into_fields() && {
  if (!rep_) return {};
  if (rep_.unique()) return std::move(rep_.unique_mut()->fields);
  return rep_->fields;
}

FieldMap QuorvaObject::into_map() && {
  std::vector<Field> fs = std::move(*this).into_fields();
  FieldMap map;
  for (auto& f : fs) map.emplace_hint(map.end(), std::move(f.first), std::move(f.second));
  return map;
}

// ---------------------------------------------------------------------------------------------
// Order and equality

namespace {

int64_t float_key(double f) {
  auto k = std::bit_cast<int64_t>(f);
  if (k < 0) k ^= INT64_C(0x7FFFFFFFFFFFFFFF);
  return k;
}

}  // namespace

bool operator==(const QuorvaArray& a, const QuorvaArray& b) noexcept {
  if (a.rep_.get() == b.rep_.get()) return true;
  auto x = a.elements(), y = b.elements();
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (!(x[i] == y[i])) return false;
  }
  return true;
}

std::strong_ordering operator<=>(const QuorvaArray& a, const QuorvaArray& b) noexcept {
  if (a.rep_.get() == b.rep_.get()) return std::strong_ordering::equal;
  auto x = a.elements(), y = b.elements();
  size_t n = std::min(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    if (auto c = cmp(x[i], y[i]); c != 0) return c;
  }
  return x.size() <=> y.size();
}

bool operator==(const QuorvaObject& a, const QuorvaObject& b) noexcept {
  if (a.rep_.get() == b.rep_.get()) return true;
  auto x = a.fields(), y = b.fields();
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (!(x[i].first == y[i].first) || !(x[i].second == y[i].second)) return false;
  }
  QUORVA_CHECK(a.size() == b.size() && a.nesting() == b.nesting(),
               "equal objects with different cached size or nesting");
  return true;
}

std::strong_ordering operator<=>(const QuorvaObject& a, const QuorvaObject& b) noexcept {
  if (a.rep_.get() == b.rep_.get()) return std::strong_ordering::equal;
  auto x = a.fields(), y = b.fields();
  size_t n = std::min(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    if (auto c = x[i].first <=> y[i].first; c != 0) return c;
    if (auto c = cmp(x[i].second, y[i].second); c != 0) return c;
  }
  return x.size() <=> y.size();
}

std::strong_ordering cmp(const QuorvaValue& a, const QuorvaValue& b) noexcept {
  if (auto c = a.v_.index() <=> b.v_.index(); c != 0) return c;
  switch (a.kind()) {
    case Kind::Null: return std::strong_ordering::equal;
    case Kind::Int64: return std::get<int64_t>(a.v_) <=> std::get<int64_t>(b.v_);
    case Kind::Float64:
      return float_key(std::get<double>(a.v_)) <=> float_key(std::get<double>(b.v_));
    case Kind::Boolean: return std::get<bool>(a.v_) <=> std::get<bool>(b.v_);
    case Kind::String: return std::get<QuorvaString>(a.v_) <=> std::get<QuorvaString>(b.v_);
    case Kind::Bytes: return std::get<QuorvaBytes>(a.v_) <=> std::get<QuorvaBytes>(b.v_);
    case Kind::Array: return std::get<QuorvaArray>(a.v_) <=> std::get<QuorvaArray>(b.v_);
    case Kind::Object: return std::get<QuorvaObject>(a.v_) <=> std::get<QuorvaObject>(b.v_);
  }
  return std::strong_ordering::equal;
}

bool operator==(const QuorvaValue& a, const QuorvaValue& b) noexcept {
  if (a.v_.index() != b.v_.index()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Int64: return std::get<int64_t>(a.v_) == std::get<int64_t>(b.v_);
    case Kind::Float64:
      return std::bit_cast<uint64_t>(std::get<double>(a.v_)) ==
             std::bit_cast<uint64_t>(std::get<double>(b.v_));
    case Kind::Boolean: return std::get<bool>(a.v_) == std::get<bool>(b.v_);
    case Kind::String: return std::get<QuorvaString>(a.v_) == std::get<QuorvaString>(b.v_);
    case Kind::Bytes: return std::get<QuorvaBytes>(a.v_) == std::get<QuorvaBytes>(b.v_);
    case Kind::Array: return std::get<QuorvaArray>(a.v_) == std::get<QuorvaArray>(b.v_);
    case Kind::Object: return std::get<QuorvaObject>(a.v_) == std::get<QuorvaObject>(b.v_);
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Conversions

QuorvaValue QuorvaValue::optional_string(std::optional<std::string> text) {
  if (!text) return null();
  return string(std::move(*text));
}

QuorvaValue QuorvaValue::from_field_name(const FieldName& name) {
  return QuorvaString::try_from(name.as_str());
}

QuorvaValue QuorvaValue::from_field_path(const FieldPath& path) {
  return QuorvaString::try_from(path.to_string());
}

QuorvaValue QuorvaValue::from_field_paths(const std::vector<FieldPath>& paths) {
  std::vector<QuorvaValue> elements;
  elements.reserve(paths.size());
  for (const auto& p : paths) elements.push_back(from_field_path(p));
  return QuorvaArray::try_from(std::move(elements));
}

int64_t QuorvaValue::into_int64() const {
  if (auto* p = std::get_if<int64_t>(&v_)) return *p;
  throw errors::Error("Value must be an integer");
}

std::string QuorvaValue::into_string() const {
  if (auto* p = std::get_if<QuorvaString>(&v_)) return p->to_string();
  throw errors::Error("Value must be a string");
}

QuorvaObject QuorvaValue::into_object() const {
  if (auto* p = std::get_if<QuorvaObject>(&v_)) return *p;
  throw errors::Error("Value must be an Object");
}

uint64_t QuorvaValue::size() const noexcept {
  switch (kind()) {
    case Kind::Null: return 1;
    case Kind::Int64: return 9;
    case Kind::Float64: return 9;
    case Kind::Boolean: return 1;
    case Kind::String: return std::get<QuorvaString>(v_).size();
    case Kind::Bytes: return std::get<QuorvaBytes>(v_).size();
    case Kind::Array: return std::get<QuorvaArray>(v_).size();
    case Kind::Object: return std::get<QuorvaObject>(v_).size();
  }
  return 0;
}

uint64_t QuorvaValue::nesting() const noexcept {
  if (auto* a = std::get_if<QuorvaArray>(&v_)) return a->nesting();
  if (auto* o = std::get_if<QuorvaObject>(&v_)) return o->nesting();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Printed forms

void append_float(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f < 0 ? "-inf" : "inf";
    return;
  }
  if (std::signbit(f)) out += '-';
  double mag = std::fabs(f);
  // Shortest round-trip digits in scientific form: d[.ddd]e[+-]xx.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), mag, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  if (mag >= 1e16 || (mag != 0.0 && mag < 1e-4)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exp);
    return;
  }
  if (exp >= 0) {
    size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
}

std::string format_float(double f) {
  std::string out;
  append_float(out, f);
  return out;
}

void QuorvaValue::append_display(std::string& out) const {
  switch (kind()) {
    case Kind::Null: out += "null"; return;
    case Kind::Int64: out += std::to_string(std::get<int64_t>(v_)); return;
    case Kind::Float64: append_float(out, std::get<double>(v_)); return;
    case Kind::Boolean: out += std::get<bool>(v_) ? "true" : "false"; return;
    case Kind::String: append_quoted_text(out, std::get<QuorvaString>(v_).as_str()); return;
    case Kind::Bytes:
      out += "b\"";
      append_base64(out, std::get<QuorvaBytes>(v_).as_span());
      out += '"';
      return;
    case Kind::Array:
      display_composite(out, "[", "]", std::get<QuorvaArray>(v_),
                        [](std::string& o, const QuorvaValue& v) { v.append_display(o); });
      return;
    case Kind::Object:
      display_composite(out, "{", "}", std::get<QuorvaObject>(v_),
                        [](std::string& o, const Field& f) {
                          o += f.first.as_str();
                          o += ": ";
                          f.second.append_display(o);
                        });
      return;
  }
}

namespace {

void append_object_debug(std::string& out, const QuorvaObject& obj) {
  out += fmt::format("QuorvaObject {{ nesting: {}, size: {}, fields: ", obj.nesting(), obj.size());
  display_composite(out, "{", "}", obj, [](std::string& o, const Field& f) {
    append_quoted_text(o, f.first.as_str());
    o += ": ";
    f.second.append_debug(o);
  });
  out += " }";
}

void append_array_debug(std::string& out, const QuorvaArray& arr) {
  display_composite(out, "[", "]", arr,
                    [](std::string& o, const QuorvaValue& v) { v.append_debug(o); });
}

}  // namespace

void QuorvaValue::append_debug(std::string& out) const {
  switch (kind()) {
    case Kind::Null: out += "Null"; return;
    case Kind::Int64: out += fmt::format("Int64({})", std::get<int64_t>(v_)); return;
    case Kind::Float64:
      out += "Float64(";
      append_float(out, std::get<double>(v_));
      out += ')';
      return;
    case Kind::Boolean: out += std::get<bool>(v_) ? "Boolean(true)" : "Boolean(false)"; return;
    case Kind::String:
      out += "String(";
      append_quoted_text(out, std::get<QuorvaString>(v_).as_str());
      out += ')';
      return;
    case Kind::Bytes:
      out += "Bytes(" + std::get<QuorvaBytes>(v_).debug_string() + ")";
      return;
    case Kind::Array:
      out += "Array(";
      append_array_debug(out, std::get<QuorvaArray>(v_));
      out += ')';
      return;
    case Kind::Object:
      out += "Object(";
      append_object_debug(out, std::get<QuorvaObject>(v_));
      out += ')';
      return;
  }
}

std::string QuorvaValue::display() const {
  std::string out;
  append_display(out);
  return out;
}

std::string QuorvaValue::debug_string() const {
  std::string out;
  append_debug(out);
  return out;
}

std::string QuorvaArray::display() const { return QuorvaValue(*this).display(); }

std::string QuorvaArray::debug_string() const {
  std::string out;
  append_array_debug(out, *this);
  return out;
}

std::string QuorvaObject::display() const { return QuorvaValue(*this).display(); }

std::string QuorvaObject::debug_string() const {
  std::string out;
  append_object_debug(out, *this);
  return out;
}

}  // namespace quorva::value
