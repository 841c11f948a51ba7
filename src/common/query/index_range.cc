// Compilation of an index range into the one interval of encoded index keys it selects.
#include "common/query/index_range.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "value/sorting.h"

namespace quorva::common::query {

using interval::BinaryKey;
using interval::End;
using interval::Interval;
using interval::StartIncluded;
using value::FieldPath;
using Kind = IndexRangeExpression::Kind;

namespace {

struct Bound {
  MaybeValue value;
  bool inclusive;
};

[[noreturn]] void bad_request(std::string_view tag, std::string message) {
  throw errors::into_error(
      errors::ErrorMetadata::bad_request(errors::ErrorText::from_static(tag), std::move(message)));
}

[[noreturn]] void already_defined(std::string_view bound, const FieldPath& path,
                                  std::string_view op, const MaybeValue& value) {
  bad_request("AlreadyDefinedBound",
              fmt::format("Already defined {} bound in index range. Can't add {} {} {}.", bound,
                          quoted_path(path), op, value.display()));
}

std::string_view operator_text(Kind kind) {
  switch (kind) {
    case Kind::Eq:
      return "==";
    case Kind::Gt:
      return ">";
    case Kind::Gte:
      return ">=";
    case Kind::Lt:
      return "<";
    case Kind::Lte:
      return "<=";
  }
  return "?";
}

// The key bytes of the equality values followed, when given, by one more value.
BinaryKey key_of(const std::vector<std::optional<value::QuorvaValue>>& values,
                 const MaybeValue* extra) {
  value::SortKeyBuffer out;
  value::write_values_sort_key(values, out);
  if (extra != nullptr) {
    std::optional<value::QuorvaValue> last = extra->as_optional();
    value::write_values_sort_key(std::span<const std::optional<value::QuorvaValue>>(&last, 1), out);
  }
  return BinaryKey(std::move(out));
}

std::string values_debug(const std::vector<std::optional<value::QuorvaValue>>& values,
                         const MaybeValue& extra) {
  std::string out = "[";
  for (const auto& v : values) {
    out += v ? v->debug_string() : "undefined";
    out += ", ";
  }
  out += extra.debug_string();
  out += ']';
  return out;
}

// `key` followed by one 0x00 byte: the bound just above exactly `key`.
End just_after(BinaryKey key) {
  key.key.push_back(0);
  return End::excluded(std::move(key));
}

}  // namespace

std::string_view index_range_kind_name(IndexRangeExpression::Kind kind) {
  switch (kind) {
    case IndexRangeExpression::Kind::Eq:
      return "Eq";
    case IndexRangeExpression::Kind::Gt:
      return "Gt";
    case IndexRangeExpression::Kind::Gte:
      return "Gte";
    case IndexRangeExpression::Kind::Lt:
      return "Lt";
    case IndexRangeExpression::Kind::Lte:
      return "Lte";
  }
  return "?";
}

std::string quoted_path(const value::FieldPath& path) {
  std::string out = "\"";
  out += path.to_string();
  out += '"';
  return out;
}

std::string QueryFields::display() const {
  std::string out = "[";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted_path(fields[i]);
  }
  out += ']';
  return out;
}

