#pragma once
// Reading helpers shared by the components' JSON records: failures recorded at their path, and
// records given as arrays of their values.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/json.h"
#include "base/json/record.h"

namespace quorva::model::components {

template <typename F>
auto at(const json::PathStep& step, F&& f) {
  return json::at_step(step, std::forward<F>(f));
}

// Walks a record given as an array: `read(i, step)` for each of its `n` values in turn. Fewer
// fail with "invalid length {}, expected {record} with {n} elements", more with "invalid length
// {}, expected {n} elements in sequence".
template <typename Read>
void read_array_record(json::Reader& r, const json::PathStep& step, std::string_view record,
                       size_t n, Read&& read) {
  at(step, [&] { r.begin_array(); });
  for (size_t i = 0; i < n; ++i) {
    if (!at(step, [&] { return r.next_element(); })) {
      at(step, [&] {
        r.fail_data(json::invalid_length(
            i, std::string(record) + " with " + std::to_string(n) + " elements"));
      });
    }
    const json::PathStep element = step.index(i);
    read(i, element);
  }
  if (at(step, [&] { return r.next_element(); })) {
    at(step, [&] {
      r.fail_data(json::invalid_length(n + 1, std::to_string(n) + " elements in sequence"));
    });
  }
}

}  // namespace quorva::model::components
