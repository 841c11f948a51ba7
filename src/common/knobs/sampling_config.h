#pragma once
// The trace-sampling configuration: an ordered list of rules, each an optional instance name, a
// route expression (searched for anywhere in the route) and the fraction of matching requests
// that are traced. The first rule whose instance name is absent or equal to the request's and
// whose expression matches the route decides; no match means 0.0.
//
// Two text forms (`SamplingConfig::from_str`):
//   - JSON, when the text starts with "{": {"defaultFraction": f, "routeOverrides": [...],
//     "instanceOverrides": {"name": [...]}}, each override {"routeRegexp": re, "fraction": f}.
//     Rules: instance overrides (names in byte order, arrays in order), route overrides, then a
//     catch-all ".*" with the default fraction. Fractions outside [0.0, 1.0] are clamped with a
//     warning.
//   - compact, otherwise: rules separated by ",", each "rate", "regex=rate", "name:rate" or
//     "name:regex=rate". Rates outside [0.0, 1.0] (and NaN) are clamped like the JSON form's, so
//     that the sampler only ever sees fractions in range.
// Errors are thrown as errors::Error with the messages "Too many parts {}", "Failed to parse name
// regex", "Failed to parse sampling rate", "Invalid route regexp" and "Failed to parse sampling
// config as JSON" as their outermost layer and the underlying failure as the cause.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd_util/env.h"

namespace re2 {
class RE2;
}

namespace quorva::common::knobs {

inline constexpr std::string_view kSamplingLogTarget = "common::knobs::sampling_config";

struct SamplingRule {
  std::optional<std::string> instance_name;
  // Compiled once and shared by copies of the configuration.
  std::shared_ptr<const re2::RE2> regex;
  double fraction = 0.0;

  const std::string& regex_source() const;
};

struct RouteOverride {
  std::string route_regexp;
  double fraction = 0.0;
};

// The JSON form as read, before it is turned into rules.
struct SamplingConfigJson {
  std::optional<std::map<std::string, std::vector<RouteOverride>>> instance_overrides;
  std::optional<std::vector<RouteOverride>> route_overrides;
  double default_fraction = 0.0;

  // Throws the JSON reader's error ("missing field `defaultFraction`", ...).
  static SamplingConfigJson parse(std::string_view text);
};

class SamplingConfig {
 public:
  std::vector<SamplingRule> by_regex;

  static SamplingConfig from_str(std::string_view text);
  static SamplingConfig from_json(const SamplingConfigJson& json);

  // The fraction of the first rule that applies, 0.0 when none does.
  double fraction_for(std::string_view instance_name, std::string_view route) const;

  // SamplingConfig { by_regex: [(None, ".*", 0.5), (Some("a"), "x", 0.1)] }
  std::string debug() const;

  // Rule by rule: instance names, expression source texts and fractions (IEEE) equal.
  friend bool operator==(const SamplingConfig& a, const SamplingConfig& b);
};

// The shared ".*" of every rule without an expression of its own, compiled on first use.
const std::shared_ptr<const re2::RE2>& DOT_STAR();

}  // namespace quorva::common::knobs

namespace quorva::cmd_util::env {

// The knob reader's rules for a sampling configuration; a failure shows its whole error chain.
template <>
struct EnvValue<common::knobs::SamplingConfig> {
  static std::optional<common::knobs::SamplingConfig> parse(std::string_view text,
                                                            std::string* error_debug);
  static std::string debug(const common::knobs::SamplingConfig& v) { return v.debug(); }
};

}  // namespace quorva::cmd_util::env
