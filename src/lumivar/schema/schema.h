#pragma once
// The schema of a text index: the ordered list of its fields, each addressed by its `Field` (its
// position). Built once through a `SchemaBuilder`, then shared read-only: copies share one
// reference-counted body. Two schemas are equal when their entries are equal one by one.
//
// JSON form (inside meta.json): an array of {"name", "type", "options"} objects in field order.
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json/json.h"
#include "lumivar/schema/field_type.h"

namespace quorva::lumivar {

struct Field {
  uint32_t id = 0;
  friend auto operator<=>(const Field&, const Field&) = default;
  // "Field(3)"
  std::string debug_string() const { return "Field(" + std::to_string(id) + ")"; }
};

// Non-empty, not starting with "-".
bool is_valid_field_name(std::string_view name);

struct FieldEntry {
  std::string name;
  FieldType field_type;

  // The constructors end the process on an invalid name ("assertion failed:
  // is_valid_field_name(&field_name)"): names come from the program, not from users.
  static FieldEntry new_entry(std::string name, FieldType type);
  static FieldEntry new_text(std::string name, TextOptions o) { return new_entry(std::move(name), FieldType::text(std::move(o))); }
  static FieldEntry new_u64(std::string name, NumericOptions o) { return new_entry(std::move(name), FieldType::numeric(FieldType::Kind::kU64, o)); }
  static FieldEntry new_i64(std::string name, NumericOptions o) { return new_entry(std::move(name), FieldType::numeric(FieldType::Kind::kI64, o)); }
  static FieldEntry new_f64(std::string name, NumericOptions o) { return new_entry(std::move(name), FieldType::numeric(FieldType::Kind::kF64, o)); }
  static FieldEntry new_bool(std::string name, NumericOptions o) { return new_entry(std::move(name), FieldType::numeric(FieldType::Kind::kBool, o)); }
  static FieldEntry new_date(std::string name, DateOptions o) { return new_entry(std::move(name), FieldType::date(o)); }
  static FieldEntry new_facet(std::string name, FacetOptions o) { return new_entry(std::move(name), FieldType::facet(o)); }
  static FieldEntry new_bytes(std::string name, BytesOptions o) { return new_entry(std::move(name), FieldType::bytes(o)); }
  static FieldEntry new_json(std::string name, JsonObjectOptions o) { return new_entry(std::move(name), FieldType::json_object(std::move(o))); }
  static FieldEntry new_ip_addr(std::string name, IpAddrOptions o) { return new_entry(std::move(name), FieldType::ip_addr(o)); }

  bool is_indexed() const { return field_type.is_indexed(); }
  bool is_stored() const { return field_type.is_stored(); }
  bool has_fieldnorms() const { return field_type.has_fieldnorms(); }

  friend bool operator==(const FieldEntry&, const FieldEntry&) = default;
};

class SchemaBuilder;

class Schema {
 public:
  Schema();  // empty
  static SchemaBuilder builder();

  // The field of that name (exact, case-sensitive), or `LumivarError::FieldNotFound`.
  Field get_field(std::string_view name) const;
  std::optional<Field> find_field(std::string_view name) const;
  // The entry of a field of this schema.
  const FieldEntry& get_field_entry(Field f) const { return inner_->fields[f.id]; }
  const std::vector<FieldEntry>& fields() const { return inner_->fields; }
  size_t num_fields() const { return inner_->fields.size(); }

  // Same body, or equal entries one by one.
  friend bool operator==(const Schema& a, const Schema& b);

  json::Value to_json() const;
  // Reads the JSON form; errors are the reader's data errors (missing, duplicate or unknown keys,
  // wrong types, unrecognised values, two fields of one name).
  static Schema read_json(json::Reader& r);

 private:
  friend class SchemaBuilder;
  struct Inner {
    std::vector<FieldEntry> fields;
    std::unordered_map<std::string, Field> by_name;
  };
  explicit Schema(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<const Inner> inner_;
};

class SchemaBuilder {
 public:
  // The new field's id is the number of fields so far. A name already present ends the process
  // ("Field already exists in schema {}").
  Field add_field(FieldEntry entry);
  bool contains(std::string_view name) const { return inner_.by_name.count(std::string(name)) > 0; }
  Schema build();

 private:
  Schema::Inner inner_;
};

}  // namespace quorva::lumivar
