#pragma once
// Pending values: document values that may hold, anywhere inside them, a placeholder for the
// commit timestamp of the transaction writing them. At commit the placeholder becomes that
// timestamp as an Int64 (nanoseconds since the Unix epoch); until then it stays a placeholder,
// also when read back inside the writing mutation.
//
// Kinds: `Resolved` (a plain value, no placeholder), `CommitTsPlaceholder`, `Object` and `Array`
// (containers holding at least one placeholder somewhere). The constructors keep this invariant: a
// container whose members are all resolved is built as a resolved plain object or array. So a
// pending value holds a placeholder exactly when it is not `Resolved`.
//
// Size and nesting follow the value-size rules, the placeholder counting like an Int64 (size 9,
// nesting 0). Pending containers obey the limits of plain ones, with the same messages, tags and
// order (count, size, nesting), so a pending container fails exactly when its resolved form would;
// and since resolving changes neither size nor nesting, a built pending value always resolves.
//
// The uncommitted JSON form is the value JSON form (value/value_json.h) plus one object:
// {"$commitTs":null} stands for the placeholder. Written compactly, members in ascending
// field-name order.
//
// Pending values are immutable. Copies share their containers' contents (nothing can change them).
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "value/value.h"
#include "value/value_json.h"

namespace quorva::value {

// The member name of the placeholder object.
inline constexpr std::string_view kCommitTsTag = "$commitTs";

// A commit timestamp as the sync types hold it: nanoseconds since the Unix epoch, at most
// 2^63 - 1.
template <typename T>
concept CommitTimestamp = requires(const T& t) {
  { t.nanos() } -> std::convertible_to<uint64_t>;
};

class PendingValue;
class UncommittedJson;
using PendingFieldMap = std::map<FieldName, PendingValue, std::less<>>;

class PendingValue {
 public:
  enum class Kind : uint8_t { Resolved, CommitTsPlaceholder, Object, Array };

  // Null.
  PendingValue() = default;
  PendingValue(QuorvaValue v) : rep_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  static PendingValue placeholder() { return PendingValue(Placeholder{}); }
  // A resolved String / Bytes; the value size error when the length + 2 exceeds the size limit.
  static PendingValue string(std::string text) { return PendingValue(QuorvaValue::string(std::move(text))); }
  static PendingValue bytes(std::vector<uint8_t> b) { return PendingValue(QuorvaValue::bytes(std::move(b))); }

  // Builds a container: resolved when every member is (through the plain constructors and their
  // limits), else a pending container checked against the same limits in the same order.
  static PendingValue object(PendingFieldMap fields);
  static PendingValue array(std::vector<PendingValue> elements);

  // Reads the uncommitted JSON form from a JSON tree.
  static PendingValue from_uncommitted_json(const json::Value& json);

  Kind kind() const;
  bool is_resolved() const { return kind() == Kind::Resolved; }
  // The plain value of a `Resolved` pending value, else null.
  const QuorvaValue* as_resolved() const { return std::get_if<QuorvaValue>(&rep_); }
  uint64_t size() const;
  uint64_t nesting() const;

  // The plain value with every placeholder replaced by Int64 `commit_ts_nanos`. A `Resolved`
  // value is returned as it is (sharing its payload). Fails only with the value limits, which a
  // built pending value always meets.
  QuorvaValue resolve(uint64_t commit_ts_nanos) const;
  template <CommitTimestamp T>
  QuorvaValue resolve(const T& ts) const {
    return resolve(static_cast<uint64_t>(ts.nanos()));
  }
  QuorvaValue resolve_owned(uint64_t commit_ts_nanos) const { return resolve(commit_ts_nanos); }
  QuorvaValue into_resolved(uint64_t commit_ts_nanos) && { return resolve(commit_ts_nanos); }
  template <CommitTimestamp T>
  QuorvaValue into_resolved(const T& ts) && {
    return resolve(static_cast<uint64_t>(ts.nanos()));
  }

  // The plain value, or "Value contains an unresolved commit timestamp".
  QuorvaValue try_into_concrete() &&;
  // The fields of an object (a resolved one's members wrapped as resolved), or
  // "Value must be an Object".
  PendingFieldMap into_object_fields() &&;

  // Writes the uncommitted JSON form.
  void write_uncommitted_json(json::Writer& w) const;
  // A writer view of this value in the uncommitted JSON form; borrows the value.
  UncommittedJson to_uncommitted_json_serializable() const;
  // The uncommitted JSON form as compact text; with `as_single_argument`, as the only element of a
  // JSON array (how a nested function call receives its arguments).
  std::string to_uncommitted_json_string(bool as_single_argument = false) const;

  // Pending(<the uncommitted JSON text>), or the plain value's developer form.
  std::string debug_string() const;

  // Same kind, and: equal plain values; placeholders always equal; containers with equal size,
  // nesting and members (names and order included).
  friend bool operator==(const PendingValue& a, const PendingValue& b);

 private:
  struct Placeholder {};
  // Defined where PendingValue is complete; size and nesting are computed once, when built.
  struct ObjectRep;
  struct ArrayRep;
  using Rep = std::variant<QuorvaValue, Placeholder, std::shared_ptr<const ObjectRep>,
                           std::shared_ptr<const ArrayRep>>;

  explicit PendingValue(Rep rep) : rep_(std::move(rep)) {}

  Rep rep_;
};

// The uncommitted JSON form of a borrowed pending value, for JSON writers.
class UncommittedJson {
 public:
  explicit UncommittedJson(const PendingValue& v) : v_(&v) {}
  void write(json::Writer& w) const { v_->write_uncommitted_json(w); }
  // The form as text on its own, and as the only element of a JSON array.
  std::string to_string() const { return v_->to_uncommitted_json_string(false); }
  std::string to_array_string() const { return v_->to_uncommitted_json_string(true); }

 private:
  const PendingValue* v_;
};

inline UncommittedJson PendingValue::to_uncommitted_json_serializable() const { return UncommittedJson(*this); }

// The JSON-packed form of pending values: pack writes the uncommitted JSON form (a resolved value
// exactly as its value JSON form); unpack reads it, failures getting the context
// "JsonPackedValue wasn't a valid PendingValue".
template <>
struct PackedValueFormat<PendingValue> {
  static std::string pack(const PendingValue& v);
  static PendingValue unpack(const json::Value& json);
};

}  // namespace quorva::value
