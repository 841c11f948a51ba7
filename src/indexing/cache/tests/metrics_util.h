#pragma once
// Reading metric values back in tests.
#include <cstdint>
#include <string>
#include <variant>

#include "metrics/registry.h"

namespace quorva::indexing::testing {

// The number of observations of a labelled histogram whose label `key` is `value`.
template <typename Vec>
uint64_t observations(const Vec& vec, const std::string& key, const std::string& value) {
  uint64_t n = 0;
  for (const auto& family : vec.collect()) {
    for (const auto& sample : family.samples) {
      if (sample.suffix != "_count") continue;
      for (const auto& [k, v] : sample.labels) {
        if (k == key && v == value) n += std::get<uint64_t>(sample.value);
      }
    }
  }
  return n;
}

// The value of a labelled counter's series whose label `key` is `value`.
template <typename Vec>
uint64_t counter_value(const Vec& vec, const std::string& key, const std::string& value) {
  uint64_t n = 0;
  for (const auto& family : vec.collect()) {
    for (const auto& sample : family.samples) {
      for (const auto& [k, v] : sample.labels) {
        if (k == key && v == value) n += std::get<uint64_t>(sample.value);
      }
    }
  }
  return n;
}

}  // namespace quorva::indexing::testing
