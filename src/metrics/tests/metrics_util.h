#pragma once
// Reading the process registry's text in tests.
#include <sstream>
#include <string>

#include "metrics/reporting.h"

namespace quorva::metrics::testing {

// The value of one series ("name" or "name" with "{labels}" as the registry writes them, labels in
// name order); 0 when the series does not exist.
inline double metric_value(const std::string& name, const std::string& labels = "") {
  const std::string text = QUORVA_METRICS_REGISTRY->gather_text();
  const std::string prefix = QUORVA_METRICS_REGISTRY->prefix();
  std::string series = (prefix.empty() ? "" : prefix + "_") + name;
  if (!labels.empty()) series += "{" + labels + "}";
  series += " ";
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(series, 0) == 0) return std::stod(line.substr(series.size()));
  }
  return 0;
}

}  // namespace quorva::metrics::testing
