#include "common/knobs/sampling_config.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cmath>
#include <mutex>

#include "base/error/panic.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "base/log/log.h"
#include "base/text/quote.h"

namespace quorva::common::knobs {
namespace {

using errors::Error;

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Compiles `source`; the engine's error text when it is not a valid expression.
std::shared_ptr<const re2::RE2> compile(std::string_view source, std::string* error) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(source.data(), source.size()),
                                             options);
  if (!re->ok()) {
    *error = re->error();
    return nullptr;
  }
  return re;
}

double parse_rate(std::string_view text) {
  cmd_util::env::ParseFloatError e{};
  auto v = cmd_util::env::parse_f64(text, &e);
  if (!v) {
    throw Error(e.kind == cmd_util::env::FloatErrorKind::Empty
                    ? "cannot parse float from empty string"
                    : "invalid float literal")
        .context("Failed to parse sampling rate");
  }
  return *v;
}

// Brings a fraction into [0.0, 1.0] (NaN to 0.0), saying so in the log; `where` names the rule.
double clamp_fraction(double fraction, std::string_view where) {
  if (fraction >= 0.0 && fraction <= 1.0) return fraction;
  log::warn(kSamplingLogTarget, "Invalid fraction {} in {}: clamping to [0.0, 1.0]", fraction,
            where);
  return fraction > 1.0 ? 1.0 : 0.0;
}

SamplingRule compact_rule(std::string_view rule) {
  std::vector<std::string_view> parts = split(rule, ':');
  if (parts.size() > 2) throw Error(fmt::format("Too many parts {}", rule));
  std::optional<std::string> instance;
  std::string_view rest = rule;
  if (parts.size() == 2) {
    instance = std::string(parts[0]);
    rest = parts[1];
  }
  std::vector<std::string_view> pieces = split(rest, '=');
  if (pieces.size() > 2) throw Error(fmt::format("Too many parts {}", rest));
  SamplingRule out;
  out.instance_name = std::move(instance);
  if (pieces.size() == 2) {
    std::string error;
    out.regex = compile(pieces[0], &error);
    if (!out.regex) throw Error(error).context("Failed to parse name regex");
    out.fraction = parse_rate(pieces[1]);
  } else {
    out.regex = DOT_STAR();
    out.fraction = parse_rate(pieces[0]);
  }
  out.fraction = clamp_fraction(
      out.fraction, out.instance_name ? std::string_view(*out.instance_name) : out.regex_source());
  return out;
}

RouteOverride read_route_override(json::Reader& r) {
  static constexpr std::string_view kFields[] = {"routeRegexp", "fraction"};
  RouteOverride out;
  if (r.peek() == json::Kind::kArray) {
    r.begin_array();
    if (!r.next_element())
      r.fail_data(json::invalid_length(0, "struct RouteOverride with 2 elements"));
    out.route_regexp = json::read_string(r);
    if (!r.next_element())
      r.fail_data(json::invalid_length(1, "struct RouteOverride with 2 elements"));
    out.fraction = json::read_f64(r);
    if (r.next_element()) r.fail_syntax("trailing characters");
    return out;
  }
  json::expect_object(r, "struct RouteOverride");
  json::StructReader s(r, kFields);
  while (auto f = s.next()) {
    if (*f == 0) {
      out.route_regexp = json::read_string(r);
    } else {
      out.fraction = json::read_f64(r);
    }
  }
  s.require(0);
  s.require(1);
  return out;
}

std::optional<std::vector<RouteOverride>> read_overrides(json::Reader& r) {
  if (json::read_null_if_present(r)) return std::nullopt;
  json::expect_array(r, "a sequence");
  std::vector<RouteOverride> out;
  while (r.next_element()) out.push_back(read_route_override(r));
  return out;
}

std::optional<std::map<std::string, std::vector<RouteOverride>>> read_instance_overrides(
    json::Reader& r) {
  if (json::read_null_if_present(r)) return std::nullopt;
  json::expect_object(r, "a map");
  std::map<std::string, std::vector<RouteOverride>> out;
  std::string key;
  while (r.next_member(key)) {
    json::expect_array(r, "a sequence");
    std::vector<RouteOverride> list;
    while (r.next_element()) list.push_back(read_route_override(r));
    out[key] = std::move(list);  // a name given twice keeps its last array
  }
  return out;
}

}  // namespace

const std::string& SamplingRule::regex_source() const { return regex->pattern(); }

const std::shared_ptr<const re2::RE2>& DOT_STAR() {
  static const std::shared_ptr<const re2::RE2>* re = [] {
    std::string error;
    auto compiled = compile(".*", &error);
    QUORVA_CHECK(compiled != nullptr, ".* is not a valid regex");
    return new std::shared_ptr<const re2::RE2>(std::move(compiled));
  }();
  return *re;
}

