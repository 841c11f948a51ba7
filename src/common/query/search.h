#pragma once
// Text searches as queries express them, and the internal form the text-search layer runs, with
// equality values turned into filter bytes.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/types/index_name.h"
#include "common/types/maybe_value.h"
#include "value/field_name.h"
#include "value/table_name.h"
#include "value/value.h"

namespace quorva::common::query {

using types::IndexName;
using types::MaybeValue;
using types::TabletIndexName;

struct SearchFilterExpression {
  struct Search {
    value::FieldPath path;
    std::string text;
    friend bool operator==(const Search&, const Search&) = default;
  };
  struct Eq {
    value::FieldPath path;
    MaybeValue value;
    friend bool operator==(const Eq&, const Eq&) = default;
  };
  std::variant<Search, Eq> v;

  static SearchFilterExpression search(value::FieldPath p, std::string text) {
    return {Search{std::move(p), std::move(text)}};
  }
  static SearchFilterExpression eq(value::FieldPath p, MaybeValue value) {
    return {Eq{std::move(p), std::move(value)}};
  }
  const value::FieldPath& path() const {
    return std::visit([](const auto& c) -> const value::FieldPath& { return c.path; }, v);
  }

  friend bool operator==(const SearchFilterExpression&, const SearchFilterExpression&) = default;
};

// The bytes that stand for one filter-field value in text and vector index filters: the value's
// sort key; 0x01 for a missing value; the SHA-256 digest of the sort key when that is 32 bytes or
// longer. So never more than 32 bytes.
class FilterValue {
 public:
  static constexpr size_t kMaxLen = 32;

  // `value` null means missing.
  static FilterValue from_search_value(const value::QuorvaValue* value);
  static FilterValue from_search_value(const MaybeValue& value) {
    return from_search_value(value.value());
  }

  std::span<const uint8_t> bytes() const noexcept { return bytes_; }
  std::vector<uint8_t> into_bytes() && noexcept { return std::move(bytes_); }

  friend bool operator==(const FilterValue&, const FilterValue&) = default;
  friend auto operator<=>(const FilterValue&, const FilterValue&) = default;

 private:
  std::vector<uint8_t> bytes_;
};

// The same bytes as a plain byte string.
std::vector<uint8_t> search_value_to_bytes(const value::QuorvaValue* value);

// The search condition in the form the text-search layer runs: equality values as filter bytes.
struct InternalSearchFilterExpression {
  struct Search {
    value::FieldPath path;
    std::string text;
    friend bool operator==(const Search&, const Search&) = default;
  };
  struct Eq {
    value::FieldPath path;
    FilterValue value;
    friend bool operator==(const Eq&, const Eq&) = default;
  };
  std::variant<Search, Eq> v;
  friend bool operator==(const InternalSearchFilterExpression&,
                         const InternalSearchFilterExpression&) = default;
};

struct InternalSearch {
  std::vector<InternalSearchFilterExpression> filters;
  value::TableName table_name;
  TabletIndexName index_name;

  // The index named over the table name, for messages.
  IndexName printable_index_name() const;

  friend bool operator==(const InternalSearch&, const InternalSearch&) = default;
};

struct Search {
  std::vector<SearchFilterExpression> filters;
  // The table of `index_name`.
  value::TableName table;
  IndexName index_name;

  // Whether the text of the first full-text condition is empty. Throws BadRequest
  // "MissingSearchFilterError" when there is no full-text condition.
  bool is_empty() const;
  // The conditions converted in order (equality values to filter bytes) over `index_name`.
  InternalSearch to_internal(TabletIndexName index_name) const;

  friend bool operator==(const Search&, const Search&) = default;
};

}  // namespace quorva::common::query
