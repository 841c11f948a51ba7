#pragma once
// One label of one metric update: a key fixed in the program and a value.
#include <compare>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorva::metrics {

struct MetricLabel {
  std::string key;
  std::string value;

  MetricLabel(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
  MetricLabel(std::string_view k, std::string_view v) : key(k), value(v) {}
  MetricLabel(std::string_view k, const char* v) : key(k), value(v) {}

  // Ordered by key, then value, bytewise.
  friend bool operator==(const MetricLabel&, const MetricLabel&) = default;
  friend std::strong_ordering operator<=>(const MetricLabel& a, const MetricLabel& b) {
    if (auto c = a.key.compare(b.key); c != 0)
      return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    if (auto c = a.value.compare(b.value); c != 0)
      return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    return std::strong_ordering::equal;
  }

  // MetricLabel { key: "status", value: "error" }
  std::string debug() const;
};

// "[MetricLabel { .. }, MetricLabel { .. }]"
std::string debug_label_list(const std::vector<MetricLabel>& labels);

}  // namespace quorva::metrics
