#pragma once
// Reading the process registry's text in tests.
#include "metrics/tests/metrics_util.h"

namespace quorva::isolate::testing {

using ::quorva::metrics::testing::metric_value;

}  // namespace quorva::isolate::testing
