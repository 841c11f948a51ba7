// Questions asked about validators themselves: subset, field-path lookups, string predicates,
// system-field filters, the document schema built from a validator, streaming-export support and
// foreign keys.
#include <fmt/format.h>

#include "common/schemas/validator.h"
#include "errors/error_chain.h"

namespace quorva::common::schemas {

using Kind = Validator::Kind;

const std::string_view kSchemaDocsPointer =
    "To learn more about schemas, see the \"Schemas\" section of the Quorva documentation.";

// ---------------------------------------------------------------------------------------------
// Subset

namespace {

bool object_subset(const ObjectValidator& a, const ObjectValidator& b) {
  for (const auto& [name, fa] : a.fields()) {
    const FieldValidator* fb = b.get(name.as_str());
    if (fb == nullptr) return false;
    if (fa.optional && !fb->optional) return false;
    if (!fa.validator.is_subset(fb->validator)) return false;
  }
  for (const auto& [name, fb] : b.fields()) {
    if (!fb.optional && a.get(name.as_str()) == nullptr) return false;
  }
  return true;
}

bool is_literal_of(const Validator& v, LiteralValidator::Kind k) {
  return v.is(Kind::Literal) && v.literal().kind() == k;
}

}  // namespace

bool Validator::is_subset(const Validator& b) const {
  const Validator& a = *this;
  if (a.is(Kind::Array) && b.is(Kind::Array)) return a.element().is_subset(b.element());
  if (a.is(Kind::Object) && b.is(Kind::Object)) return object_subset(a.object(), b.object());
  if (a == b) return true;
  switch (b.kind()) {
    case Kind::Float64:
      if (is_literal_of(a, LiteralValidator::Kind::Float64)) return true;
      break;
    case Kind::Boolean:
      if (is_literal_of(a, LiteralValidator::Kind::Boolean)) return true;
      break;
    case Kind::Int64:
      if (a.is(Kind::CommitTs) || is_literal_of(a, LiteralValidator::Kind::Int64)) return true;
      break;
    case Kind::CommitTs:
      if (a.is(Kind::Int64) || is_literal_of(a, LiteralValidator::Kind::Int64)) return true;
      break;
    case Kind::String:
      if (a.is(Kind::Id) || is_literal_of(a, LiteralValidator::Kind::String)) return true;
      break;
    case Kind::Any:
      return true;
    default:
      break;
  }
  if (a.is(Kind::Union)) {
    for (const Validator& m : a.members()) {
      if (!m.is_subset(b)) return false;
    }
    return true;
  }
  if (b.is(Kind::Union)) {
    for (const Validator& m : b.members()) {
      if (a.is_subset(m)) return true;
    }
    if (a.is(Kind::Boolean)) {
      return Validator::literal(LiteralValidator::boolean(true)).is_subset(b) &&
             Validator::literal(LiteralValidator::boolean(false)).is_subset(b);
    }
    return false;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Field paths

namespace {
using Path = std::vector<value::IdentifierFieldName>;

bool can_contain(const Validator& v, const Path& path, size_t i) {
  if (i == path.size()) return true;
  switch (v.kind()) {
    case Kind::Object: {
      const FieldValidator* f = v.object().get(path[i].as_str());
      return f != nullptr && can_contain(f->validator, path, i + 1);
    }
    case Kind::Union:
      for (const Validator& m : v.members()) {
        if (can_contain(m, path, i)) return true;
      }
      return false;
    case Kind::Any:
      return true;
    default:
      return false;
  }
}

bool is_vector_array(const Validator& v) {
  return v.is(Kind::Array) && (v.element().is(Kind::Float64) || v.element().is(Kind::Any));
}

bool overlaps(const Validator& v, const Path& path, size_t i) {
  if (i == path.size()) {
    switch (v.kind()) {
      case Kind::Any:
        return true;
      case Kind::Array:
        return is_vector_array(v);
      case Kind::Union:
        for (const Validator& m : v.members()) {
          if (m.is_valid_vector_validator()) return true;
        }
        return false;
      default:
        return false;
    }
  }
  switch (v.kind()) {
    case Kind::Object: {
      const FieldValidator* f = v.object().get(path[i].as_str());
      // A field the validator does not name is not known to be absent from stored documents.
      return f == nullptr || overlaps(f->validator, path, i + 1);
    }
    case Kind::Union:
      for (const Validator& m : v.members()) {
        if (overlaps(m, path, i)) return true;
      }
      return false;
    case Kind::Any:
      return true;
    default:
      return false;
  }
}
}  // namespace

bool Validator::can_contain_field(const Path& path) const { return can_contain(*this, path, 0); }

bool Validator::overlaps_with_array_float64(const Path& path) const {
  return overlaps(*this, path, 0);
}

bool Validator::is_valid_vector_validator() const {
  switch (kind_) {
    case Kind::Any:
      return true;
    case Kind::Array:
      return is_vector_array(*this);
    case Kind::Union:
      for (const Validator& m : members()) {
        if (m.is_valid_vector_validator()) return true;
      }
      return false;
    default:
      return false;
  }
}

bool DocumentSchema::can_contain_field(const value::FieldPath& path) const {
  const auto& names = path.fields();
  if (names.size() == 1 && names[0].is_system()) return true;
  if (!objects_) return true;
  for (const ObjectValidator& o : *objects_) {
    const FieldValidator* f = o.get(names[0].as_str());
    if (f != nullptr && can_contain(f->validator, names, 1)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// String predicates

bool Validator::is_string_like_validator() const {
  switch (kind_) {
    case Kind::String:
      return true;
    case Kind::Literal:
      return literal().kind() == LiteralValidator::Kind::String;
    case Kind::Union:
      for (const Validator& m : members()) {
        if (!m.is_string_like_validator()) return false;
      }
      return true;
    default:
      return false;
  }
}

bool Validator::is_string_subtype_with_string_literal() const {
  switch (kind_) {
    case Kind::Literal:
      return literal().kind() == LiteralValidator::Kind::String;
    case Kind::Union:
      for (const Validator& m : members()) {
        if (m.is_string_subtype_with_string_literal()) return true;
      }
      return false;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------------------------
// System fields and document schemas

ObjectValidator ObjectValidator::filter_system_fields() && {
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (it->first.is_system()) {
      it = fields_.erase(it);
    } else {
      ++it;
    }
  }
  return std::move(*this);
}

Validator Validator::filter_top_level_system_fields() && {
  if (kind_ == Kind::Object) {
    object_mut() = std::move(object_mut()).filter_system_fields();
  } else if (kind_ == Kind::Union) {
    for (Validator& m : members_mut()) m = std::move(m).filter_top_level_system_fields();
    // The members changed: build the union (and its shortcut) again.
    *this = union_of(std::move(members_mut()));
  }
  return std::move(*this);
}

errors::ErrorMetadata invalid_top_level_type_in_schema(const Validator& validator) {
  return errors::ErrorMetadata::bad_request(
      "InvalidTopLevelTypeInSchemaError",
      fmt::format("The document validator in a schema must be an object, a union of objects, or "
                  "`v.any()`. Found {}. {}",
                  validator.display(), kSchemaDocsPointer));
}

DocumentSchema DocumentSchema::try_from(Validator validator) {
  switch (validator.kind()) {
    case Kind::Object: {
      std::vector<ObjectValidator> objects;
      objects.push_back(std::move(validator.object_mut()).filter_system_fields());
      return union_of(std::move(objects));
    }
    case Kind::Union: {
      std::vector<ObjectValidator> objects;
      objects.reserve(validator.members().size());
      for (Validator& m : validator.members_mut()) {
        if (!m.is(Kind::Object)) throw errors::into_error(invalid_top_level_type_in_schema(m));
        objects.push_back(std::move(m.object_mut()).filter_system_fields());
      }
      return union_of(std::move(objects));
    }
    case Kind::Any:
      return any();
    default:
      throw errors::into_error(invalid_top_level_type_in_schema(validator));
  }
}

std::set<value::IdentifierFieldName, std::less<>> DocumentSchema::optional_top_level_fields()
    const {
  std::set<value::IdentifierFieldName, std::less<>> out;
  if (!objects_) return out;
  for (const ObjectValidator& o : *objects_) {
    for (const auto& [name, f] : o.fields()) {
      if (f.optional) out.insert(name);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Streaming export

void Validator::ensure_supported_for_streaming_export() const {
  const Validator* v = this;
  while (v->is(Kind::Array)) v = &v->element();
  switch (v->kind()) {
    case Kind::Object:
      for (const auto& [name, f] : v->object().fields()) {
        f.validator.ensure_supported_for_streaming_export();
      }
      return;
    case Kind::Union: {
      size_t objects = 0;
      for (const Validator& m : v->members()) {
        m.ensure_supported_for_streaming_export();
        if (m.is(Kind::Object)) ++objects;
      }
      if (objects > 1) {
        throw errors::into_error(errors::ErrorMetadata::bad_request(
            "UnsupportedSchemaForExport",
            "Schema contains a union of objects, which is not supported for export"));
      }
      return;
    }
    default:
      return;
  }
}

// ---------------------------------------------------------------------------------------------
// Foreign keys

std::vector<value::TableName> Validator::foreign_keys() const {
  std::vector<value::TableName> out;
  for_each_foreign_key([&](const value::TableName& t) {
    out.push_back(t);
    return true;
  });
  return out;
}

std::vector<value::TableName> ObjectValidator::foreign_keys() const {
  std::vector<value::TableName> out;
  for_each_foreign_key([&](const value::TableName& t) {
    out.push_back(t);
    return true;
  });
  return out;
}

std::vector<value::TableName> DocumentSchema::foreign_keys() const {
  std::vector<value::TableName> out;
  for_each_foreign_key([&](const value::TableName& t) {
    out.push_back(t);
    return true;
  });
  return out;
}

}  // namespace quorva::common::schemas
