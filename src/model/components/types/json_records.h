#pragma once
// Reading helpers shared by the components' JSON records (and the push records built on them):
// failures recorded at their path, records given as objects or as arrays of their values, and
// maps keyed by text.
#include <cstddef>
#include <initializer_list>
#include <map>
#include <span>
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

// Reads a record given as an object (undeclared members skipped, a declared one given twice
// refused, then the first of `required` that is missing reported) or as an array of its values in
// the order of `fields`; `read(field, step)` reads the value of each field at its path.
template <typename Read>
void read_record(json::Reader& r, const json::PathStep& step, std::string_view record,
                 std::span<const std::string_view> fields, std::initializer_list<size_t> required,
                 Read&& read) {
  if (at(step, [&] { return r.peek(); }) == json::Kind::kArray) {
    read_array_record(r, step, record, fields.size(), read);
    return;
  }
  at(step, [&] { json::expect_object(r, record); });
  json::StructReader members(r, fields);
  while (auto f = at(step, [&] { return members.next(); })) {
    const std::string key = members.key();
    read(*f, step.name(key));
  }
  at(step, [&] {
    for (size_t field : required) members.require(field);
  });
}

// A JSON object with any keys ("a map" when it is something else), a key given twice keeping its
// later value; `read_value(r, step)` reads each value at its path.
template <typename T, typename ReadValue>
std::map<std::string, T> read_map(json::Reader& r, const json::PathStep& step,
                                  ReadValue&& read_value) {
  std::map<std::string, T> out;
  at(step, [&] { json::expect_object(r, "a map"); });
  std::string key;
  while (at(step, [&] { return r.next_member(key); })) {
    const json::PathStep member = step.name(key);
    T value = read_value(r, member);
    out.insert_or_assign(key, std::move(value));
  }
  return out;
}

}  // namespace quorva::model::components
