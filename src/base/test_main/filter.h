#pragma once
// Which tests of an executable a run selects, when one executable holds the tests of several
// sources: the tests defined in one source (QUORVA_TEST_SOURCE), among those the run's own
// GoogleTest filter (GTEST_FILTER, --gtest_filter) selects.
#include <string>
#include <string_view>
#include <vector>

namespace quorva::base::test_main {

// GoogleTest's filter syntax: ':'-separated patterns with '*' and '?', and after a '-' the
// patterns a name must not match; no positive pattern means every name.
bool matches_filter(std::string_view name, std::string_view filter);

// Whether a test defined in `file` (as the compiler named it: absolute, or relative to the build
// directory) belongs to `source`, a path relative to the source tree's src/ folder.
bool defined_in(std::string_view file, std::string_view source);

struct TestName {
  std::string full_name;  // "Suite.Name"
  std::string file;
};

// The filter that runs exactly the tests of `source` that `filter` selects: the full names
// joined by ':', or "-*" (none) when the user's filter selects none of them. Empty when the
// source defines no test at all, which is a fault of the build, not of the run.
std::string filter_for_source(const std::vector<TestName>& tests, std::string_view source,
                              std::string_view filter);

}  // namespace quorva::base::test_main
