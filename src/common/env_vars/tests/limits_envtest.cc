// Runs with ENV_VAR_LIMIT=3 and ENV_VAR_TOTAL_SIZE_LIMIT=100: the errors name the knob values.
#include <gtest/gtest.h>

#include "common/env_vars/environment_variables.h"
#include "errors/error_metadata.h"

namespace quorva::common::env_vars {
namespace {

TEST(EnvVarErrors, NameTheConfiguredLimits) {
  EXPECT_EQ(env_var_limit_met().find<errors::ErrorMetadata>()->msg.str(),
            "The environment variable limit (3) has been met.");
  EXPECT_EQ(env_var_total_size_limit_met(101).find<errors::ErrorMetadata>()->msg.str(),
            "The total size of all environment variables (101 bytes) exceeds the limit (100 "
            "bytes).");
}

}  // namespace
}  // namespace quorva::common::env_vars
