#include "common/types/set_export_expiration_request.h"

#include <limits>

#include "base/json/record.h"

namespace quorva::common::types {

namespace {
constexpr std::string_view kStruct = "struct SetExportExpirationRequest";
constexpr std::string_view kFields[] = {"expirationTsNs"};
}  // namespace

SetExportExpirationRequest SetExportExpirationRequest::read(json::Reader& r,
                                                            const json::PathStep& step) {
  return json::at_step(step, [&] {
    SetExportExpirationRequest out;
    if (r.peek() == json::Kind::kArray) {
      r.begin_array();
      if (!r.next_element()) {
        r.fail_data(json::invalid_length(0, std::string(kStruct) + " with 1 element"));
      }
      out.expiration_ts_ns = json::at_step(step.index(0), [&] {
        return json::read_unsigned(r, std::numeric_limits<uint64_t>::max(), "u64");
      });
      if (r.next_element()) r.fail_syntax("trailing characters");
      return out;
    }
    json::expect_object(r, kStruct);
    json::StructReader s(r, kFields);
    while (s.next()) {
      out.expiration_ts_ns = json::at_step(step.name(kFields[0]), [&] {
        return json::read_unsigned(r, std::numeric_limits<uint64_t>::max(), "u64");
      });
    }
    s.require(0);
    return out;
  });
}

SetExportExpirationRequest SetExportExpirationRequest::from_json(std::string_view text) {
  json::Reader r(text);
  json::PathStep root;
  SetExportExpirationRequest out = read(r, root);
  r.finish();
  return out;
}

}  // namespace quorva::common::types
