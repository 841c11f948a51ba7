#include "common/version/deprecation_threshold.h"

#include "base/error/error.h"
#include "base/error/panic.h"
#include "base/json/record.h"

namespace quorva::common::version {
namespace {

semver::Version read_version(json::Reader& r) {
  std::string text = json::read_string(r);
  try {
    return semver::Version::parse(text);
  } catch (const semver::ParseError&) {
    r.fail_data(json::invalid_value(json::describe_string(text), "a semantic version"));
  }
}

}  // namespace

const std::string_view kDeprecationThresholdJson = R"({
  "npm": {"upgradeRequired": "0.19.1", "unsupported": "0.19.1"},
  "python": {"upgradeRequired": "0.2.0", "unsupported": "0.0.2"},
  "rust": {"upgradeRequired": "0.0.1", "unsupported": "0.0.1"}
})";

VersionThreshold VersionThreshold::read(json::Reader& r) {
  static constexpr std::string_view kFields[] = {"upgradeRequired", "unsupported"};
  json::expect_object(r, "struct VersionThreshold");
  json::StructReader s(r, kFields);
  VersionThreshold t;
  while (auto f = s.next()) {
    (*f == 0 ? t.upgrade_required : t.unsupported) = read_version(r);
  }
  s.require(0);
  s.require(1);
  return t;
}

DeprecationThreshold DeprecationThreshold::from_json_text(std::string_view text) {
  static constexpr std::string_view kFields[] = {"npm", "python", "rust"};
  json::Reader r(text);
  json::expect_object(r, "struct DeprecationThreshold");
  json::StructReader s(r, kFields);
  DeprecationThreshold t;
  while (auto f = s.next()) {
    VersionThreshold v = VersionThreshold::read(r);
    (*f == 0 ? t.npm : *f == 1 ? t.python : t.rust) = std::move(v);
  }
  for (size_t i = 0; i < 3; ++i) s.require(i);
  r.finish();
  return t;
}

const DeprecationThreshold& DEPRECATION_THRESHOLD() {
  static const DeprecationThreshold kThreshold = [] {
    try {
      return DeprecationThreshold::from_json_text(kDeprecationThresholdJson);
    } catch (const errors::Error&) {
      QUORVA_PANIC("Couldn't parse deprecation.json");
    }
  }();
  return kThreshold;
}

}  // namespace quorva::common::version
