#include <cstring>

#include "base/error/panic.h"
#include "base/json/json.h"

namespace quorva::json {

// ---------------------------------------------------------------------------------------------
// Number

Number Number::from_u64(uint64_t v) {
  Number n;
  n.kind_ = NumberKind::kUnsigned;
  n.u64_ = v;
  n.double_ = static_cast<double>(v);
  return n;
}

Number Number::from_i64(int64_t v) {
  if (v >= 0) return from_u64(static_cast<uint64_t>(v));
  Number n;
  n.kind_ = NumberKind::kSigned;
  n.i64_ = v;
  n.double_ = static_cast<double>(v);
  return n;
}

Number Number::from_double(double v) {
  Number n;
  n.kind_ = NumberKind::kFloat;
  n.integer_literal_ = false;
  n.double_ = v;
  return n;
}

std::optional<int64_t> Number::as_i64() const {
  switch (kind_) {
    case NumberKind::kSigned:
      return i64_;
    case NumberKind::kUnsigned:
      if (u64_ <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u64_);
      return std::nullopt;
    case NumberKind::kFloat:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<uint64_t> Number::as_u64() const {
  if (kind_ == NumberKind::kUnsigned) return u64_;
  return std::nullopt;
}

bool operator==(const Number& a, const Number& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case NumberKind::kUnsigned:
      return a.u64_ == b.u64_;
    case NumberKind::kSigned:
      return a.i64_ == b.i64_;
    case NumberKind::kFloat:
      return std::memcmp(&a.double_, &b.double_, sizeof(double)) == 0;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Object

Object::Object(std::initializer_list<Member> members) : members_(members) {}

const Value* Object::find(std::string_view key) const {
  for (const auto& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Object::find(std::string_view key) {
  for (auto& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value& Object::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  return push_back(std::move(key), std::move(value));
}

Value& Object::push_back(std::string key, Value value) {
  members_.push_back(Member{std::move(key), std::move(value)});
  return members_.back().value;
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

// ---------------------------------------------------------------------------------------------
// Value

Value::Value(const Value& other) : kind_(Kind::kNull) { copy_from(other); }

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    destroy();
    move_from(std::move(copy));
  }
  return *this;
}

Value& Value::move_assign_slow(Value&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this value (assigning a member to its parent): take it out first.
    Value taken;
    taken.move_from(std::move(other));
    destroy();
    move_from(std::move(taken));
  }
  return *this;
}

void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::kString:
      string_.~basic_string();
      break;
    case Kind::kArray:
      array_.~Array();
      break;
    case Kind::kObject:
      object_.~Object();
      break;
    default:
      break;
  }
  kind_ = Kind::kNull;
}

void Value::copy_from(const Value& other) {
  switch (other.kind_) {
    case Kind::kNull:
      break;
    case Kind::kBool:
      bool_ = other.bool_;
      break;
    case Kind::kNumber:
      new (&number_) Number(other.number_);
      break;
    case Kind::kString:
      new (&string_) std::string(other.string_);
      break;
    case Kind::kArray:
      new (&array_) Array(other.array_);
      break;
    case Kind::kObject:
      new (&object_) Object(other.object_);
      break;
  }
  kind_ = other.kind_;
}

bool Value::as_bool() const {
  QUORVA_CHECK(kind_ == Kind::kBool, "json::Value is not a boolean");
  return bool_;
}
const Number& Value::as_number() const {
  QUORVA_CHECK(kind_ == Kind::kNumber, "json::Value is not a number");
  return number_;
}
const std::string& Value::as_string() const {
  QUORVA_CHECK(kind_ == Kind::kString, "json::Value is not a string");
  return string_;
}
std::string& Value::as_string() {
  QUORVA_CHECK(kind_ == Kind::kString, "json::Value is not a string");
  return string_;
}
const Array& Value::as_array() const {
  QUORVA_CHECK(kind_ == Kind::kArray, "json::Value is not an array");
  return array_;
}
Array& Value::as_array() {
  QUORVA_CHECK(kind_ == Kind::kArray, "json::Value is not an array");
  return array_;
}
const Object& Value::as_object() const {
  QUORVA_CHECK(kind_ == Kind::kObject, "json::Value is not an object");
  return object_;
}
Object& Value::as_object() {
  QUORVA_CHECK(kind_ == Kind::kObject, "json::Value is not an object");
  return object_;
}

const Value* Value::find(std::string_view key) const {
  return kind_ == Kind::kObject ? object_.find(key) : nullptr;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return a.bool_ == b.bool_;
    case Kind::kNumber:
      return a.number_ == b.number_;
    case Kind::kString:
      return a.string_ == b.string_;
    case Kind::kArray:
      return a.array_ == b.array_;
    case Kind::kObject:
      return a.object_ == b.object_;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Errors

std::string write_path(const std::vector<PathSegment>& path) {
  if (path.empty()) return ".";
  std::string out;
  bool first = true;
  for (const auto& seg : path) {
    switch (seg.type) {
      case PathSegment::Type::kIndex:
        out += '[';
        out += std::to_string(seg.index);
        out += ']';
        break;
      case PathSegment::Type::kName:
        if (!first) out += '.';
        out += seg.name;
        break;
      case PathSegment::Type::kUnknown:
        if (!first) out += '.';
        out += '?';
        break;
    }
    first = false;
  }
  return out;
}

std::string JsonError::message_with_position() const {
  if (line_ == 0) return message_;
  return message_ + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
}

std::string JsonError::display() const {
  bool named = false;
  for (const auto& seg : path_) named |= seg.type != PathSegment::Type::kUnknown;
  if (!named) return message_with_position();
  return write_path(path_) + ": " + message_with_position();
}

const JsonError* find_json_error(const errors::Error& e) { return e.find<JsonError>(); }

}  // namespace quorva::json