Interval IndexRange::compile(const IndexedFields& fields) const {
  // 1. Collect the equalities and the two bounds, refusing a bound given twice and bounds on two
  //    different fields.
  std::map<FieldPath, MaybeValue> equalities;
  std::optional<Bound> lower;
  std::optional<Bound> upper;
  const FieldPath* range_field = nullptr;
  for (const IndexRangeExpression& e : range) {
    switch (e.kind) {
      case Kind::Eq: {
        auto [it, inserted] = equalities.emplace(e.path, e.value);
        if (!inserted) already_defined("equality", e.path, "==", e.value);
        continue;
      }
      case Kind::Gt:
      case Kind::Gte:
      case Kind::Lt:
      case Kind::Lte: {
        bool is_lower = e.kind == Kind::Gt || e.kind == Kind::Gte;
        std::optional<Bound>& bound = is_lower ? lower : upper;
        if (bound)
          already_defined(is_lower ? "lower" : "upper", e.path, operator_text(e.kind), e.value);
        if (range_field != nullptr && *range_field != e.path) {
          bad_request(
              "BoundsOnMultipleFields",
              fmt::format("Upper and lower bounds in `range` can only be applied to a "
                          "single index field. This query against index {} attempted to "
                          "set a range bound on both {} and {}. Consider using `filter` "
                          "instead.",
                          index_name.display(), quoted_path(*range_field), quoted_path(e.path)));
        }
        if (range_field == nullptr) range_field = &e.path;
        bound = Bound{e.value, e.kind == Kind::Gte || e.kind == Kind::Lte};
        continue;
      }
    }
  }

  // 2. A field can't be both fixed and bounded.
  if (range_field != nullptr) {
    if (auto it = equalities.find(*range_field); it != equalities.end()) {
      already_defined("inequality", *range_field, "==", it->second);
    }
  }

  // 3. Number the index's fields, the document id last.
  static const FieldPath kIdPath = FieldPath::from_str("_id");
  const size_t k = fields.len();
  std::map<FieldPath, size_t> positions;
  for (size_t i = 0; i < k; ++i) positions.emplace(fields[i], i);
  positions.emplace(kIdPath, k);
  if (positions.size() < k + 1) {
    throw errors::Error(fmt::format("{} has duplicate fields?", index_name.display()));
  }

  // 4. Every query field must be indexed; the equalities go into index order.
  auto position_of = [&](const FieldPath& path) {
    auto it = positions.find(path);
    if (it == positions.end()) {
      bad_request("FieldNotInIndex",
                  fmt::format("The index range included a comparison with {}, but {} with fields "
                              "{} doesn't index this field.",
                              quoted_path(path), index_name.display(), fields.display()));
    }
    return it->second;
  };
  std::vector<std::pair<size_t, const std::pair<const FieldPath, MaybeValue>*>> sorted;
  sorted.reserve(equalities.size());
  for (const auto& entry : equalities) sorted.emplace_back(position_of(entry.first), &entry);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  if (range_field != nullptr) position_of(*range_field);

  // 5. The equalities must fix a prefix of the index's fields, and the bound (if any) the next
  //    field.
  QueryFields query_fields;
  for (const auto& [pos, entry] : sorted) query_fields.fields.push_back(entry->first);
  if (range_field != nullptr) query_fields.fields.push_back(*range_field);
  for (size_t i = 0; i < query_fields.fields.size(); ++i) {
    const FieldPath& expected = i < k ? fields[i] : kIdPath;
    if (query_fields.fields[i] != expected) {
      bad_request("InvalidIndexRange",
                  fmt::format("Tried to query index {} but the query didn't use the index fields "
                              "in order. Index fields: {} Query fields: {} First incorrect field: "
                              "{}",
                              index_name.display(), fields.display(), query_fields.display(),
                              quoted_path(query_fields.fields[i])));
    }
  }

  // 6. The fixed prefix.
  std::vector<std::optional<value::QuorvaValue>> fixed;
  fixed.reserve(sorted.size());
  for (const auto& [pos, entry] : sorted) fixed.push_back(entry->second.as_optional());
  BinaryKey prefix = key_of(fixed, nullptr);

  // 7. Start.
  StartIncluded start;
  if (!lower) {
    start = StartIncluded(prefix);
  } else if (lower->inclusive) {
    start = StartIncluded(key_of(fixed, &lower->value));
  } else {
    // Past every key that begins with the bound's bytes: documents equal to the bound on this
    // field are excluded whatever follows in their keys.
    std::optional<BinaryKey> next = key_of(fixed, &lower->value).increment();
    if (!next) {
      throw errors::Error(
          fmt::format("{} should have an increment", values_debug(fixed, lower->value)));
    }
    start = StartIncluded(std::move(*next));
  }

  // 8. End.
  End end = End::unbounded();
  if (!upper) {
    end = fixed.size() == k + 1 ? just_after(std::move(prefix)) : End::after_prefix(prefix);
  } else if (!upper->inclusive) {
    end = End::excluded(key_of(fixed, &upper->value));
  } else {
    BinaryKey bound = key_of(fixed, &upper->value);
    end = fixed.size() == k ? just_after(std::move(bound)) : End::after_prefix(bound);
  }
  return Interval(std::move(start), std::move(end));
}

}  // namespace quorva::common::query
