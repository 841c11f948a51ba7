#include "application/application_function_runner/retry_loop.h"

#include <memory>

#include "common/functions/udf_identifier.h"
#include "common/knobs/knobs.h"

namespace quorva::application::application_function_runner {

MutationRetryBudget MutationRetryBudget::from_knobs() {
  auto millis = [](std::chrono::milliseconds ms) {
    return sync_types::Duration::from_millis(static_cast<uint64_t>(ms.count()));
  };
  return MutationRetryBudget(static_cast<uint32_t>(*common::knobs::UDF_EXECUTOR_OCC_MAX_RETRIES),
                             millis(*common::knobs::UDF_EXECUTOR_OCC_INITIAL_BACKOFF),
                             millis(*common::knobs::UDF_EXECUTOR_OCC_MAX_BACKOFF));
}

sync_types::Duration MutationRetryBudget::fail(runtime::Runtime& rt) {
  auto rng = rt.rng();
  return backoff_.fail(*rng);
}

common::components::CanonicalizedComponentFunctionPath path_for_logging(
    const common::components::PublicFunctionPath& path) {
  return path.for_logging();
}

database::WriteSource mutation_write_source(const common::components::PublicFunctionPath& path) {
  auto udf = std::make_shared<const common::functions::UdfIdentifier>(path_for_logging(path));
  return path.udf_path().module().is_system() ? database::WriteSource::system_udf(std::move(udf))
                                              : database::WriteSource::udf(std::move(udf));
}

}  // namespace quorva::application::application_function_runner
