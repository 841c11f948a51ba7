#pragma once
// The request scope harness of the tests (see isolate/testing/request_scope_harness.h).
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "isolate/testing/request_scope_harness.h"
#include "isolate/tests/pool_util.h"

namespace quorva::isolate::testing {

// A script and what it evaluates to, a thrown value shown as "{name}: {message}".
struct ScriptCase {
  const char* script;
  const char* expected;
};

inline void run_script_cases(ScopeHarness& h, std::initializer_list<ScriptCase> cases) {
  for (const ScriptCase& c : cases) {
    EXPECT_EQ(
        h.eval(std::string("try { ") + c.script + " } catch (e) { e.name + ': ' + e.message }"),
        c.expected)
        << c.script;
  }
}

}  // namespace quorva::isolate::testing
