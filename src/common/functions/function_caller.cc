#include "common/functions/function_caller.h"

namespace quorva::common::functions {

std::string_view FunctionCaller::to_string() const {
  static constexpr std::string_view kNames[] = {"SyncWorker", "HttpApi",   "Tester", "HttpEndpoint",
                                                "Cron",       "Scheduler", "Action"};
  return kNames[v_.index()];
}

std::optional<ScheduledJobRef> FunctionCaller::parent_scheduled_job() const {
  if (const auto* s = std::get_if<Scheduler>(&v_)) return s->job;
  if (const auto* a = std::get_if<Action>(&v_)) return a->parent_scheduled_job;
  return std::nullopt;
}

std::optional<execution_context::ExecutionId> FunctionCaller::parent_execution_id() const {
  if (const auto* a = std::get_if<Action>(&v_)) return a->parent_execution_id;
  return std::nullopt;
}

AllowedVisibility FunctionCaller::allowed_visibility() const {
  switch (kind()) {
    case Kind::SyncWorker:
    case Kind::HttpApi:
    case Kind::HttpEndpoint:
      return AllowedVisibility::PublicOnly;
    case Kind::Tester:
    case Kind::Cron:
    case Kind::Scheduler:
    case Kind::Action:
      return AllowedVisibility::All;
  }
  return AllowedVisibility::PublicOnly;
}

}  // namespace quorva::common::functions
