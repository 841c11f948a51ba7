#pragma once
// Ids of teams and team members, and region names.
#include <compare>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "base/json/json.h"

namespace quorva::common::types {

struct TeamId {
  uint64_t value = 0;

  std::string display() const { return std::to_string(value); }
  // The HTTP API document's schema: {"type": "integer", "format": "int64", "minimum": 0}.
  static json::Value schema();
  friend std::ostream& operator<<(std::ostream& os, const TeamId& t) { return os << t.value; }
  friend constexpr auto operator<=>(const TeamId&, const TeamId&) = default;
};

struct MemberId {
  uint64_t value = 0;

  // A JSON number.
  json::Value to_json() const { return json::Value(value); }
  std::string display() const { return std::to_string(value); }
  friend std::ostream& operator<<(std::ostream& os, const MemberId& m) { return os << m.value; }
  friend constexpr auto operator<=>(const MemberId&, const MemberId&) = default;
};
// A number, or null when absent.
json::Value to_json(const std::optional<MemberId>& id);

// A region's name.
class RegionName {
 public:
  explicit RegionName(std::string text) noexcept : text_(std::move(text)) {}
  const std::string& as_str() const noexcept { return text_; }
  std::string display() const { return text_; }
  json::Value to_json() const { return json::Value(text_); }
  friend std::ostream& operator<<(std::ostream& os, const RegionName& r) { return os << r.text_; }
  friend bool operator==(const RegionName&, const RegionName&) = default;
  friend auto operator<=>(const RegionName&, const RegionName&) = default;

 private:
  std::string text_;
};
// The text, or null when absent.
json::Value to_json(const std::optional<RegionName>& region);

// The region of a local deployment and of tests: "local" (built once, on first use).
const RegionName& TEST_REGION_NAME();

}  // namespace quorva::common::types
