#include "value/pending_value.h"

#include <limits>
#include <utility>

#include "base/error/error.h"
#include "value/size.h"

namespace quorva::value {

struct PendingValue::ObjectRep {
  uint32_t size;
  uint8_t nesting;
  PendingFieldMap fields;
};

struct PendingValue::ArrayRep {
  uint32_t size;
  uint8_t nesting;
  std::vector<PendingValue> elements;
};

namespace {

// JSON trees from the server's reader are at most 127 deep; a deeper tree built elsewhere is
// refused before it can exhaust the stack (the nesting limit refuses far less deep ones anyway).
constexpr size_t kMaxJsonDepth = 128;

PendingValue read_uncommitted(const json::Value& json, size_t depth) {
  if (json.is_array() || json.is_object()) {
    if (depth >= kMaxJsonDepth) throw too_nested_error(depth + 1);
  }
  if (json.is_array()) {
    const json::Array& items = json.as_array();
    std::vector<PendingValue> elements;
    elements.reserve(std::min(items.size(), MAX_ARRAY_LEN + 1));
    for (const json::Value& e : items) elements.push_back(read_uncommitted(e, depth + 1));
    return PendingValue::array(std::move(elements));
  }
  if (json.is_object()) {
    const json::Object& members = json.as_object();
    if (members.size() == 1) {
      const json::Member& only = members[0];
      if (only.key == kCommitTsTag) {
        if (!only.value.is_null()) throw errors::Error(std::string(kCommitTsTag) + " value must be null");
        return PendingValue::placeholder();
      }
      // "$integer", "$float", "$bytes": the value JSON form's special objects (and its errors).
      if (!only.key.empty() && only.key[0] == '$') return PendingValue(from_internal_json(json));
    }
    PendingFieldMap fields;
    for (const json::Member& m : members) {
      FieldName name = FieldName::from_str(m.key);
      fields.insert_or_assign(std::move(name), read_uncommitted(m.value, depth + 1));
    }
    return PendingValue::object(std::move(fields));
  }
  return PendingValue(from_internal_json(json));
}

}  // namespace

PendingValue PendingValue::object(PendingFieldMap fields) {
  bool all_resolved = true;
  for (const auto& [name, v] : fields) all_resolved = all_resolved && v.is_resolved();
  if (all_resolved) {
    FieldMap plain;
    for (auto& [name, v] : fields) plain.emplace_hint(plain.end(), name, *v.as_resolved());
    return PendingValue(QuorvaValue(QuorvaObject::try_from(std::move(plain))));
  }
  CompositeSize cs = check_object(fields);
  return PendingValue(Rep(std::make_shared<const ObjectRep>(ObjectRep{cs.size, cs.nesting, std::move(fields)})));
}

PendingValue PendingValue::array(std::vector<PendingValue> elements) {
  bool all_resolved = true;
  for (const PendingValue& v : elements) all_resolved = all_resolved && v.is_resolved();
  if (all_resolved) {
    std::vector<QuorvaValue> plain;
    plain.reserve(elements.size());
    for (PendingValue& v : elements) plain.push_back(*v.as_resolved());
    return PendingValue(QuorvaValue(QuorvaArray::try_from(std::move(plain))));
  }
  CompositeSize cs = check_array(elements);
  return PendingValue(
      Rep(std::make_shared<const ArrayRep>(ArrayRep{cs.size, cs.nesting, std::move(elements)})));
}

PendingValue PendingValue::from_uncommitted_json(const json::Value& json) { return read_uncommitted(json, 0); }

PendingValue::Kind PendingValue::kind() const { return static_cast<Kind>(rep_.index()); }

uint64_t PendingValue::size() const {
  switch (kind()) {
    case Kind::Resolved:
      return std::get<QuorvaValue>(rep_).size();
    case Kind::CommitTsPlaceholder:
      return 9;
    case Kind::Object:
      return std::get<2>(rep_)->size;
    case Kind::Array:
      return std::get<3>(rep_)->size;
  }
  return 0;
}

uint64_t PendingValue::nesting() const {
  switch (kind()) {
    case Kind::Resolved:
      return std::get<QuorvaValue>(rep_).nesting();
    case Kind::CommitTsPlaceholder:
      return 0;
    case Kind::Object:
      return std::get<2>(rep_)->nesting;
    case Kind::Array:
      return std::get<3>(rep_)->nesting;
  }
  return 0;
}

QuorvaValue PendingValue::resolve(uint64_t commit_ts_nanos) const {
  switch (kind()) {
    case Kind::Resolved:
      return std::get<QuorvaValue>(rep_);
    case Kind::CommitTsPlaceholder:
      if (commit_ts_nanos > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        throw errors::Error("ts " + std::to_string(commit_ts_nanos) + " too large");
      }
      return QuorvaValue::int64(static_cast<int64_t>(commit_ts_nanos));
    case Kind::Object: {
      FieldMap plain;
      for (const auto& [name, v] : std::get<2>(rep_)->fields) {
        plain.emplace_hint(plain.end(), name, v.resolve(commit_ts_nanos));
      }
      return QuorvaObject::try_from(std::move(plain));
    }
    case Kind::Array: {
      const std::vector<PendingValue>& elements = std::get<3>(rep_)->elements;
      std::vector<QuorvaValue> plain;
      plain.reserve(elements.size());
      for (const PendingValue& v : elements) plain.push_back(v.resolve(commit_ts_nanos));
      return QuorvaArray::try_from(std::move(plain));
    }
  }
  return {};
}

QuorvaValue PendingValue::try_into_concrete() && {
  if (QuorvaValue* v = std::get_if<QuorvaValue>(&rep_)) return std::move(*v);
  throw errors::Error("Value contains an unresolved commit timestamp");
}

PendingFieldMap PendingValue::into_object_fields() && {
  if (const QuorvaValue* v = as_resolved()) {
    if (const QuorvaObject* o = v->as_object()) {
      PendingFieldMap fields;
      for (const Field& f : *o) fields.emplace_hint(fields.end(), f.first, PendingValue(f.second));
      return fields;
    }
  } else if (kind() == Kind::Object) {
    return std::get<2>(rep_)->fields;
  }
  throw errors::Error("Value must be an Object");
}

void PendingValue::write_uncommitted_json(json::Writer& w) const {
  switch (kind()) {
    case Kind::Resolved:
      write_internal_json(std::get<QuorvaValue>(rep_), w);
      return;
    case Kind::CommitTsPlaceholder:
      w.begin_object().key(kCommitTsTag).null().end_object();
      return;
    case Kind::Object:
      w.begin_object();
      for (const auto& [name, v] : std::get<2>(rep_)->fields) {
        w.key(name.as_str());
        v.write_uncommitted_json(w);
      }
      w.end_object();
      return;
    case Kind::Array:
      w.begin_array();
      for (const PendingValue& v : std::get<3>(rep_)->elements) v.write_uncommitted_json(w);
      w.end_array();
      return;
  }
}

std::string PendingValue::to_uncommitted_json_string(bool as_single_argument) const {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  if (as_single_argument) w.begin_array();
  write_uncommitted_json(w);
  if (as_single_argument) w.end_array();
  return out;
}

std::string PendingValue::debug_string() const {
  if (const QuorvaValue* v = as_resolved()) return v->debug_string();
  return "Pending(" + to_uncommitted_json_string() + ")";
}

bool operator==(const PendingValue& a, const PendingValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case PendingValue::Kind::Resolved:
      return *a.as_resolved() == *b.as_resolved();
    case PendingValue::Kind::CommitTsPlaceholder:
      return true;
    case PendingValue::Kind::Object: {
      const auto& x = *std::get<2>(a.rep_);
      const auto& y = *std::get<2>(b.rep_);
      return x.size == y.size && x.nesting == y.nesting && x.fields == y.fields;
    }
    case PendingValue::Kind::Array: {
      const auto& x = *std::get<3>(a.rep_);
      const auto& y = *std::get<3>(b.rep_);
      return x.size == y.size && x.nesting == y.nesting && x.elements == y.elements;
    }
  }
  return false;
}

std::string PackedValueFormat<PendingValue>::pack(const PendingValue& v) {
  if (const QuorvaValue* plain = v.as_resolved()) return PackedValueFormat<QuorvaValue>::pack(*plain);
  return v.to_uncommitted_json_string();
}

PendingValue PackedValueFormat<PendingValue>::unpack(const json::Value& json) {
  try {
    return PendingValue::from_uncommitted_json(json);
  } catch (errors::Error& e) {
    e.context("JsonPackedValue wasn't a valid PendingValue");
    throw;
  }
}

}  // namespace quorva::value
