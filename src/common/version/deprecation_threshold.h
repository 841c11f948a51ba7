#pragma once
// The client versions below which clients are told to upgrade or are refused, per client family.
// The thresholds are built into the program as JSON and read once, on first use.
#include <string_view>

#include "base/json/json.h"
#include "base/semver/semver.h"

namespace quorva::common::version {

// Versions at or below `upgrade_required` are deprecated; at or below `unsupported`, refused.
// JSON: {"upgradeRequired": "<version>", "unsupported": "<version>"}.
struct VersionThreshold {
  semver::Version upgrade_required;
  semver::Version unsupported;

  // Throws the JSON reader's errors, or "invalid value: ..." for a text that is no version.
  static VersionThreshold read(json::Reader& r);
  friend bool operator==(const VersionThreshold&, const VersionThreshold&) = default;
};

// JSON: {"npm": {...}, "python": {...}, "rust": {...}}.
struct DeprecationThreshold {
  VersionThreshold npm;
  VersionThreshold python;
  VersionThreshold rust;

  // One whole JSON text; throws the JSON reader's errors.
  static DeprecationThreshold from_json_text(std::string_view text);
  friend bool operator==(const DeprecationThreshold&, const DeprecationThreshold&) = default;
};

// The text the thresholds are read from.
extern const std::string_view kDeprecationThresholdJson;

// The process-wide thresholds. A built-in text that does not read stops the process with
// "Couldn't parse deprecation.json".
const DeprecationThreshold& DEPRECATION_THRESHOLD();

}  // namespace quorva::common::version
