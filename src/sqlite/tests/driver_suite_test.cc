// The drivers' shared cases on a SQLite file.
#include "common/persistence/testing/driver_suite.h"

#include "sqlite/tests/fixture.h"

namespace quorva::sqlite::testing {
namespace {

struct Opener : SqliteTest {
  common::persistence::PersistencePtr open() {
    // A store just let go of releases its file once the runtime has run.
    rt_->run_until_idle();
    return open_store(path_);
  }
};

}  // namespace
}  // namespace quorva::sqlite::testing

namespace quorva::common::persistence::testing {

INSTANTIATE_TYPED_TEST_SUITE_P(Sqlite, DriverSuite, ::testing::Types<sqlite::testing::Opener>);

}  // namespace quorva::common::persistence::testing
