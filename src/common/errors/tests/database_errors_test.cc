#include "common/errors/database_errors.h"

#include <gtest/gtest.h>

#include "errors/error_chain.h"
#include "errors/error_metadata.h"

namespace quorva::errors {
namespace {
namespace database_errors_test {

constexpr std::string_view kGeneric = "Your request couldn't be completed. Try again later.";

TEST(DatabaseErrors, KindsClassifyAsOperationalAndTellTransience) {
  struct Case {
    const char* name;
    Error error;
    std::string chain;
    bool transient;
  };
  Case cases[] = {
      {"lease lost", lease_lost_error(), std::string(kGeneric) + ": Lease Lost", false},
      {"postgres timeout", database_timeout_error("Postgres"),
       std::string(kGeneric) + ": Database Timeout (Postgres)", true},
      {"mysql timeout", database_timeout_error("MySQL"),
       std::string(kGeneric) + ": Database Timeout (MySQL)", true},
      {"operational", database_operational_error(Error("Connected to a read-only database")),
       std::string(kGeneric) + ": Connected to a read-only database", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), kGeneric);
    EXPECT_EQ(c.error.chain(), c.chain);
    EXPECT_EQ(http_status(c.error), 500);
    EXPECT_EQ(short_msg(c.error), "InternalServerError");
    EXPECT_TRUE(is_operational_internal_server_error(c.error));
    EXPECT_EQ(metric_status_label_value(c.error), "operational");
    EXPECT_EQ(is_transient_db_error(c.error), c.transient);
    // Callers add their own context; the kind is still found by type.
    Error wrapped = c.error;
    wrapped.context("while writing").context("in the retention worker");
    EXPECT_EQ(is_transient_db_error(wrapped), c.transient);
    EXPECT_EQ(wrapped.is<LeaseLostError>(), std::string(c.name) == "lease lost");
  }
}

TEST(DatabaseErrors, OnlyTheKindsAreTransient) {
  EXPECT_FALSE(is_transient_db_error(Error(ErrorMetadata::operational_internal_server_error())));
  EXPECT_FALSE(is_transient_db_error(Error("connection reset")));
  // A timeout that sits only inside another error's wrapped value is not a layer of this one.
  Error nested(DatabaseOperationalError(database_timeout_error("Postgres")));
  EXPECT_FALSE(nested.is<DatabaseTimeoutError>());
  EXPECT_TRUE(is_transient_db_error(nested));
}

TEST(DatabaseErrors, OperationalErrorIsTransparent) {
  Error driver = Error("read-only").context("Connected to a read-only database");
  Error e = database_operational_error(driver);
  EXPECT_EQ(e.chain(), std::string(kGeneric) + ": Connected to a read-only database: read-only");
  const auto* op = e.find<DatabaseOperationalError>();
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->display(), "Connected to a read-only database");
  EXPECT_EQ(op->inner().chain(), driver.chain());
  EXPECT_EQ(op->debug_string(),
            "DatabaseOperationalError(Connected to a read-only database: read-only)");
  EXPECT_EQ(LeaseLostError().debug_string(), "LeaseLostError");
  EXPECT_EQ(DatabaseTimeoutError("MySQL").debug_string(), "DatabaseTimeoutError(\"MySQL\")");
}

}  // namespace database_errors_test
}  // namespace
}  // namespace quorva::errors
