#include "common/schemas/validation_error.h"

#include <fmt/format.h>

#include <span>
#include <string_view>

#include "common/virtual_system_mapping/virtual_system_mapping.h"

namespace quorva::common::schemas {

using Kind = Validator::Kind;

// ---------------------------------------------------------------------------------------------
// Texts

std::string ValidationContext::display() const {
  if (reversed_path.empty()) return {};
  std::string out = "Path: ";
  for (auto it = reversed_path.rbegin(); it != reversed_path.rend(); ++it) out += *it;
  return out;
}

std::string ValidationContext::debug_string() const {
  std::string out = "ValidationContext { reversed_path: [";
  for (size_t i = 0; i < reversed_path.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + reversed_path[i] + "\"";
  }
  return out + "] }";
}

const ValidationContext& ValidationError::context() const {
  return std::visit([](const auto& k) -> const ValidationContext& { return k.context; }, v_);
}
ValidationContext& ValidationError::context_mut() {
  return std::visit([](auto& k) -> ValidationContext& { return k.context; }, v_);
}

namespace {
struct Display {
  std::string operator()(const TableNamesDoNotMatch& e) const {
    return fmt::format(
        "Found ID \"{}\" from table `{}`, which does not match the table name in validator "
        "`v.id(\"{}\")`.{}",
        e.id.encode(), e.found_table_name.as_str(), e.validator_table.as_str(),
        e.context.display());
  }
  std::string operator()(const SystemTableReference& e) const {
    return fmt::format(
        "Found ID \"{}\" from a system table, which does not match the table name in validator "
        "`v.id(\"{}\")`.{}",
        e.id.encode(), e.validator_table.as_str(), e.context.display());
  }
  std::string operator()(const LiteralValuesDoNotMatch& e) const {
    return fmt::format("`{}` does not match literal validator `v.literal({})`.{}",
                       e.value.display(), e.literal_validator.display(), e.context.display());
  }
  std::string operator()(const MissingRequiredField& e) const {
    return fmt::format(
        "Object is missing the required field `{}`. Consider wrapping the field validator in "
        "`v.optional(...)` if this is expected.\n{}\nObject: {}\nValidator: {}",
        e.field_name.as_str(), e.context.display(), e.object.display(),
        e.object_validator.display());
  }
  std::string operator()(const ExtraField& e) const {
    return fmt::format(
        "Object contains extra field `{}` that is not in the validator.\n{}\nObject: "
        "{}\nValidator: {}",
        e.field_name.as_str(), e.context.display(), e.object.display(),
        e.object_validator.display());
  }
  std::string operator()(const NoMatch& e) const {
    return fmt::format("Value does not match validator.\n{}\nValue: {}\nValidator: {}",
                       e.context.display(), e.value.display(), e.validator.display());
  }
};

struct Debug {
  std::string operator()(const TableNamesDoNotMatch& e) const {
    return fmt::format(
        "TableNamesDoNotMatch {{ id: {}, found_table_name: {}, validator_table: {}, context: {} }}",
        e.id.encode(), e.found_table_name.debug_string(), e.validator_table.debug_string(),
        e.context.debug_string());
  }
  std::string operator()(const SystemTableReference& e) const {
    return fmt::format("SystemTableReference {{ id: {}, validator_table: {}, context: {} }}",
                       e.id.encode(), e.validator_table.debug_string(), e.context.debug_string());
  }
  std::string operator()(const LiteralValuesDoNotMatch& e) const {
    return fmt::format(
        "LiteralValuesDoNotMatch {{ value: {}, literal_validator: {}, context: {} }}",
        e.value.debug_string(), e.literal_validator.debug_string(), e.context.debug_string());
  }
  std::string operator()(const MissingRequiredField& e) const {
    return fmt::format(
        "MissingRequiredField {{ object: {}, field_name: {}, object_validator: {}, context: {} }}",
        e.object.debug_string(), e.field_name.debug_string(), e.object_validator.debug_string(),
        e.context.debug_string());
  }
  std::string operator()(const ExtraField& e) const {
    return fmt::format(
        "ExtraField {{ object: {}, field_name: {}, object_validator: {}, context: {} }}",
        e.object.debug_string(), e.field_name.debug_string(), e.object_validator.debug_string(),
        e.context.debug_string());
  }
  std::string operator()(const NoMatch& e) const {
    return fmt::format("NoMatch {{ value: {}, validator: {}, context: {} }}",
                       e.value.debug_string(), e.validator.debug_string(),
                       e.context.debug_string());
  }
};
}  // namespace

std::string ValidationError::display() const { return std::visit(Display{}, v_); }
std::string ValidationError::debug_string() const { return std::visit(Debug{}, v_); }

// ---------------------------------------------------------------------------------------------
// The check.
//
// Two walks share the rules: `admits` answers yes or no without allocating; `explain` runs only
// once `admits` said no, and builds the error (with the path) that the rules give. Keeping the
// success path free of error values also keeps union members that fail cheap.

namespace {

// The table-number lookup of one check: the namespace's name for a number, a system table behind
// a virtual table under the virtual table's name. Borrowed mappings, so making it copies nothing.
class TableLookup {
 public:
  TableLookup(const value::NamespacedTableMapping& mapping,
              const virtual_system_mapping::VirtualSystemMapping& virtual_mapping)
      : mapping_(mapping), virtual_mapping_(virtual_mapping) {}

