#include "common/schemas/validator_json.h"

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "errors/error_chain.h"
#include "value/value_json.h"

namespace quorva::common::schemas {

using JKind = ValidatorJson::Kind;

// ---------------------------------------------------------------------------------------------
// Records

bool operator==(const FieldTypeJson& a, const FieldTypeJson& b) {
  return a.optional == b.optional && *a.field_type == *b.field_type;
}

bool operator==(const ValidatorJson& a, const ValidatorJson& b) {
  return a.kind == b.kind && a.literal_value == b.literal_value && a.table_name == b.table_name &&
         a.children == b.children && a.record_values == b.record_values && a.fields == b.fields;
}

ValidatorJson ValidatorJson::literal(json::Value v) {
  ValidatorJson out(Kind::Literal);
  out.literal_value = std::move(v);
  return out;
}
ValidatorJson ValidatorJson::id(std::string table_name) {
  ValidatorJson out(Kind::Id);
  out.table_name = std::move(table_name);
  return out;
}
ValidatorJson ValidatorJson::array(ValidatorJson element) {
  ValidatorJson out(Kind::Array);
  out.children.push_back(std::move(element));
  return out;
}
ValidatorJson ValidatorJson::record(ValidatorJson keys, FieldTypeJson values) {
  ValidatorJson out(Kind::Record);
  out.children.push_back(std::move(keys));
  out.record_values = std::move(values);
  return out;
}
ValidatorJson ValidatorJson::object(std::map<std::string, FieldTypeJson> fields) {
  ValidatorJson out(Kind::Object);
  out.fields = std::move(fields);
  return out;
}
ValidatorJson ValidatorJson::union_of(std::vector<ValidatorJson> members) {
  ValidatorJson out(Kind::Union);
  out.children = std::move(members);
  return out;
}

namespace {

constexpr std::array<std::string_view, 14> kTags = {
    "null", "number",  "bigint", "commitTs", "boolean", "string", "bytes",
    "any",  "literal", "id",     "array",    "record",  "object", "union"};

// The accepted tags in the order the unknown-tag message lists them.
constexpr std::string_view kAcceptedTags[] = {
    "null", "number", "bigint",  "commitTs", "boolean", "string", "bytes",  "any",
    "map",  "set",    "literal", "id",       "array",   "record", "object", "union"};

const std::string& accepted_tags_text() {
  static const std::string text = json::expected_names(
      std::span<const std::string_view>(std::begin(kAcceptedTags), std::end(kAcceptedTags)));
  return text;
}

// Expected texts of the kinds with keys, indexed from `Literal`.
struct KeyedKind {
  std::string_view variant;  // "struct variant ValidatorJson::Literal with 1 element"
  size_t arity;
};
constexpr KeyedKind kKeyed[] = {
    {"struct variant ValidatorJson::Literal with 1 element", 1},
    {"struct variant ValidatorJson::Id with 1 element", 1},
    {"struct variant ValidatorJson::Array with 1 element", 1},
    {"struct variant ValidatorJson::Record with 2 elements", 2},
    {"struct variant ValidatorJson::Object with 1 element", 1},
    {"struct variant ValidatorJson::Union with 1 element", 1},
};

JKind tag_from_string(std::string_view s) {
  for (size_t i = 0; i < kTags.size(); ++i) {
    if (kTags[i] == s) return static_cast<JKind>(i);
  }
  if (s == "map" || s == "set") return JKind::Any;
  json::fail_data(json::unknown_variant(s, accepted_tags_text()));
}

// A tag inside an already-read tree: a string, or a kind's index.
JKind tag_from_tree(const json::Value& v) {
  if (v.is_string()) return tag_from_string(v.as_string());
  if (v.is_number() && v.as_number().kind() == json::NumberKind::kUnsigned) {
    uint64_t i = *v.as_number().as_u64();
    if (i < kTags.size()) return static_cast<JKind>(i);
    json::fail_data(json::invalid_value(json::describe(v), "variant index 0 <= i < 14"));
  }
  json::fail_data(json::invalid_type(json::describe(v), "variant identifier"));
}

FieldTypeJson field_type_from_tree(const json::Value& v);

std::string string_from_tree(const json::Value& v) {
  if (!v.is_string()) json::fail_data(json::invalid_type(json::describe(v), "a string"));
  return v.as_string();
}

// The value of one key of a keyed kind.
void read_key(ValidatorJson& out, size_t key, const json::Value& v) {
  switch (out.kind) {
    case JKind::Literal:
      out.literal_value = v;
      return;
    case JKind::Id:
      out.table_name = string_from_tree(v);
      return;
    case JKind::Array:
      out.children.push_back(validator_json_from_tree(v));
      return;
    case JKind::Record:
      if (key == 0) {
        out.children.insert(out.children.begin(), validator_json_from_tree(v));
      } else {
        out.record_values = field_type_from_tree(v);
      }
      return;
    case JKind::Object: {
      if (!v.is_object()) json::fail_data(json::invalid_type(json::describe(v), "a map"));
      for (const json::Member& m : v.as_object()) {
        // A repeated name: the later entry wins.
        out.fields.insert_or_assign(m.key, field_type_from_tree(m.value));
      }
      return;
    }
    case JKind::Union: {
      if (!v.is_array()) json::fail_data(json::invalid_type(json::describe(v), "a sequence"));
      for (const json::Value& e : v.as_array()) out.children.push_back(validator_json_from_tree(e));
      return;
    }
    default:
      return;
  }
}

std::span<const std::string_view> keys_of(JKind k) {
  static constexpr std::string_view kValue[] = {"value"};
  static constexpr std::string_view kTableName[] = {"tableName"};
  static constexpr std::string_view kRecord[] = {"keys", "values"};
  switch (k) {
    case JKind::Id:
      return kTableName;
    case JKind::Record:
      return kRecord;
    case JKind::Literal:
    case JKind::Array:
    case JKind::Object:
    case JKind::Union:
      return kValue;
    default:
      return {};
  }
}

// The kind's keys from the pairs held beside the tag.
ValidatorJson from_pairs(JKind kind, const std::vector<const json::Member*>& pairs) {
  ValidatorJson out(kind);
  auto keys = keys_of(kind);
  if (keys.empty()) return out;
  bool seen[2] = {false, false};
  for (const json::Member* m : pairs) {
    for (size_t i = 0; i < keys.size(); ++i) {
      if (m->key != keys[i]) continue;
      if (seen[i]) json::fail_data(json::duplicate_field(keys[i]));
      seen[i] = true;
      read_key(out, i, m->value);
    }
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!seen[i]) json::fail_data(json::missing_field(keys[i]));
  }
  return out;
}

// The kind's keys by position, from the elements after the tag.
ValidatorJson from_positions(JKind kind, std::span<const json::Value> rest) {
  ValidatorJson out(kind);
  auto keys = keys_of(kind);
  if (keys.empty()) {
    if (!rest.empty()) json::fail_data(json::invalid_length(rest.size(), "0 elements in sequence"));
    return out;
  }
  const KeyedKind& k = kKeyed[static_cast<size_t>(kind) - static_cast<size_t>(JKind::Literal)];
  if (rest.size() < k.arity) json::fail_data(json::invalid_length(rest.size(), k.variant));
  if (rest.size() > k.arity) {
    json::fail_data(json::invalid_length(
        rest.size(), k.arity == 1 ? "1 element in sequence" : "2 elements in sequence"));
  }
  for (size_t i = 0; i < k.arity; ++i) read_key(out, i, rest[i]);
  return out;
}

FieldTypeJson field_type_from_tree(const json::Value& v) {
  static constexpr std::string_view kKeys[] = {"fieldType", "optional"};
  std::optional<ValidatorJson> type;
  std::optional<bool> optional;
  auto read_optional = [](const json::Value& o) {
    if (!o.is_bool()) json::fail_data(json::invalid_type(json::describe(o), "a boolean"));
    return o.as_bool();
  };
  if (v.is_object()) {
    for (const json::Member& m : v.as_object()) {
      if (m.key == kKeys[0]) {
        if (type) json::fail_data(json::duplicate_field(kKeys[0]));
        type = validator_json_from_tree(m.value);
      } else if (m.key == kKeys[1]) {
        if (optional) json::fail_data(json::duplicate_field(kKeys[1]));
        optional = read_optional(m.value);
      }
    }
    if (!type) json::fail_data(json::missing_field(kKeys[0]));
    if (!optional) json::fail_data(json::missing_field(kKeys[1]));
  } else if (v.is_array()) {
    const json::Array& a = v.as_array();
    if (a.size() < 2)
      json::fail_data(json::invalid_length(a.size(), "struct FieldTypeJson with 2 elements"));
    if (a.size() > 2) json::fail_data(json::invalid_length(a.size(), "2 elements in sequence"));
    type = validator_json_from_tree(a[0]);
    optional = read_optional(a[1]);
  } else {
    json::fail_data(json::invalid_type(json::describe(v), "struct FieldTypeJson"));
  }
  return FieldTypeJson{Box<ValidatorJson>(std::move(*type)), *optional};
}

constexpr std::string_view kEnumExpected = "internally tagged enum ValidatorJson";

// Errors raised outside the reader (on held trees) get the reader's current position.
template <typename F>
auto positioned(json::Reader& r, F&& f) {
  try {
    return f();
  } catch (errors::Error& e) {
    const json::JsonError* je = json::find_json_error(e);
    if (je != nullptr && je->line() == 0 && e.layer_count() == 1) r.fail_data(je->message());
    throw;
  }
}

template <typename F>
auto at(const json::PathStep* step, F&& f) {
  if (step == nullptr) return f();
  return json::at_step(*step, f);
}

JKind read_tag_from_stream(json::Reader& r) {
  if (r.peek() != json::Kind::kString) {
    std::string found = json::describe_next(r);
    r.fail_data(json::invalid_type(found, "variant identifier"));
  }
  std::string scratch;
  std::string_view s = r.read_string(scratch);
  return positioned(r, [&] { return tag_from_string(s); });
}

}  // namespace

