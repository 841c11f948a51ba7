#pragma once
// Who started a function run. The text form of a caller is its kind's name.
//
// `Scheduler` and `Action` callers hand their scheduled job on to the run they start (the run's
// parent scheduled job); a run is a root run unless its caller is `Action`.
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/components/component_id.h"
#include "common/execution_context/execution_id.h"
#include "common/functions/udf_type.h"
#include "common/version/client_version.h"
#include "value/id_v6.h"

namespace quorva::common::functions {

// A scheduled job: the component it belongs to and its own document id.
struct ScheduledJobRef {
  components::ComponentId component_id;
  value::DeveloperDocumentId job_id;
  friend bool operator==(const ScheduledJobRef&, const ScheduledJobRef&) = default;
};

class FunctionCaller {
 public:
  enum class Kind : uint8_t { SyncWorker, HttpApi, Tester, HttpEndpoint, Cron, Scheduler, Action };

  struct SyncWorker {
    version::ClientVersion client_version;
    friend bool operator==(const SyncWorker&, const SyncWorker&) = default;
  };
  struct HttpApi {
    version::ClientVersion client_version;
    friend bool operator==(const HttpApi&, const HttpApi&) = default;
  };
  struct Tester {
    version::ClientVersion client_version;
    friend bool operator==(const Tester&, const Tester&) = default;
  };
  struct HttpEndpoint {
    friend bool operator==(const HttpEndpoint&, const HttpEndpoint&) = default;
  };
  struct Cron {
    friend bool operator==(const Cron&, const Cron&) = default;
  };
  struct Scheduler {
    ScheduledJobRef job;
    friend bool operator==(const Scheduler&, const Scheduler&) = default;
  };
  struct Action {
    std::optional<ScheduledJobRef> parent_scheduled_job;
    std::optional<execution_context::ExecutionId> parent_execution_id;
    friend bool operator==(const Action&, const Action&) = default;
  };
  using Variant = std::variant<SyncWorker, HttpApi, Tester, HttpEndpoint, Cron, Scheduler, Action>;

  template <typename T>
  requires std::is_constructible_v<Variant, T&&> FunctionCaller(T&& v)
      : v_(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const { return v_; }
  // "SyncWorker", "HttpApi", "Tester", "HttpEndpoint", "Cron", "Scheduler", "Action".
  std::string_view to_string() const;

  // The scheduled job a run started by this caller descends from: a `Scheduler`'s job, an
  // `Action`'s parent job (present or not); nothing for every other caller.
  std::optional<ScheduledJobRef> parent_scheduled_job() const;
  // Whether a run started by this caller is a root run (not started by another function).
  bool is_root() const { return kind() != Kind::Action; }
  // The parent run of an `Action` caller, when it carries one.
  std::optional<execution_context::ExecutionId> parent_execution_id() const;
  // Which functions a run started by this caller may reach: internal ones too (`All`) for
  // `Tester`, `Cron`, `Scheduler` and `Action`; public ones only for `SyncWorker`, `HttpApi` and
  // `HttpEndpoint`.
  AllowedVisibility allowed_visibility() const;

  friend bool operator==(const FunctionCaller&, const FunctionCaller&) = default;

 private:
  Variant v_;
};

}  // namespace quorva::common::functions
