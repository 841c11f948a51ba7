// The drivers' shared cases on a database of its own in the Postgres test cluster.
#include "common/persistence/testing/driver_suite.h"

#include "postgres/postgres_persistence.h"
#include "postgres/tests/pg_test_util.h"

namespace quorva::postgres::testing {
namespace {

struct Opener : DatabaseTest {
  common::persistence::PersistencePtr open() {
    PgConfig config = config_;
    config.set("target_session_attrs", "read-write");
    PostgresOptions options{std::nullopt, PgInstanceName::make("")};
    return run(PostgresPersistence::with_pool(QuorvaPgPool::make(rt_, std::move(config)),
                                              std::move(options),
                                              runtime::ShutdownSignal::empty()));
  }
};

}  // namespace
}  // namespace quorva::postgres::testing

namespace quorva::common::persistence::testing {

INSTANTIATE_TYPED_TEST_SUITE_P(Postgres, DriverSuite, ::testing::Types<postgres::testing::Opener>);

}  // namespace quorva::common::persistence::testing
