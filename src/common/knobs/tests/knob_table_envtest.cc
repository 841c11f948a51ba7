// Every knob of the table, read in a process whose environment either sets none of the knob
// variables (defaults) or sets every one of them to another value (overrides, compiled with
// QUORVA_KNOB_OVERRIDES).
#include <gtest/gtest.h>

#include "base/log/log.h"
#include "common/knobs/knobs.h"
#include "common/knobs/tests/knob_table_cases.h"

namespace quorva::common::knobs::testing {
namespace {

using log::CapturedLogs;
using log::Level;

#ifndef QUORVA_KNOB_OVERRIDES

TEST(KnobTable, EveryKnobHoldsItsDefaultSilently) {
  CapturedLogs logs;
  for (const auto& c : kDefaultCases) EXPECT_EQ(c.read(), c.held) << c.knob << " (" << c.var << ")";
  EXPECT_FALSE(IS_PROD.get());
  // Outside production the sampling configuration has no rules: every route gets 0.0.
  EXPECT_TRUE(REQUEST_TRACE_SAMPLE_CONFIG->by_regex.empty());
  EXPECT_EQ(REQUEST_TRACE_SAMPLE_CONFIG->fraction_for("any", "commit"), 0.0);
  for (const auto& r : logs.records()) ADD_FAILURE() << "unexpected log line: " << r.message;
}

#else

TEST(KnobTable, EveryKnobTakesItsVariableWithOneOverrideLine) {
  for (const auto& c : kOverrideCases) {
    CapturedLogs logs;
    EXPECT_EQ(c.read(), c.held) << c.knob << " (" << c.var << ")";
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u) << c.knob;
    EXPECT_EQ(records[0].level, Level::info);
    EXPECT_EQ(records[0].target, "cmd_util::env");
    EXPECT_EQ(records[0].message,
              std::string("Overriding ") + c.var + " to " + c.logged + " from environment");
    // Read once: a second read logs nothing.
    logs.clear();
    (void)c.read();
    EXPECT_TRUE(logs.records().empty()) << c.knob;
  }
}

TEST(KnobTable, ProductionFlagAndSamplingConfiguration) {
  CapturedLogs logs;
  EXPECT_TRUE(IS_PROD.get());
  EXPECT_TRUE(logs.records().empty());  // the presence check logs nothing
  EXPECT_EQ(REQUEST_TRACE_SAMPLE_CONFIG->fraction_for("any", "/api/push_config"), 0.5);
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message,
            "Overriding REQUEST_TRACE_SAMPLE_CONFIG to SamplingConfig { by_regex: [(None, \".*\", "
            "0.5)] } from environment");
}

#endif

}  // namespace
}  // namespace quorva::common::knobs::testing