std::string_view validator_json_tag(JKind kind) { return kTags[static_cast<size_t>(kind)]; }

json::Value read_tree_keeping_duplicates(json::Reader& r) {
  switch (r.peek()) {
    case json::Kind::kNull:
      r.read_null();
      return nullptr;
    case json::Kind::kBool:
      return r.read_bool();
    case json::Kind::kNumber:
      return r.read_number();
    case json::Kind::kString:
      return r.read_string();
    case json::Kind::kArray: {
      json::Array a;
      r.begin_array();
      while (r.next_element()) a.push_back(read_tree_keeping_duplicates(r));
      return a;
    }
    case json::Kind::kObject: {
      json::Object o;
      r.begin_object();
      std::string key;
      while (r.next_member(key)) {
        json::Value v = read_tree_keeping_duplicates(r);
        o.push_back(std::move(key), std::move(v));
        key.clear();
      }
      return o;
    }
  }
  return nullptr;
}

ValidatorJson validator_json_from_tree(const json::Value& tree) {
  if (tree.is_object()) {
    std::optional<JKind> tag;
    std::vector<const json::Member*> pairs;
    for (const json::Member& m : tree.as_object()) {
      if (m.key == "type") {
        if (tag) json::fail_data(json::duplicate_field("type"));
        tag = tag_from_tree(m.value);
      } else {
        pairs.push_back(&m);
      }
    }
    if (!tag) json::fail_data(json::missing_field("type"));
    return from_pairs(*tag, pairs);
  }
  if (tree.is_array()) {
    const json::Array& a = tree.as_array();
    if (a.empty()) json::fail_data(json::missing_field("type"));
    JKind tag = tag_from_tree(a[0]);
    return from_positions(tag, std::span<const json::Value>(a).subspan(1));
  }
  json::fail_data(json::invalid_type(json::describe(tree), kEnumExpected));
}

