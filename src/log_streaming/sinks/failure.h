#pragma once
// The classified failure of one delivery attempt, and the per-sink reporter that counts every
// failure but warns once per run of failures.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/error/error.h"
#include "common/runtime/runtime.h"
#include "model/log_sinks/types.h"

namespace quorva::log_streaming {

// Either the destination refused the request for good (`Rejected`, with its status), or the
// attempt may succeed when repeated (`Transient`, with a description). An error object of its
// own, so it travels inside an `Error` under any number of context layers.
class SinkEgressFailure final : public errors::ErrorObjectBase<SinkEgressFailure> {
 public:
  struct Rejected {
    uint16_t status = 0;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  struct Transient {
    std::string description;
    friend bool operator==(const Transient&, const Transient&) = default;
  };

  static SinkEgressFailure rejected(uint16_t status) { return SinkEgressFailure(Rejected{status}); }
  static SinkEgressFailure transient(std::string description) {
    return SinkEgressFailure(Transient{std::move(description)});
  }
  // "gave up after {} attempts", with ", last failure: {}" and the last failure's display when
  // there is one.
  static SinkEgressFailure retries_exhausted(uint64_t attempts,
                                             const std::optional<SinkEgressFailure>& last);

  bool is_rejected() const { return std::holds_alternative<Rejected>(kind_); }
  bool is_transient() const { return !is_rejected(); }
  const std::variant<Rejected, Transient>& kind() const { return kind_; }

  // "endpoint rejected the request with 401 Unauthorized"; a transient failure's description.
  std::string display() const override;
  // "Rejected { status: 401 }" / "Transient { description: \"...\" }".
  std::string debug_string() const;
  errors::Error to_error() const { return errors::Error(*this); }

  friend bool operator==(const SinkEgressFailure& a, const SinkEgressFailure& b) {
    return a.kind_ == b.kind_;
  }

 private:
  explicit SinkEgressFailure(std::variant<Rejected, Transient> kind) : kind_(std::move(kind)) {}
  std::variant<Rejected, Transient> kind_;
};

// Counts and logs the delivery failures of one sink. Every egress failure is counted in
// "log_sink_egress_failures_total" (phase "runtime"); only the first of a run is logged at WARN.
// The sink calls `delivered` after each delivered batch, which starts a new run.
class SinkFailureReporter {
 public:
  explicit SinkFailureReporter(model::log_sinks::SinkType kind) : kind_(kind) {}

  // An egress failure (found under any context): counted, warned once per run. Any other error:
  // logged at ERROR with its causes and reported, every time, and nothing counted.
  runtime::Future<void> record_failure(errors::Error error);
  void delivered() { warned_ = false; }
  bool warned() const { return warned_; }

 private:
  bool warned_ = false;
  model::log_sinks::SinkType kind_;
};

}  // namespace quorva::log_streaming
