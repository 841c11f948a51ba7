#include "errors/error_metrics.h"

#include <gtest/gtest.h>

#include <string>

#include "errors/error_metadata.h"

namespace quorva::errors {
namespace {
namespace error_metrics_test {

uint64_t sampled(const std::string& family) {
  auto series = metrics::SAMPLED_CLIENT_ERROR_TOTAL->find({family});
  return series ? series->value.get() : 0;
}

// What the reporter does for every error with metadata.
void count(const ErrorMetadata& md) {
  if (auto* counter = md.custom_metric()) ::quorva::metrics::log_counter(*counter, 1);
  md.log_sampled_client_error();
}

TEST(ErrorMetrics, CountersPerCode) {
  struct Case {
    ErrorMetadata md;
    const ::quorva::metrics::Lazy<::quorva::metrics::Counter>* counter;
  };
  const Case cases[] = {
      {ErrorMetadata::user_occ(std::nullopt, std::nullopt, std::nullopt),
       &metrics::COMMIT_RACE_TOTAL},
      {ErrorMetadata::system_occ(std::nullopt, std::nullopt, "m"), &metrics::COMMIT_RACE_TOTAL},
      {ErrorMetadata::forbidden("BadDeployKey", "m"), &metrics::FORBIDDEN_ERROR_TOTAL},
      {ErrorMetadata::unauthenticated("InvalidAuthHeader", "m"), &metrics::SYNC_AUTH_ERROR_TOTAL},
      {ErrorMetadata::auth_update_failed("InvalidAuthHeader", "m"),
       &metrics::SYNC_AUTH_ERROR_TOTAL},
      {ErrorMetadata::bad_request("BadJsonBody", "m"), &metrics::BAD_REQUEST_ERROR_TOTAL},
      {ErrorMetadata::rate_limited("TooManyWrites", "m"), &metrics::RATE_LIMITED_ERROR_TOTAL},
      {ErrorMetadata::client_disconnect("ClientDisconnected", "Client disconnected"),
       &metrics::CLIENT_DISCONNECT_ERROR_TOTAL},
      {ErrorMetadata::conflict("LogStreamAlreadyExists", "m"), nullptr},
      {ErrorMetadata::not_found("FileNotFound", "m"), nullptr},
      {ErrorMetadata::overloaded("CommitterFullError", "m"), nullptr},
      {ErrorMetadata::pagination_limit("TooManyReads", "m"), nullptr},
      {ErrorMetadata::operational_internal_server_error(), nullptr},
      {ErrorMetadata::too_early("TooEarly", "m"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.md.code.debug_string());
    if (c.counter == nullptr) {
      EXPECT_EQ(c.md.custom_metric(), nullptr);
      continue;
    }
    ASSERT_EQ(c.md.custom_metric(), &c.counter->get());
    uint64_t before = (*c.counter)->value().get();
    count(c.md);
    EXPECT_EQ((*c.counter)->value().get(), before + 1);
  }
}

TEST(ErrorMetrics, SampledClientErrorsByFamily) {
  uint64_t forbidden_before = metrics::FORBIDDEN_ERROR_TOTAL->value().get();
  uint64_t unauthorized_before = sampled("forbidden_unauthorized");
  uint64_t not_permitted_before = sampled("operation_not_permitted");

  count(ErrorMetadata::forbidden("Unauthorized", "m"));
  EXPECT_EQ(metrics::FORBIDDEN_ERROR_TOTAL->value().get(), forbidden_before + 1);
  EXPECT_EQ(sampled("forbidden_unauthorized"), unauthorized_before + 1);

  count(ErrorMetadata::forbidden("OperationNotPermitted", "m"));
  EXPECT_EQ(sampled("operation_not_permitted"), not_permitted_before + 1);

  // Other tags and other codes with the same tags leave the families alone.
  count(ErrorMetadata::forbidden("BadDeployKey", "m"));
  count(ErrorMetadata::bad_request("Unauthorized", "m"));
  EXPECT_EQ(sampled("forbidden_unauthorized"), unauthorized_before + 1);
  EXPECT_EQ(sampled("operation_not_permitted"), not_permitted_before + 1);
  EXPECT_EQ(metrics::SAMPLED_CLIENT_ERROR_TOTAL->cardinality(), 2u);
}

TEST(ErrorMetrics, CountersAppearInTheRegistry) {
  count(ErrorMetadata::rate_limited("TooManyWrites", "m"));
  count(ErrorMetadata::forbidden("Unauthorized", "m"));
  const std::string text = ::quorva::metrics::QUORVA_METRICS_REGISTRY->gather_text();
  const std::string prefix = ::quorva::metrics::QUORVA_METRICS_REGISTRY->prefix() + "_";
  EXPECT_NE(
      text.find("# HELP " + prefix + "rate_limited_error_total Count of rate limited errors\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("# TYPE " + prefix + "rate_limited_error_total counter\n"),
            std::string::npos);
  EXPECT_NE(text.find("# HELP " + prefix +
                      "sampled_client_error_total Count of client-fault errors that are sampled "
                      "before reaching Sentry, counted at full rate\n"),
            std::string::npos);
  EXPECT_NE(text.find(prefix + "sampled_client_error_total{family=\"forbidden_unauthorized\"}"),
            std::string::npos)
      << text;
}

}  // namespace error_metrics_test
}  // namespace
}  // namespace quorva::errors