ValidatorJson read_validator_json(json::Reader& r, const json::PathStep* step) {
  return at(step, [&]() -> ValidatorJson {
    switch (r.peek()) {
      case json::Kind::kObject: {
        r.begin_object();
        std::optional<JKind> tag;
        json::Object held;
        std::string key;
        while (r.next_member(key)) {
          if (key == "type") {
            if (tag) r.fail_data(json::duplicate_field("type"));
            if (step != nullptr) {
              json::PathStep tag_step = step->name("type");
              tag = json::at_step(tag_step, [&] { return read_tag_from_stream(r); });
            } else {
              tag = read_tag_from_stream(r);
            }
          } else {
            json::Value v = read_tree_keeping_duplicates(r);
            held.push_back(std::move(key), std::move(v));
          }
          key.clear();
        }
        if (!tag) r.fail_data(json::missing_field("type"));
        return positioned(r, [&] {
          std::vector<const json::Member*> pairs;
          pairs.reserve(held.size());
          for (const json::Member& m : held) pairs.push_back(&m);
          return from_pairs(*tag, pairs);
        });
      }
      case json::Kind::kArray: {
        r.begin_array();
        if (!r.next_element()) r.fail_data(json::missing_field("type"));
        JKind tag;
        if (step != nullptr) {
          json::PathStep tag_step = step->index(0);
          tag = json::at_step(tag_step, [&] { return read_tag_from_stream(r); });
        } else {
          tag = read_tag_from_stream(r);
        }
        json::Array rest;
        while (r.next_element()) rest.push_back(read_tree_keeping_duplicates(r));
        return positioned(r, [&] { return from_positions(tag, rest); });
      }
      default: {
        std::string found = json::describe_next(r);
        r.fail_data(json::invalid_type(found, kEnumExpected));
      }
    }
  });
}

