// Axiom sink settings read from their stored form and written back.
#include "model/log_sinks/types/axiom.h"

// g++ 12 warns falsely that a null value assigned through a lambda may be uninitialized.
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <functional>

#include "base/log/log.h"

namespace quorva::model::log_sinks {
namespace {
namespace log_sink_axiom_test {

using events::log_streaming::LogEventFormatVersion;

value::QuorvaValue s(std::string text) { return value::QuorvaValue::string(std::move(text)); }

value::QuorvaValue attrs(std::vector<std::pair<std::string, std::string>> pairs) {
  std::vector<value::QuorvaValue> items;
  for (auto& [k, v] : pairs) {
    value::FieldMap m;
    m.insert_or_assign(value::FieldName::from_str("key"), s(k));
    m.insert_or_assign(value::FieldName::from_str("value"), s(v));
    items.emplace_back(value::QuorvaObject::try_from(std::move(m)));
  }
  return value::QuorvaValue(value::QuorvaArray::try_from(std::move(items)));
}

AxiomSinkConfig whole() {
  AxiomSinkConfig c;
  c.api_key = s("xaat-secret");
  c.dataset_name = s("quorva-logs");
  c.attributes = attrs({{"env", "a"}, {"env", "b"}});
  c.version = s("2");
  return c;
}

TEST(AxiomConfigTest, ReadsAndRefusesStoredSettings) {
  struct Case {
    const char* name;
    std::function<void(AxiomSinkConfig&)> change;
    std::string error;
    LogEventFormatVersion version = LogEventFormatVersion::V2;
  };
  const Case cases[] = {
      {"whole", [](AxiomSinkConfig&) {}, ""},
      {"no api key", [](AxiomSinkConfig& c) { c.api_key.reset(); }, "missing field `apiKey`"},
      {"no dataset", [](AxiomSinkConfig& c) { c.dataset_name.reset(); },
       "missing field `datasetName`"},
      {"no attributes", [](AxiomSinkConfig& c) { c.attributes.reset(); },
       "missing field `attributes`"},
      {"version 3", [](AxiomSinkConfig& c) { c.version = s("3"); },
       "Invalid LogEventFormatVersion: 3"},
      {"version v2", [](AxiomSinkConfig& c) { c.version = s("v2"); },
       "Invalid LogEventFormatVersion: v2"},
      {"no version", [](AxiomSinkConfig& c) { c.version.reset(); }, "", LogEventFormatVersion::V1},
      {"null version", [](AxiomSinkConfig& c) { c.version = value::QuorvaValue(); }, "",
       LogEventFormatVersion::V1},
  };
  for (const Case& c : cases) {
    AxiomSinkConfig in = whole();
    c.change(in);
    log::CapturedLogs logs;
    try {
      AxiomConfig got = AxiomConfig::from_stored(in);
      EXPECT_TRUE(c.error.empty()) << c.name;
      EXPECT_EQ(got.version, c.version) << c.name;
      EXPECT_EQ(logs.contains(log::Level::info, "Instance is on log event format version 1 (axiom)"),
                c.version == LogEventFormatVersion::V1)
          << c.name;
      // Order and repetitions of the attributes are kept; the version is always written; a
      // missing ingest URL is written as null.
      EXPECT_EQ(got.attributes, (std::vector<AxiomAttribute>{{"env", "a"}, {"env", "b"}}));
      AxiomSinkConfig back = got.to_stored();
      EXPECT_EQ(back.version, s(c.version == LogEventFormatVersion::V1 ? "1" : "2")) << c.name;
      EXPECT_EQ(back.ingest_url, value::QuorvaValue()) << c.name;
      EXPECT_EQ(AxiomConfig::from_stored(back), got) << c.name;
      // The display never shows the token or the dataset.
      const std::string shown = got.display();
      EXPECT_EQ(shown, c.version == LogEventFormatVersion::V1 ? "AxiomConfig { version:V1 ... }"
                                                              : "AxiomConfig { version:V2 ... }");
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.display(), c.error) << c.name;
    }
  }
}

}  // namespace log_sink_axiom_test
}  // namespace
}  // namespace quorva::model::log_sinks
