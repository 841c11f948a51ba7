#include "common/schemas/validator.h"

#include <bit>
#include <cmath>
#include <map>
#include <string_view>

#include "base/json/json.h"

namespace quorva::common::schemas {

// ---------------------------------------------------------------------------------------------
// LiteralValidator

value::QuorvaValue LiteralValidator::to_value() const {
  switch (kind()) {
    case Kind::Float64:
      return value::QuorvaValue::float64(as_float64());
    case Kind::Int64:
      return value::QuorvaValue::int64(as_int64());
    case Kind::Boolean:
      return value::QuorvaValue::boolean(as_boolean());
    case Kind::String:
      return value::QuorvaValue(as_string());
  }
  return {};
}

bool LiteralValidator::matches(const value::QuorvaValue& v) const noexcept {
  switch (kind()) {
    case Kind::Float64: {
      auto f = v.as_float64();
      return f && std::bit_cast<uint64_t>(*f) == std::bit_cast<uint64_t>(as_float64());
    }
    case Kind::Int64: {
      auto i = v.as_int64();
      return i && *i == as_int64();
    }
    case Kind::Boolean: {
      auto b = v.as_boolean();
      return b && *b == as_boolean();
    }
    case Kind::String: {
      const value::QuorvaString* s = v.as_string();
      return s && s->as_str() == as_string().as_str();
    }
  }
  return false;
}

void LiteralValidator::append_display(std::string& out) const {
  switch (kind()) {
    case Kind::Float64:
      if (std::isfinite(as_float64())) {
        json::write_double(out, as_float64());
      } else {
        out += "<number>";
      }
      return;
    case Kind::Int64:
      // The JSON form cannot carry an integer as a number, so its value is never shown.
      out += "<bigint>";
      return;
    case Kind::Boolean:
      out += as_boolean() ? "true" : "false";
      return;
    case Kind::String:
      json::write_string(out, as_string().as_str());
      return;
  }
}

std::string LiteralValidator::display() const {
  std::string out;
  append_display(out);
  return out;
}

std::string LiteralValidator::debug_string() const {
  switch (kind()) {
    case Kind::Float64:
      return "Float64(" + value::format_float(as_float64()) + ")";
    case Kind::Int64:
      return "Int64(" + std::to_string(as_int64()) + ")";
    case Kind::Boolean:
      return as_boolean() ? "Boolean(true)" : "Boolean(false)";
    case Kind::String:
      return "String(" + as_string().debug_string() + ")";
  }
  return {};
}

bool operator==(const LiteralValidator& a, const LiteralValidator& b) noexcept {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case LiteralValidator::Kind::Float64:
      return std::bit_cast<uint64_t>(a.as_float64()) == std::bit_cast<uint64_t>(b.as_float64());
    case LiteralValidator::Kind::Int64:
      return a.as_int64() == b.as_int64();
    case LiteralValidator::Kind::Boolean:
      return a.as_boolean() == b.as_boolean();
    case LiteralValidator::Kind::String:
      return a.as_string().as_str() == b.as_string().as_str();
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Validator

Validator::Validator(const Validator& other) = default;
Validator::Validator(Validator&& other) noexcept = default;
Validator& Validator::operator=(const Validator& other) = default;
Validator& Validator::operator=(Validator&& other) noexcept = default;
Validator::~Validator() = default;

Validator Validator::array(Validator element) {
  return Validator(Kind::Array, Payload(Box<Validator>(std::move(element))));
}
Validator Validator::record(Validator keys, Validator values) {
  return Validator(Kind::Record,
                   Payload(Box<RecordParts>(RecordParts{std::move(keys), std::move(values)})));
}
Validator Validator::object(ObjectValidator fields) {
  return Validator(Kind::Object, Payload(Box<ObjectValidator>(std::move(fields))));
}
Validator Validator::union_of(std::vector<Validator> members) {
  UnionDispatch dispatch = UnionDispatch::build(members);
  return Validator(Kind::Union,
                   Payload(Box<UnionParts>(UnionParts{std::move(members), std::move(dispatch)})));
}

// ---------------------------------------------------------------------------------------------
// UnionDispatch

namespace {
// The required literal fields of an object member (none for other kinds).
template <typename F>
void for_each_literal_field(const Validator& member, F&& f) {
  if (!member.is(Validator::Kind::Object)) return;
  for (const auto& [name, field] : member.object().fields()) {
    if (!field.optional && field.validator.is(Validator::Kind::Literal)) f(name, field.validator);
  }
}
}  // namespace

UnionDispatch UnionDispatch::build(const std::vector<Validator>& members) {
  // Each member compares the literal field that most members share (the first such name on a
  // tie), so one lookup in the value serves as many members as possible.
  std::map<std::string_view, size_t> shared;
  for (const Validator& m : members) {
    for_each_literal_field(m, [&](const value::IdentifierFieldName& name, const Validator&) {
      ++shared[name.as_str()];
    });
  }
  if (shared.empty()) return {};

  UnionDispatch d;
  d.entries_.resize(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    const value::IdentifierFieldName* best = nullptr;
    const Validator* best_literal = nullptr;
    size_t best_count = 0;
    for_each_literal_field(members[i],
                           [&](const value::IdentifierFieldName& name, const Validator& literal) {
                             size_t count = shared[name.as_str()];
                             if (count > best_count) {
                               best = &name;
                               best_literal = &literal;
                               best_count = count;
                             }
                           });
    if (best == nullptr) continue;
    size_t slot = 0;
    while (slot < d.fields_.size() && !(d.fields_[slot] == *best)) ++slot;
    if (slot == d.fields_.size()) {
      if (slot == kMaxFields) continue;
      d.fields_.push_back(*best);
    }
    d.entries_[i].field = static_cast<uint8_t>(slot);
    d.entries_[i].literal = best_literal->literal();
    if (best_literal->literal().kind() == LiteralValidator::Kind::String) {
      d.entries_[i].text = TextKey::of(best_literal->literal().as_string().as_str());
    }
  }
  return d;
}

void Validator::append_display(std::string& out) const {
  switch (kind_) {
    case Kind::Id:
      out += "v.id(\"";
      out += table_name().as_str();
      out += "\")";
      return;
    case Kind::Null:
      out += "v.null()";
      return;
    case Kind::Float64:
      out += "v.float64()";
      return;
    case Kind::Int64:
      out += "v.int64()";
      return;
    case Kind::CommitTs:
      out += "v.commitTs()";
      return;
    case Kind::Boolean:
      out += "v.boolean()";
      return;
    case Kind::String:
      out += "v.string()";
      return;
    case Kind::Bytes:
      out += "v.bytes()";
      return;
    case Kind::Literal:
      out += "v.literal(";
      literal().append_display(out);
      out += ")";
      return;
    case Kind::Array:
      out += "v.array(";
      element().append_display(out);
      out += ")";
      return;
    case Kind::Record:
      out += "v.record(";
      keys().append_display(out);
      out += ", ";
      values().append_display(out);
      out += ")";
      return;
    case Kind::Object:
      object().append_display(out);
      return;
    case Kind::Union: {
      out += "v.union(";
      bool first = true;
      for (const Validator& m : members()) {
        if (!first) out += ", ";
        first = false;
        m.append_display(out);
      }
      out += ")";
      return;
    }
    case Kind::Any:
      out += "v.any()";
      return;
  }
}

std::string Validator::display() const {
  std::string out;
  append_display(out);
  return out;
}

namespace {
const char* kind_debug_name(Validator::Kind k) {
  static const char* const kNames[] = {"Id",      "Null",   "Float64", "Int64",   "CommitTs",
                                       "Boolean", "String", "Bytes",   "Literal", "Array",
                                       "Record",  "Object", "Union",   "Any"};
  return kNames[static_cast<size_t>(k)];
}
}  // namespace

void Validator::append_debug(std::string& out) const {
  out += kind_debug_name(kind_);
  switch (kind_) {
    case Kind::Id:
      out += "(" + table_name().debug_string() + ")";
      return;
    case Kind::Literal:
      out += "(" + literal().debug_string() + ")";
      return;
    case Kind::Array:
      out += "(";
      element().append_debug(out);
      out += ")";
      return;
    case Kind::Record:
      out += "(";
      keys().append_debug(out);
      out += ", ";
      values().append_debug(out);
      out += ")";
      return;
    case Kind::Object:
      out += "(" + object().debug_string() + ")";
      return;
    case Kind::Union: {
      out += "([";
      bool first = true;
      for (const Validator& m : members()) {
        if (!first) out += ", ";
        first = false;
        m.append_debug(out);
      }
      out += "])";
      return;
    }
    default:
      return;
  }
}

std::string Validator::debug_string() const {
  std::string out;
  append_debug(out);
  return out;
}

bool operator==(const Validator& a, const Validator& b) noexcept {
  if (a.kind_ != b.kind_) return false;
  using Kind = Validator::Kind;
  switch (a.kind_) {
    case Kind::Id:
      return a.table_name() == b.table_name();
    case Kind::Literal:
      return a.literal() == b.literal();
    case Kind::Array:
      return a.element() == b.element();
    case Kind::Record:
      return a.keys() == b.keys() && a.values() == b.values();
    case Kind::Object:
      return a.object() == b.object();
    case Kind::Union: {
      const auto& am = a.members();
      const auto& bm = b.members();
      if (am.size() != bm.size()) return false;
      for (size_t i = 0; i < am.size(); ++i) {
        if (!(am[i] == bm[i])) return false;
      }
      return true;
    }
    default:
      return true;
  }
}

// ---------------------------------------------------------------------------------------------
// FieldValidator, ObjectValidator

void FieldValidator::append_display(std::string& out) const {
  if (optional) {
    out += "v.optional(";
    validator.append_display(out);
    out += ")";
  } else {
    validator.append_display(out);
  }
}

std::string FieldValidator::display() const {
  std::string out;
  append_display(out);
  return out;
}

std::string FieldValidator::debug_string() const {
  return "FieldValidator { validator: " + validator.debug_string() +
         ", optional: " + (optional ? "true" : "false") + " }";
}

void ObjectValidator::append_display(std::string& out) const {
  out += "v.object({";
  bool first = true;
  for (const auto& [name, field] : fields_) {
    if (!first) out += ", ";
    first = false;
    out += name.as_str();
    out += ": ";
    field.append_display(out);
  }
  out += "})";
}

std::string ObjectValidator::display() const {
  std::string out;
  append_display(out);
  return out;
}

std::string ObjectValidator::debug_string() const {
  std::string out = "ObjectValidator({";
  bool first = true;
  for (const auto& [name, field] : fields_) {
    if (!first) out += ", ";
    first = false;
    out += name.debug_string() + ": " + field.debug_string();
  }
  out += "})";
  return out;
}

// ---------------------------------------------------------------------------------------------
// DocumentSchema

std::string DocumentSchema::debug_string() const {
  if (!objects_) return "Any";
  std::string out = "Union([";
  bool first = true;
  for (const ObjectValidator& o : *objects_) {
    if (!first) out += ", ";
    first = false;
    out += o.debug_string();
  }
  out += "])";
  return out;
}

DocumentSchema::DocumentSchema(std::optional<std::vector<ObjectValidator>> objects)
    : objects_(std::move(objects)) {
  if (!objects_) return;
  std::vector<Validator> members;
  members.reserve(objects_->size());
  for (const ObjectValidator& o : *objects_) members.push_back(Validator::object(o));
  union_ = std::make_shared<const Validator>(Validator::union_of(std::move(members)));
}

Validator to_validator(const std::optional<DocumentSchema>& schema) {
  if (!schema || schema->is_any()) return Validator::any();
  return schema->union_validator();
}

}  // namespace quorva::common::schemas
