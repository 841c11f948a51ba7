#include "metrics/label.h"

#include "cmd_util/env.h"

namespace quorva::metrics {

std::string MetricLabel::debug() const {
  return "MetricLabel { key: " + cmd_util::env::debug_str(key) +
         ", value: " + cmd_util::env::debug_str(value) + " }";
}

std::string debug_label_list(const std::vector<MetricLabel>& labels) {
  std::string out = "[";
  for (size_t i = 0; i < labels.size(); i++) {
    if (i) out += ", ";
    out += labels[i].debug();
  }
  return out + "]";
}

}  // namespace quorva::metrics
