// GoogleTest's main, for executables that hold the tests of several sources: with
// QUORVA_TEST_SOURCE set (ctest sets it for each source's entry), only that source's tests run,
// within whatever filter the run gives (GTEST_FILTER or --gtest_filter), so each source's tests
// still run as a process of their own, as they did with an executable each.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/test_main/filter.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const char* source = std::getenv("QUORVA_TEST_SOURCE");
  if (source != nullptr && *source != '\0') {
    std::vector<quorva::base::test_main::TestName> tests;
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
      const testing::TestSuite& suite = *unit.GetTestSuite(i);
      for (int j = 0; j < suite.total_test_count(); ++j) {
        const testing::TestInfo& info = *suite.GetTestInfo(j);
        tests.push_back({std::string(info.test_suite_name()) + "." + info.name(), info.file()});
      }
    }
    std::string filter = quorva::base::test_main::filter_for_source(
        tests, source, testing::GTEST_FLAG(filter));
    if (filter.empty()) {
      std::fprintf(stderr, "test main: this executable holds no test defined in %s\n", source);
      return 1;
    }
    testing::GTEST_FLAG(filter) = filter;
  }
  return RUN_ALL_TESTS();
}