  std::optional<value::TableName> name(value::TableNumber number) const {
    std::optional<value::TableName> name = mapping_.name_by_number_if_exists(number);
    if (!name) return std::nullopt;
    if (const value::TableName* v = virtual_mapping_.primary_system_to_virtual_table(*name)) {
      return *v;
    }
    return name;
  }

 private:
  const value::NamespacedTableMapping& mapping_;
  const virtual_system_mapping::VirtualSystemMapping& virtual_mapping_;
};

// A union of exactly one member stands for that member.
const Validator& unwrap_single_union(const Validator& v) {
  const Validator* p = &v;
  while (p->is(Kind::Union) && p->members().size() == 1) p = &p->members()[0];
  return *p;
}

bool admits_id(const Validator& v, std::string_view text, const TableLookup& lookup) {
  auto decoded = value::DeveloperDocumentId::decode(text);
  if (!decoded.ok()) return false;
  std::optional<value::TableName> found = lookup.name(decoded.value().table());
  return found && *found == v.table_name();
}

bool admits(const Validator& v, const value::QuorvaValue& x, const TableLookup& lookup);

// The check of a string value given as text (record keys, which are field names).
bool admits_string(const Validator& v, std::string_view text, const TableLookup& lookup) {
  switch (v.kind()) {
    case Kind::String:
    case Kind::Any:
      return true;
    case Kind::Id:
      return admits_id(v, text, lookup);
    case Kind::Literal:
      return v.literal().kind() == LiteralValidator::Kind::String &&
             v.literal().as_string().as_str() == text;
    case Kind::Union:
      for (const Validator& m : v.members()) {
        if (admits_string(m, text, lookup)) return true;
      }
      return false;
    default:
      return false;
  }
}

// Whether `x` equals the literal: `LiteralValidator::matches`, with the usual string case in place.
inline bool literal_matches(const LiteralValidator& l, const value::QuorvaValue& x) {
  if (l.kind() != LiteralValidator::Kind::String) return l.matches(x);
  const value::QuorvaString* s = x.as_string();
  return s != nullptr && s->as_str() == l.as_string().as_str();
}

bool admits_object(const ObjectValidator& ov, const value::QuorvaObject& obj,
                   const TableLookup& lookup) {
  // Both field lists are in ascending byte order of their names: one walk side by side finds
  // every missing, extra and matched field with a single comparison per step.
  std::span<const value::Field> fields = obj.fields();
  size_t i = 0;
  for (const auto& [name, field] : ov.fields()) {
    std::string_view want = name.as_str();
    if (i < fields.size()) {
      int order = fields[i].first.as_str().compare(want);
      if (order < 0) return false;  // an object field the validator does not have
      if (order == 0) {
        if (!admits(field.validator, fields[i].second, lookup)) return false;
        ++i;
        continue;
      }
    }
    if (!field.optional) return false;
  }
  return i == fields.size();
}

// A union's members in order, skipping those whose discriminator field (UnionDispatch) the
// object does not carry with the member's literal value: those would fail their full check.
bool admits_union(const Validator& v, const value::QuorvaValue& x, const TableLookup& lookup) {
  const std::vector<Validator>& members = v.members();
  const UnionDispatch& dispatch = v.union_dispatch();
  const value::QuorvaObject* o = dispatch.empty() ? nullptr : x.as_object();
  if (o == nullptr) {
    for (const Validator& m : members) {
      if (admits(m, x, lookup)) return true;
    }
    return false;
  }
  // Each discriminator field is looked up in the object once, when a member first needs it.
  // A string found there also gets its text key once, so string literals compare by key.
  struct Found {
    const value::QuorvaValue* value;
    const value::QuorvaString* text;
    UnionDispatch::TextKey key;
  };
  Found found[UnionDispatch::kMaxFields] = {};
  unsigned looked_up = 0;
  const std::vector<UnionDispatch::Entry>& entries = dispatch.entries();
  for (size_t i = 0; i < members.size(); ++i) {
    const UnionDispatch::Entry& e = entries[i];
    if (e.field != UnionDispatch::kNoField) {
      Found& f = found[e.field];
      unsigned bit = 1u << e.field;
      if ((looked_up & bit) == 0) {
        f.value = o->get(dispatch.fields()[e.field].as_str());
        f.text = f.value == nullptr ? nullptr : f.value->as_string();
        if (f.text != nullptr) f.key = UnionDispatch::TextKey::of(f.text->as_str());
        looked_up |= bit;
      }
      if (f.value == nullptr) continue;
      if (e.literal->kind() == LiteralValidator::Kind::String) {
        if (f.text == nullptr || !f.key.same_as(e.text)) continue;
        if (!e.text.complete() && f.text->as_str() != e.literal->as_string().as_str()) continue;
      } else if (!e.literal->matches(*f.value)) {
        continue;
      }
    }
    if (admits(members[i], x, lookup)) return true;
  }
  return false;
}

bool admits(const Validator& v, const value::QuorvaValue& x, const TableLookup& lookup) {
  switch (v.kind()) {
    case Kind::Union:
      return admits_union(v, x, lookup);
    case Kind::Id: {
      const value::QuorvaString* s = x.as_string();
      return s != nullptr && admits_id(v, s->as_str(), lookup);
    }
    case Kind::Null:
      return x.kind() == value::Kind::Null;
    case Kind::Float64:
      return x.kind() == value::Kind::Float64;
    case Kind::Int64:
    case Kind::CommitTs:
      return x.kind() == value::Kind::Int64;
    case Kind::Boolean:
      return x.kind() == value::Kind::Boolean;
    case Kind::String:
      return x.kind() == value::Kind::String;
    case Kind::Bytes:
      return x.kind() == value::Kind::Bytes;
    case Kind::Literal:
      return literal_matches(v.literal(), x);
    case Kind::Array: {
      const value::QuorvaArray* a = x.as_array();
      if (a == nullptr) return false;
      for (const value::QuorvaValue& e : *a) {
        if (!admits(v.element(), e, lookup)) return false;
      }
      return true;
    }
    case Kind::Record: {
      const value::QuorvaObject* o = x.as_object();
      if (o == nullptr) return false;
      for (const auto& [name, fv] : *o) {
        if (!admits_string(v.keys(), name.as_str(), lookup)) return false;
        if (!admits(v.values(), fv, lookup)) return false;
      }
      return true;
    }
    case Kind::Object: {
      const value::QuorvaObject* o = x.as_object();
      return o != nullptr && admits_object(v.object(), *o, lookup);
    }
    case Kind::Any:
      return true;
  }
  return false;
}

ValidationError no_match(const value::QuorvaValue& x, const Validator& v) {
  return NoMatch{x, v, {}};
}

ValidationError with_path(ValidationError e, std::string element) {
  e.context_mut().reversed_path.push_back(std::move(element));
  return e;
}

// Requires !admits(v, x).
ValidationError explain(const Validator& v0, const value::QuorvaValue& x,
                        const TableLookup& lookup) {
  const Validator& v = unwrap_single_union(v0);
  switch (v.kind()) {
    case Kind::Id: {
      const value::QuorvaString* s = x.as_string();
      if (s == nullptr) return no_match(x, v);
      auto decoded = value::DeveloperDocumentId::decode(s->as_str());
      if (!decoded.ok()) return no_match(x, v);
      const value::DeveloperDocumentId& id = decoded.value();
      std::optional<value::TableName> found = lookup.name(id.table());
      if (!found) return no_match(x, v);
      if (found->is_system()) return SystemTableReference{id, v.table_name(), {}};
      return TableNamesDoNotMatch{id, *found, v.table_name(), {}};
    }
    case Kind::Literal:
      return LiteralValuesDoNotMatch{x, v.literal(), {}};
    case Kind::Array: {
      const value::QuorvaArray* a = x.as_array();
      if (a == nullptr) return no_match(x, v);
      for (size_t i = 0; i < a->len(); ++i) {
        if (!admits(v.element(), (*a)[i], lookup)) {
          return with_path(explain(v.element(), (*a)[i], lookup), fmt::format("[{}]", i));
        }
      }
      break;
    }
    case Kind::Record: {
      const value::QuorvaObject* o = x.as_object();
      if (o == nullptr) return no_match(x, v);
      for (const auto& [name, fv] : *o) {
        if (!admits_string(v.keys(), name.as_str(), lookup)) {
          value::QuorvaValue key = value::QuorvaValue::from_field_name(name);
          return with_path(explain(v.keys(), key, lookup), ".keys()");
        }
        if (!admits(v.values(), fv, lookup)) {
          return with_path(explain(v.values(), fv, lookup), ".values()");
        }
      }
      break;
    }
    case Kind::Object: {
      const value::QuorvaObject* o = x.as_object();
      if (o == nullptr) return no_match(x, v);
      const ObjectValidator& ov = v.object();
      for (const auto& [name, field] : ov.fields()) {
        const value::QuorvaValue* fv = o->get(name.as_str());
        if (fv == nullptr) {
          if (field.optional) continue;
          return MissingRequiredField{*o, name, ov, {}};
        }
        if (!admits(field.validator, *fv, lookup)) {
          return with_path(explain(field.validator, *fv, lookup), "." + name.to_string());
        }
      }
      for (const auto& [name, fv] : *o) {
        if (ov.get(name.as_str()) == nullptr) return ExtraField{*o, name, ov, {}};
      }
      break;
    }
    default:
      // Unions of none or several members, and the scalar kinds.
      return no_match(x, v);
  }
  // Not reached while `admits` and `explain` agree; stay safe if they ever do not.
  return no_match(x, v);
}

}  // namespace

std::optional<ValidationError> check_value(
    const Validator& validator, const value::QuorvaValue& value,
    const value::NamespacedTableMapping& table_mapping,
    const virtual_system_mapping::VirtualSystemMapping& virtual_system_mapping) {
  TableLookup lookup(table_mapping, virtual_system_mapping);
  if (admits(validator, value, lookup)) return std::nullopt;
  return explain(validator, value, lookup);
}

std::optional<ValidationError> Validator::check_value(
    const value::QuorvaValue& value, const value::NamespacedTableMapping& table_mapping,
    const virtual_system_mapping::VirtualSystemMapping& virtual_system_mapping) const {
  return schemas::check_value(*this, value, table_mapping, virtual_system_mapping);
}

}  // namespace quorva::common::schemas
