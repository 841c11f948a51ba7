#pragma once
// Validators: which document values are allowed. The same type serves for table documents (through
// `DocumentSchema`), function arguments and results, environment variable declarations and
// component arguments.
//
// A `Validator` is a tree of fourteen kinds; each node owns its children outright (copying copies
// the whole tree, nothing is shared, there are no cycles). Construction checks nothing: the rules
// of the JSON form are applied when a validator is read (validator_json.h).
//
// The text form (`display()`) is the notation developers write in schema code (`v.string()`,
// `v.object({...})`, ...). It appears inside user-facing messages, so its wording is fixed.
//
// Equality: same kind and equal payloads; literal floats compare by their bits (0.0 != -0.0, a NaN
// equals a NaN of the same bits); union members compare pairwise in order.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "errors/error_metadata.h"
#include "value/field_name.h"
#include "value/table_mapping.h"
#include "value/table_name.h"
#include "value/value.h"

namespace quorva::common::virtual_system_mapping {
class VirtualSystemMapping;
}

namespace quorva::common::schemas {

// Value checks (validation_error.h).
class ValidationError;

// The JSON form (validator_json.h).
class ValidatorJson;
struct FieldTypeJson;

// A heap cell with value semantics: copying copies the pointee. Lets a validator hold children of
// its own (possibly still incomplete) type by value.
template <typename T>
class Box {
 public:
  explicit Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : p_(std::make_unique<T>(*other.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) p_ = std::make_unique<T>(*other.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  const T& operator*() const { return *p_; }
  T& operator*() { return *p_; }
  const T* operator->() const { return p_.get(); }
  T* operator->() { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

// The single value a literal validator admits.
class LiteralValidator {
 public:
  enum class Kind : uint8_t { Float64, Int64, Boolean, String };

  static LiteralValidator float64(double f) {
    return LiteralValidator(Payload(std::in_place_index<0>, f));
  }
  static LiteralValidator int64(int64_t i) {
    return LiteralValidator(Payload(std::in_place_index<1>, i));
  }
  static LiteralValidator boolean(bool b) {
    return LiteralValidator(Payload(std::in_place_index<2>, b));
  }
  static LiteralValidator string(value::QuorvaString s) {
    return LiteralValidator(Payload(std::in_place_index<3>, std::move(s)));
  }

  // From a document value: Int64, Float64, Boolean and String values make literals; any other
  // kind throws BadRequest "InvalidLiteral" "Value {} is not a valid literal.".
  static LiteralValidator try_from(const value::QuorvaValue& v);

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  double as_float64() const { return std::get<0>(v_); }
  int64_t as_int64() const { return std::get<1>(v_); }
  bool as_boolean() const { return std::get<2>(v_); }
  const value::QuorvaString& as_string() const { return std::get<3>(v_); }

  // The literal as a value of its own kind.
  value::QuorvaValue to_value() const;
  // Whether `v` equals this literal by the value model's equality (floats by their bits). Does not
  // allocate.
  bool matches(const value::QuorvaValue& v) const noexcept;

  // Compact JSON text, "<number>" for NaN and the infinities, "<bigint>" for every integer.
  void append_display(std::string& out) const;
  std::string display() const;
  std::string debug_string() const;

  friend bool operator==(const LiteralValidator& a, const LiteralValidator& b) noexcept;
  friend std::ostream& operator<<(std::ostream& os, const LiteralValidator& l) {
    return os << l.display();
  }

 private:
  using Payload = std::variant<double, int64_t, bool, value::QuorvaString>;
  explicit LiteralValidator(Payload v) : v_(std::move(v)) {}
  Payload v_;
};

class ObjectValidator;
class Validator;

// The shortcut a union keeps for discriminated members. A member object with a required literal
// field (`kind: v.literal("a")`) cannot admit a value whose field of that name is absent or holds
// anything else, so the check compares that one field before running the member's full check.
// Members are still tried in order and each one the shortcut lets through is checked in full, so
// the first member that admits a value stays the one that does. Refers to nothing in the members
// (names and literals are copies), so copies of a union keep a valid shortcut.
class UnionDispatch {
 public:
  // Distinct discriminator names one union looks up; members beyond them get the plain check.
  static constexpr size_t kMaxFields = 4;
  static constexpr uint8_t kNoField = 0xff;
  // A text's length with its first and last (up to) eight bytes. Different keys always mean
  // different texts; equal keys mean equal texts for texts of at most 16 bytes, so short
  // discriminators compare in a few word comparisons.
  struct TextKey {
    uint64_t head = 0;
    uint64_t tail = 0;
    size_t size = 0;

    static TextKey of(std::string_view text) noexcept {
      TextKey k;
      k.size = text.size();
      size_t n = text.size() < 8 ? text.size() : 8;
      for (size_t i = 0; i < n; ++i) {
        k.head |= uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
        k.tail |= uint64_t{static_cast<unsigned char>(text[text.size() - n + i])} << (8 * i);
      }
      return k;
    }
    bool same_as(const TextKey& o) const noexcept {
      return head == o.head && tail == o.tail && size == o.size;
    }
    // Whether the key alone decides equality.
    bool complete() const noexcept { return size <= 16; }
  };

  struct Entry {
    uint8_t field = kNoField;  // index into fields(), or kNoField: always run the full check
    std::optional<LiteralValidator> literal;
    TextKey text;  // of a string literal
  };

  // Empty when no member has a required literal field.
  static UnionDispatch build(const std::vector<Validator>& members);

  bool empty() const noexcept { return fields_.empty(); }
  const std::vector<value::IdentifierFieldName>& fields() const noexcept { return fields_; }
  // One per member, in member order (none when empty()).
  const std::vector<Entry>& entries() const noexcept { return entries_; }

 private:
  std::vector<value::IdentifierFieldName> fields_;
  std::vector<Entry> entries_;
};

class Validator {
 public:
  // Declaration order; also the order of the kinds in the debug form.
  enum class Kind : uint8_t {
    Id,
    Null,
    Float64,
    Int64,
    CommitTs,
    Boolean,
    String,
    Bytes,
    Literal,
    Array,
    Record,
    Object,
    Union,
    Any,
  };

  static Validator id(value::TableName table) {
    return Validator(Kind::Id, Payload(std::move(table)));
  }
  static Validator null() { return Validator(Kind::Null); }
  static Validator float64() { return Validator(Kind::Float64); }
  static Validator int64() { return Validator(Kind::Int64); }
  static Validator commit_ts() { return Validator(Kind::CommitTs); }
  static Validator boolean() { return Validator(Kind::Boolean); }
  static Validator string() { return Validator(Kind::String); }
  static Validator bytes() { return Validator(Kind::Bytes); }
  static Validator any() { return Validator(Kind::Any); }
  static Validator literal(LiteralValidator l) {
    return Validator(Kind::Literal, Payload(std::move(l)));
  }
  static Validator array(Validator element);
  static Validator record(Validator keys, Validator values);
  static Validator object(ObjectValidator fields);
  static Validator union_of(std::vector<Validator> members);
  // Reads the JSON form, applying its rules (literal kinds, record keys and values, field and
  // table names). Defined in validator_json.cc.
  static Validator try_from(ValidatorJson json);
  // The `JsonForm` text entry: reads a whole text with the validator text reader, then converts.
  static Validator json_deserialize(std::string_view text);

  // Defined where every payload type is complete.
  Validator(const Validator& other);
  Validator(Validator&& other) noexcept;
  Validator& operator=(const Validator& other);
  Validator& operator=(Validator&& other) noexcept;
  ~Validator();

  Kind kind() const noexcept { return kind_; }
  bool is(Kind k) const noexcept { return kind_ == k; }

  // Payload accessors; each requires the matching kind.
  const value::TableName& table_name() const { return std::get<value::TableName>(p_); }
  const LiteralValidator& literal() const { return std::get<LiteralValidator>(p_); }
  const Validator& element() const { return *std::get<Box<Validator>>(p_); }
  const Validator& keys() const;
  const Validator& values() const;
  const ObjectValidator& object() const { return *std::get<Box<ObjectValidator>>(p_); }
  ObjectValidator& object_mut() { return *std::get<Box<ObjectValidator>>(p_); }
  const std::vector<Validator>& members() const;
  // Drops the union's shortcut (the members may change under it); the check then tries every
  // member in full. `union_of(std::move(members_mut()))` builds it again.
  std::vector<Validator>& members_mut();
  // Requires a union.
  const UnionDispatch& union_dispatch() const;

  // The first failure of checking `value` against this validator, or nothing; see
  // validation_error.h (include it to use the result).
  std::optional<ValidationError> check_value(
      const value::QuorvaValue& value, const value::NamespacedTableMapping& table_mapping,
      const virtual_system_mapping::VirtualSystemMapping& virtual_system_mapping) const;

  // ---- text and debug forms
  void append_display(std::string& out) const;
  std::string display() const;
  void append_debug(std::string& out) const;
  std::string debug_string() const;

  // ---- relations (validator_relations.cc)

  // Whether every value this validator admits is admitted by `other`.
  bool is_subset(const Validator& other) const;
  // Whether the path (possibly empty) can lead to a value.
  bool can_contain_field(const std::vector<value::IdentifierFieldName>& path) const;
  bool overlaps_with_array_float64(const std::vector<value::IdentifierFieldName>& path) const;
  bool is_valid_vector_validator() const;
  bool is_string_like_validator() const;
  bool is_string_subtype_with_string_literal() const;
  // Without the system fields of its top-level objects (also inside nested top-level unions).
  Validator filter_top_level_system_fields() &&;
  // Throws a BadRequest "UnsupportedSchemaForExport" error for a union of several objects.
  void ensure_supported_for_streaming_export() const;
  // Calls `f` with each table name an `Id` validator names, depth first; stops early when `f`
  // returns false. Returns false when stopped.
  template <typename F>
  bool for_each_foreign_key(F&& f) const;
  std::vector<value::TableName> foreign_keys() const;

  friend bool operator==(const Validator& a, const Validator& b) noexcept;
  friend std::ostream& operator<<(std::ostream& os, const Validator& v) {
    return os << v.display();
  }

 private:
  struct RecordParts;
  struct UnionParts;
  using Payload = std::variant<std::monostate, value::TableName, LiteralValidator, Box<Validator>,
                               Box<RecordParts>, Box<ObjectValidator>, Box<UnionParts>>;
  explicit Validator(Kind kind) : kind_(kind) {}
  Validator(Kind kind, Payload p) : kind_(kind), p_(std::move(p)) {}

  Kind kind_;
  Payload p_;
};

struct Validator::RecordParts {
  Validator keys;
  Validator values;
};
struct Validator::UnionParts {
  std::vector<Validator> members;
  UnionDispatch dispatch;
};
inline const Validator& Validator::keys() const { return std::get<Box<RecordParts>>(p_)->keys; }
inline const Validator& Validator::values() const { return std::get<Box<RecordParts>>(p_)->values; }
inline const std::vector<Validator>& Validator::members() const {
  return std::get<Box<UnionParts>>(p_)->members;
}
inline std::vector<Validator>& Validator::members_mut() {
  UnionParts& u = *std::get<Box<UnionParts>>(p_);
  u.dispatch = UnionDispatch();
  return u.members;
}
inline const UnionDispatch& Validator::union_dispatch() const {
  return std::get<Box<UnionParts>>(p_)->dispatch;
}

// The validator of one named field.
struct FieldValidator {
  Validator validator;
  bool optional = false;

  static FieldValidator required(Validator v) { return {std::move(v), false}; }
  static FieldValidator optional_of(Validator v) { return {std::move(v), true}; }

  // "v.optional(...)" around the validator's text when optional.
  void append_display(std::string& out) const;
  std::string display() const;
  std::string debug_string() const;
  friend bool operator==(const FieldValidator& a, const FieldValidator& b) noexcept {
    return a.optional == b.optional && a.validator == b.validator;
  }
};

// The fields of an object validator, in ascending byte order of the names.
class ObjectValidator {
 public:
  using Map = std::map<value::IdentifierFieldName, FieldValidator, std::less<>>;

  ObjectValidator() = default;
  explicit ObjectValidator(Map fields) : fields_(std::move(fields)) {}
  // The object part of `Validator::try_from`: fields in ascending byte order of their names.
  static ObjectValidator try_from(std::map<std::string, FieldTypeJson> fields);

  const Map& fields() const noexcept { return fields_; }
  Map& fields_mut() noexcept { return fields_; }
  size_t size() const noexcept { return fields_.size(); }
  bool empty() const noexcept { return fields_.empty(); }
  const FieldValidator* get(std::string_view name) const {
    auto it = fields_.find(name);
    return it == fields_.end() ? nullptr : &it->second;
  }

  // Without the fields whose names are system names.
  ObjectValidator filter_system_fields() &&;
  template <typename F>
  bool for_each_foreign_key(F&& f) const {
    for (const auto& [name, field] : fields_) {
      if (!field.validator.for_each_foreign_key(f)) return false;
    }
    return true;
  }
  std::vector<value::TableName> foreign_keys() const;

  // "v.object({a: v.string(), b: v.optional(v.int64())})".
  void append_display(std::string& out) const;
  std::string display() const;
  std::string debug_string() const;

  friend bool operator==(const ObjectValidator& a, const ObjectValidator& b) noexcept {
    return a.fields_ == b.fields_;
  }
  friend std::ostream& operator<<(std::ostream& os, const ObjectValidator& o) {
    return os << o.display();
  }

 private:
  Map fields_;
};

template <typename F>
bool Validator::for_each_foreign_key(F&& f) const {
  switch (kind_) {
    case Kind::Id:
      return f(table_name());
    case Kind::Array:
      return element().for_each_foreign_key(f);
    case Kind::Record:
      return keys().for_each_foreign_key(f) && values().for_each_foreign_key(f);
    case Kind::Object:
      return object().for_each_foreign_key(f);
    case Kind::Union:
      for (const Validator& m : members()) {
        if (!m.for_each_foreign_key(f)) return false;
      }
      return true;
    default:
      return true;
  }
}

// The document validator of a table: `Any`, or a union of object validators without system
// fields (a single object is held as a union of one).
class DocumentSchema {
 public:
  static DocumentSchema any() { return DocumentSchema(std::nullopt); }
  static DocumentSchema union_of(std::vector<ObjectValidator> objects) {
    return DocumentSchema(std::move(objects));
  }
  // Object -> union of one; union of objects -> those objects; Any -> Any; each object losing
  // its system fields. Anything else throws `invalid_top_level_type_in_schema`.
  static DocumentSchema try_from(Validator validator);
  // `Validator::try_from`, then the rule above.
  static DocumentSchema try_from(ValidatorJson json);

  bool is_any() const noexcept { return !objects_.has_value(); }
  // Requires !is_any().
  const std::vector<ObjectValidator>& objects() const { return *objects_; }
  // Requires !is_any(). The union of the object validators, built once with the schema: every
  // document write is checked against it.
  const Validator& union_validator() const { return *union_; }

  bool can_contain_field(const value::FieldPath& path) const;
  template <typename F>
  bool for_each_foreign_key(F&& f) const {
    if (!objects_) return true;
    for (const ObjectValidator& o : *objects_) {
      if (!o.for_each_foreign_key(f)) return false;
    }
    return true;
  }
  std::vector<value::TableName> foreign_keys() const;
  std::set<value::IdentifierFieldName, std::less<>> optional_top_level_fields() const;

  std::string debug_string() const;
  friend bool operator==(const DocumentSchema& a, const DocumentSchema& b) noexcept {
    return a.objects_ == b.objects_;
  }

 private:
  explicit DocumentSchema(std::optional<std::vector<ObjectValidator>> objects);
  std::optional<std::vector<ObjectValidator>> objects_;
  std::shared_ptr<const Validator> union_;  // null for `any`
};

// The sentence that points developers at the schema documentation, ending schema error messages.
extern const std::string_view kSchemaDocsPointer;

// BadRequest "InvalidTopLevelTypeInSchemaError" naming `validator`.
errors::ErrorMetadata invalid_top_level_type_in_schema(const Validator& validator);

// No schema or `Any` -> v.any(); a union of objects -> a union of object validators (also for one
// member or none).
Validator to_validator(const std::optional<DocumentSchema>& schema);

}  // namespace quorva::common::schemas
