#include "isolate/environment/udf/scheduling_syscalls.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "common/tracing/span.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "isolate/environment/helpers/syscall_args.h"
#include "isolate/environment/helpers/syscall_decode.h"
#include "isolate/environment/helpers/syscall_errors.h"
#include "model/components/components_model.h"
#include "model/components/handles/function_handles.h"
#include "model/scheduled_jobs/scheduled_jobs.h"
#include "udf/validation.h"
#include "value/value_json.h"

namespace quorva::isolate::async_syscall {

namespace {

using common::tracing::Span;

const semver::Version& MIN_NPM_VERSION_MUTATION_SELF_CANCEL() {
  static const semver::Version v{1, 50, 0, {}, {}};
  return v;
}

errors::Error bad_request(errors::ErrorText tag, std::string message) {
  return errors::into_error(errors::ErrorMetadata::bad_request(std::move(tag), std::move(message)));
}

// The function a schedule call names: by handle, else by name or reference.
runtime::Future<common::components::CanonicalizedComponentFunctionPath> target(
    DatabaseUdfSyscallProvider& p, const syscall_args::ScheduleArgs& args) {
  if (args.function_handle) {
    common::components::FunctionHandle handle = with_argument_error("scheduler", [&] {
      return common::components::FunctionHandle::from_str(*args.function_handle);
    });
    co_return co_await model::components::FunctionHandlesModel(p.tx()).lookup(std::move(handle));
  }
  common::components::Reference reference =
      parse_name_or_reference("scheduler", args.name, args.reference);
  const common::components::ComponentId component = p.component();
  common::components::Resource resource =
      co_await model::components::ComponentsModel(p.tx()).resolve(component, p.udf_path(),
                                                                  std::move(reference));
  if (const value::QuorvaValue* v = resource.value()) {
    throw bad_request("InvalidResource",
                      fmt::format("Only functions can be scheduled. {} is not a function",
                                  value::json_serialize(*v)));
  }
  if (const auto* function = resource.function()) co_return *function;
  throw errors::Error("Cannot schedule function by component id");
}

}  // namespace

runtime::Future<std::string> schedule(DatabaseUdfSyscallProvider& p, json::Value raw) {
  auto span = Span::enter_with_local_parent("isolate::environment::udf::async_syscall::schedule");
  syscall_args::ScheduleArgs args =
      with_argument_error("scheduler", [&] { return syscall_args::read_schedule_args(raw); });
  common::components::CanonicalizedComponentFunctionPath path = co_await target(p, args);
  (void)p.component();
  const runtime::UnixTimestamp ts =
      with_argument_error("ts", [&] { return runtime::UnixTimestamp::from_secs_f64(args.ts); });
  // An object is the function's one argument; an array holds positional arguments.
  std::vector<json::Value> udf_args;
  if (args.args.is_array()) {
    for (json::Value& a : args.args.as_array()) udf_args.push_back(std::move(a));
  } else {
    udf_args.push_back(std::move(args.args));
  }
  const runtime::UnixTimestamp now = p.unix_timestamp();
  database::Transaction& tx = p.tx();
  auto [validated, arguments] =
      co_await udf::validate_schedule_args(std::move(path), std::move(udf_args), ts, now, tx);
  const value::DeveloperDocumentId id =
      co_await model::scheduled_jobs::VirtualSchedulerModel(tx, p.table_namespace())
          .schedule(std::move(validated), std::move(arguments), ts, p.parent_scheduled_job());
  co_return json::to_string(id.to_json());
}

runtime::Future<std::string> cancel_job(DatabaseUdfSyscallProvider& p, json::Value raw) {
  auto span = Span::enter_with_local_parent("isolate::environment::udf::async_syscall::cancel_job");
  (void)p.component();
  const value::DeveloperDocumentId id = decode_cancel_job(raw);
  if (const auto parent = p.parent_scheduled_job(); parent && parent->job_id == id) {
    const std::optional<semver::Version> version = p.client_library_version();
    if (version && semver::cmp_precedence(*version, MIN_NPM_VERSION_MUTATION_SELF_CANCEL()) >= 0) {
      throw bad_request("ScheduledFunctionCancelingItself", "A mutation cannot cancel itself");
    }
    p.log_warning(
        "A scheduled mutation canceling itself is deprecated and will throw an error in a future "
        "version of Quorva.");
    co_return "null";
  }
  co_await model::scheduled_jobs::VirtualSchedulerModel(p.tx(), p.table_namespace()).cancel(id);
  co_return "null";
}

}  // namespace quorva::isolate::async_syscall