SamplingConfigJson SamplingConfigJson::parse(std::string_view text) {
  static constexpr std::string_view kFields[] = {"instanceOverrides", "routeOverrides",
                                                 "defaultFraction"};
  json::Reader r(text);
  SamplingConfigJson out;
  if (r.peek() == json::Kind::kArray) {
    constexpr std::string_view kExpected = "struct SamplingConfigJson with 3 elements";
    r.begin_array();
    if (!r.next_element()) r.fail_data(json::invalid_length(0, kExpected));
    out.instance_overrides = read_instance_overrides(r);
    if (!r.next_element()) r.fail_data(json::invalid_length(1, kExpected));
    out.route_overrides = read_overrides(r);
    if (!r.next_element()) r.fail_data(json::invalid_length(2, kExpected));
    out.default_fraction = json::read_f64(r);
    if (r.next_element()) r.fail_syntax("trailing characters");
  } else {
    json::expect_object(r, "struct SamplingConfigJson");
    json::StructReader s(r, kFields);
    while (auto f = s.next()) {
      switch (*f) {
        case 0:
          out.instance_overrides = read_instance_overrides(r);
          break;
        case 1:
          out.route_overrides = read_overrides(r);
          break;
        default:
          out.default_fraction = json::read_f64(r);
          break;
      }
    }
    s.require(2);
  }
  r.finish();
  return out;
}

SamplingConfig SamplingConfig::from_json(const SamplingConfigJson& json) {
  SamplingConfig out;
  auto append = [&](std::optional<std::string> instance, const RouteOverride& o) {
    std::string error;
    auto re = compile(o.route_regexp, &error);
    if (!re) throw Error(error).context("Invalid route regexp");
    std::string_view where = instance ? std::string_view(*instance) : o.route_regexp;
    double fraction = clamp_fraction(o.fraction, where);
    out.by_regex.push_back(SamplingRule{std::move(instance), std::move(re), fraction});
  };
  if (json.instance_overrides) {
    for (const auto& [name, overrides] : *json.instance_overrides) {
      for (const auto& o : overrides) append(name, o);
    }
  }
  if (json.route_overrides) {
    for (const auto& o : *json.route_overrides) append(std::nullopt, o);
  }
  out.by_regex.push_back(
      SamplingRule{std::nullopt, DOT_STAR(), clamp_fraction(json.default_fraction, "default")});
  return out;
}

SamplingConfig SamplingConfig::from_str(std::string_view text) {
  if (!text.empty() && text.front() == '{') {
    SamplingConfigJson parsed;
    try {
      parsed = SamplingConfigJson::parse(text);
    } catch (Error& e) {
      throw std::move(e).context("Failed to parse sampling config as JSON");
    }
    return from_json(parsed);
  }
  SamplingConfig out;
  for (std::string_view rule : split(text, ',')) out.by_regex.push_back(compact_rule(rule));
  return out;
}

double SamplingConfig::fraction_for(std::string_view instance_name, std::string_view route) const {
  for (const auto& rule : by_regex) {
    if (rule.instance_name && *rule.instance_name != instance_name) continue;
    if (re2::RE2::PartialMatch(re2::StringPiece(route.data(), route.size()), *rule.regex))
      return rule.fraction;
  }
  return 0.0;
}

std::string SamplingConfig::debug() const {
  std::string out = "SamplingConfig { by_regex: [";
  for (size_t i = 0; i < by_regex.size(); i++) {
    const auto& rule = by_regex[i];
    if (i > 0) out += ", ";
    out += "(";
    out += rule.instance_name ? "Some(" + text::debug_quote(*rule.instance_name) + ")" : "None";
    out += ", " + text::debug_quote(rule.regex_source()) + ", " +
           cmd_util::env::debug_f64(rule.fraction) + ")";
  }
  return out + "] }";
}

bool operator==(const SamplingConfig& a, const SamplingConfig& b) {
  if (a.by_regex.size() != b.by_regex.size()) return false;
  for (size_t i = 0; i < a.by_regex.size(); i++) {
    const auto& x = a.by_regex[i];
    const auto& y = b.by_regex[i];
    if (x.instance_name != y.instance_name || x.regex_source() != y.regex_source() ||
        !(x.fraction == y.fraction))
      return false;
  }
  return true;
}

}  // namespace quorva::common::knobs

namespace quorva::cmd_util::env {

std::optional<common::knobs::SamplingConfig> EnvValue<common::knobs::SamplingConfig>::parse(
    std::string_view text, std::string* error_debug) {
  try {
    return common::knobs::SamplingConfig::from_str(text);
  } catch (const errors::Error& e) {
    *error_debug = e.chain();
    return std::nullopt;
  }
}

}  // namespace quorva::cmd_util::env