ValidatorJson read_validator_json(std::string_view text) {
  json::Reader r(text);
  ValidatorJson v = read_validator_json(r, nullptr);
  r.finish();
  return v;
}

// ---------------------------------------------------------------------------------------------
// Writing

void write_validator_json(json::Writer& w, const ValidatorJson& v) {
  w.begin_object();
  w.key("type").string(validator_json_tag(v.kind));
  auto write_field_type = [&](const FieldTypeJson& f) {
    w.begin_object();
    w.key("fieldType");
    write_validator_json(w, *f.field_type);
    w.key("optional").boolean(f.optional);
    w.end_object();
  };
  switch (v.kind) {
    case JKind::Literal:
      w.key("value").value(v.literal_value);
      break;
    case JKind::Id:
      w.key("tableName").string(v.table_name);
      break;
    case JKind::Array:
      w.key("value");
      write_validator_json(w, v.children.at(0));
      break;
    case JKind::Record:
      w.key("keys");
      write_validator_json(w, v.children.at(0));
      w.key("values");
      if (v.record_values) {
        write_field_type(*v.record_values);
      } else {
        w.null();
      }
      break;
    case JKind::Object:
      w.key("value").begin_object();
      for (const auto& [name, f] : v.fields) {
        w.key(name);
        write_field_type(f);
      }
      w.end_object();
      break;
    case JKind::Union:
      w.key("value").begin_array();
      for (const ValidatorJson& m : v.children) write_validator_json(w, m);
      w.end_array();
      break;
    default:
      break;
  }
  w.end_object();
}

std::string to_json_text(const ValidatorJson& v) {
  std::string out;
  json::Writer w(out);
  write_validator_json(w, v);
  return out;
}

std::string json_serialize(const Validator& v) { return to_json_text(ValidatorJson::try_from(v)); }

// ---------------------------------------------------------------------------------------------
// JSON form -> typed

LiteralValidator LiteralValidator::try_from(const value::QuorvaValue& v) {
  switch (v.kind()) {
    case value::Kind::Int64:
      return int64(*v.as_int64());
    case value::Kind::Float64:
      return float64(*v.as_float64());
    case value::Kind::Boolean:
      return boolean(*v.as_boolean());
    case value::Kind::String:
      return string(value::QuorvaString::try_from(v.as_string()->as_str()));
    default:
      // A developer's schema error, so it must not surface as an internal error.
      throw errors::into_error(errors::ErrorMetadata::bad_request(
          "InvalidLiteral", fmt::format("Value {} is not a valid literal.", v.display())));
  }
}

namespace {
errors::Error invalid_record(std::string msg) {
  return errors::into_error(
      errors::ErrorMetadata::bad_request("InvalidRecordType", std::move(msg)));
}
}  // namespace

ObjectValidator ObjectValidator::try_from(std::map<std::string, FieldTypeJson> fields) {
  Map out;
  for (auto& [key, entry] : fields) {
    // Lambdas below capture these (clang 14 cannot capture a structured binding).
    const std::string& name = key;
    FieldTypeJson& field = entry;
    value::IdentifierFieldName field_name = value::IdentifierFieldName::from_str(name);
    Validator validator = [&] {
      try {
        return Validator::try_from(std::move(*field.field_type));
      } catch (errors::Error& e) {
        throw errors::wrap_error_message(std::move(e), [&](std::string msg) {
          return fmt::format("Invalid validator for key `{}`: {}", name, msg);
        });
      }
    }();
    out.emplace(std::move(field_name), FieldValidator{std::move(validator), field.optional});
  }
  return ObjectValidator(std::move(out));
}

