#include "local_backend/body_records.h"

#include <fmt/format.h>

namespace quorva::local_backend {

using json::PathStep;
using json::Reader;

void read_record(Reader& r, const PathStep& step, std::string_view struct_name,
                 std::span<const std::string_view> fields, std::span<const size_t> required,
                 const std::function<void(size_t, const PathStep&)>& read_field) {
  json::at_step(step, [&] {
    if (r.peek() == json::Kind::kArray) {
      r.begin_array();
      const std::string expected = fmt::format("{} with {} element{}", struct_name, fields.size(),
                                               fields.size() == 1 ? "" : "s");
      for (size_t i = 0; i < fields.size(); ++i) {
        if (!r.next_element()) r.fail_data(json::invalid_length(i, expected));
        const PathStep at = step.index(i);
        read_field(i, at);
      }
      if (r.next_element()) r.fail_syntax("trailing characters");
      return;
    }
    json::expect_object(r, struct_name);
    json::StructReader members(r, fields);
    while (std::optional<size_t> f = members.next()) {
      const PathStep at = step.name(fields[*f]);
      read_field(*f, at);
    }
    for (size_t field : required) members.require(field);
  });
}

std::string read_string_at(Reader& r, const PathStep& step) {
  return json::at_step(step, [&] { return json::read_string(r); });
}

std::optional<std::string> read_optional_string_at(Reader& r, const PathStep& step) {
  return json::at_step(step, [&]() -> std::optional<std::string> {
    if (json::read_null_if_present(r)) return std::nullopt;
    return json::read_string(r);
  });
}

udf::UdfArgsJson read_args_at(Reader& r, const PathStep& step) {
  return json::at_step(step, [&] { return udf::UdfArgsJson::read(r); });
}

}  // namespace quorva::local_backend
