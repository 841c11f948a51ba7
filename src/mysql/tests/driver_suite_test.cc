// The drivers' shared cases on the MariaDB test server: both layouts, text and prepared.
#include "common/persistence/testing/driver_suite.h"

#include "mysql/testing/test_server.h"

namespace quorva::mysql {
namespace {

template <bool Prepared, bool Multitenant>
struct Opener : testing::ServerTest {
  common::persistence::PersistencePtr open() {
    if (Prepared) pool_ = make_pool(true);
    MySqlOptions options;
    options.instance_name = "app";
    options.multitenant = Multitenant;
    return run(
        v5::Persistence::open(pool_, db_, std::move(options), runtime::ShutdownSignal::empty()));
  }
};

}  // namespace
}  // namespace quorva::mysql

namespace quorva::common::persistence::testing {

using MysqlOpeners = ::testing::Types<mysql::Opener<false, false>, mysql::Opener<true, false>,
                                      mysql::Opener<false, true>, mysql::Opener<true, true>>;
INSTANTIATE_TYPED_TEST_SUITE_P(Mysql, DriverSuite, MysqlOpeners);

}  // namespace quorva::common::persistence::testing