Validator Validator::try_from(ValidatorJson j) {
  switch (j.kind) {
    case JKind::Null:
      return null();
    case JKind::Number:
      return float64();
    case JKind::Bigint:
      return int64();
    case JKind::CommitTs:
      return commit_ts();
    case JKind::Boolean:
      return boolean();
    case JKind::String:
      return string();
    case JKind::Bytes:
      return bytes();
    case JKind::Any:
      return any();
    case JKind::Literal:
      return literal(LiteralValidator::try_from(value::from_internal_json(j.literal_value)));
    case JKind::Id:
      return id(value::TableName::from_str(j.table_name));
    case JKind::Array:
      return array(try_from(std::move(j.children.at(0))));
    case JKind::Record: {
      Validator keys = try_from(std::move(j.children.at(0)));
      if (!keys.is_subset(string())) {
        throw invalid_record(fmt::format(
            "Records can only have string keys. Your validator contains a record with key typed as "
            "`{}`, which is not a subtype of `v.string()`",
            keys.display()));
      }
      if (!j.record_values) json::fail_data(json::missing_field("values"));
      Validator values = try_from(std::move(*j.record_values->field_type));
      if (keys.is_string_subtype_with_string_literal()) {
        throw invalid_record("Records cannot have string literal keys");
      }
      if (j.record_values->optional) throw invalid_record("Records cannot have optional values");
      return record(std::move(keys), std::move(values));
    }
    case JKind::Object:
      return object(ObjectValidator::try_from(std::move(j.fields)));
    case JKind::Union: {
      std::vector<Validator> members;
      members.reserve(j.children.size());
      for (ValidatorJson& m : j.children) members.push_back(try_from(std::move(m)));
      return union_of(std::move(members));
    }
  }
  throw errors::Error("unreachable validator kind");
}

Validator Validator::json_deserialize(std::string_view text) {
  return try_from(read_validator_json(text));
}

DocumentSchema DocumentSchema::try_from(ValidatorJson json) {
  return try_from(Validator::try_from(std::move(json)));
}

// ---------------------------------------------------------------------------------------------
// Typed -> JSON form

namespace {
std::map<std::string, FieldTypeJson> object_to_json(const ObjectValidator& o) {
  std::map<std::string, FieldTypeJson> out;
  for (const auto& [name, f] : o.fields()) {
    out.emplace(
        name.to_string(),
        FieldTypeJson{Box<ValidatorJson>(ValidatorJson::try_from(f.validator)), f.optional});
  }
  return out;
}

json::Value literal_to_json(const LiteralValidator& l) {
  switch (l.kind()) {
    case LiteralValidator::Kind::Float64:
      if (!std::isfinite(l.as_float64())) {
        throw errors::into_error(errors::ErrorMetadata::bad_request(
            "UnsupportedFloatLiteral",
            "Infinite or NaN values are not supported in literal validators."));
      }
      return json::Value(l.as_float64());
    case LiteralValidator::Kind::Int64:
      return value::to_internal_json(value::QuorvaValue::int64(l.as_int64()));
    case LiteralValidator::Kind::Boolean:
      return json::Value(l.as_boolean());
    case LiteralValidator::Kind::String:
      return json::Value(l.as_string().to_string());
  }
  return nullptr;
}
}  // namespace

ValidatorJson ValidatorJson::try_from(const Validator& v) {
  using VK = Validator::Kind;
  switch (v.kind()) {
    case VK::Id:
      return id(v.table_name().to_string());
    case VK::Null:
      return ValidatorJson(Kind::Null);
    case VK::Float64:
      return ValidatorJson(Kind::Number);
    case VK::Int64:
      return ValidatorJson(Kind::Bigint);
    case VK::CommitTs:
      return ValidatorJson(Kind::CommitTs);
    case VK::Boolean:
      return ValidatorJson(Kind::Boolean);
    case VK::String:
      return ValidatorJson(Kind::String);
    case VK::Bytes:
      return ValidatorJson(Kind::Bytes);
    case VK::Any:
      return ValidatorJson(Kind::Any);
    case VK::Literal:
      return literal(literal_to_json(v.literal()));
    case VK::Array:
      return array(try_from(v.element()));
    case VK::Record:
      return record(try_from(v.keys()),
                    FieldTypeJson{Box<ValidatorJson>(try_from(v.values())), false});
    case VK::Object:
      return object(object_to_json(v.object()));
    case VK::Union: {
      std::vector<ValidatorJson> members;
      members.reserve(v.members().size());
      for (const Validator& m : v.members()) members.push_back(try_from(m));
      return union_of(std::move(members));
    }
  }
  throw errors::Error("unreachable validator kind");
}

ValidatorJson ValidatorJson::try_from(const DocumentSchema& schema) {
  if (schema.is_any()) return ValidatorJson(Kind::Any);
  const auto& objects = schema.objects();
  if (objects.size() == 1) return object(object_to_json(objects[0]));
  std::vector<ValidatorJson> members;
  members.reserve(objects.size());
  for (const ObjectValidator& o : objects) members.push_back(object(object_to_json(o)));
  return union_of(std::move(members));
}

}  // namespace quorva::common::schemas
