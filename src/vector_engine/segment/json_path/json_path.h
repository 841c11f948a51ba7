#pragma once
// Paths into a point's JSON payload: a first key, then object keys, array positions and
// whole-array steps.
//
// Text form: the first key, then ".key", "[n]" or "[]" per step. A key is written bare when every
// character is a Unicode letter or number (Alphabetic, or general category Nd, Nl or No), "_" or
// "-", else between double quotes with its characters unchanged (there are no escapes, so a key
// holding a double quote or a backslash does not read back). No whitespace is recognised.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/json.h"

namespace quorva::segment {

struct JsonPathItem {
  enum class Kind : uint8_t { kKey, kIndex, kWildcardIndex };
  Kind kind = Kind::kKey;
  std::string key;     // kKey
  uint64_t index = 0;  // kIndex

  static JsonPathItem make_key(std::string k) { return {Kind::kKey, std::move(k), 0}; }
  static JsonPathItem make_index(uint64_t i) { return {Kind::kIndex, {}, i}; }
  static JsonPathItem wildcard() { return {Kind::kWildcardIndex, {}, 0}; }
  friend bool operator==(const JsonPathItem&, const JsonPathItem&) = default;
};

class JsonPathV2 {
 public:
  JsonPathV2() = default;
  explicit JsonPathV2(std::string first_key, std::vector<JsonPathItem> rest = {})
      : first_key_(std::move(first_key)), rest_(std::move(rest)) {}

  // The whole text must be a path.
  static std::optional<JsonPathV2> parse(std::string_view text);
  // As `parse`, reporting the rest of the text left over after the longest path.
  static std::optional<std::pair<std::string_view, JsonPathV2>> parse_prefix(std::string_view text);

  const std::string& first_key() const { return first_key_; }
  const std::vector<JsonPathItem>& rest() const { return rest_; }

  std::string to_string() const;
  // JsonPathV2 { first_key: "a", rest: [Key("b"), Index(0), WildcardIndex] }
  std::string debug() const;

  // This path, Key(other's first key), then other's items.
  JsonPathV2 extend(const JsonPathV2& other) const;
  // This path with a whole-array step appended, unless it already ends in one.
  JsonPathV2 array_key() const;
  // The rest after `prefix`, starting at the key right after it; none when the first keys differ,
  // `prefix` is not a proper prefix or the next step is not a key.
  std::optional<JsonPathV2> strip_prefix(const JsonPathV2& prefix) const;
  // Same first key, and the item lists agree on their common length.
  bool check_include_pattern(const JsonPathV2& other) const;
  // Same first key, and this path's items are a prefix of other's.
  bool check_exclude_pattern(const JsonPathV2& other) const;

  // The values at this path (an array reached without a whole-array step is one value).
  std::vector<const json::Value*> value_get(const json::Object& payload) const;
  // Whether writing `payload` at `key` (at the top level when none) can change the values here.
  bool is_affected_by_value_set(const json::Object& payload, const JsonPathV2* key) const;

  friend bool operator==(const JsonPathV2&, const JsonPathV2&) = default;

 private:
  std::string first_key_;
  std::vector<JsonPathItem> rest_;
};

struct JsonPathV2Hash {
  size_t operator()(const JsonPathV2& p) const;
};

// Whether the key is written bare.
bool is_bare_key(std::string_view key);

// Sets `source` at (key, items) inside `target`, merging at the end of the path.
void value_set_map(std::string_view key, std::span<const JsonPathItem> items, json::Object& target,
                   const json::Object& source);
void value_set(std::span<const JsonPathItem> items, json::Value& target,
               const json::Object& source);

// Merges `source` into `target` at the top level: a null member removes that member (the last
// member takes its place), any other member replaces in place or is appended.
void merge_map(json::Object& target, const json::Object& source);

// A copy of the payload keeping the parts whose path `keep` accepts.
using PathPredicate = std::function<bool(const JsonPathV2& path, const json::Value& value)>;
json::Object value_filter(const json::Object& payload, const PathPredicate& keep);

}  // namespace quorva::segment
