#include "local_backend/deploy_config2/types.h"

#include <array>

#include "local_backend/deploy_config2/push_body.h"

namespace quorva::local_backend::deploy_config2 {

namespace {

constexpr std::array<std::string_view, 4> kFinishPushFields = {"adminKey", "startPush", "dryRun",
                                                               "message"};

void read_finish_push_field(FinishPushRequest& out, size_t field, json::Reader& r,
                            const json::PathStep& step) {
  switch (field) {
    case 0: out.admin_key = value::read_json<std::string>(r, step); break;
    case 1:
      out.start_push = application::deploy_config::SerializedStartPushResponse::read(r, step);
      break;
    case 2: out.dry_run = value::read_json<bool>(r, step); break;
    case 3: out.message = value::read_json<std::optional<std::string>>(r, step); break;
  }
}

}  // namespace

FinishPushRequest FinishPushRequest::read(json::Reader& r, const json::PathStep& step) {
  FinishPushRequest out;
  read_struct_record(r, step, "struct FinishPushRequest", kFinishPushFields, {0, 1, 2},
                     [&](size_t i, const json::PathStep& at) { read_finish_push_field(out, i, r, at); });
  return out;
}

void write_json(json::Writer& w, const SerializedEvaluatePushResponse& r) {
  w.value(value::to_json(r));
}

}  // namespace quorva::local_backend::deploy_config2
