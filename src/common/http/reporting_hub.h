#pragma once
// The error-reporting hub of a request. A request reports through a hub of its own (a fork of the
// connection's), so that the tags it sets (its id, its client's version) go with its own reports
// only. A hub whose client sends nothing (no destination) keeps tags that nobody reads: a request
// then neither forks it nor sets tags on it.
#include <memory>

#include "base/sentry/client.h"

namespace quorva::common::http {

// Whether reports sent through `hub` go anywhere.
inline bool sends_reports(const sentry::Hub& hub) { return hub.client() != nullptr && hub.client()->is_enabled(); }

// The hub a request's task reports through, given its spawner's `hub`: a fork of it when it sends
// reports, else `hub` itself.
inline std::shared_ptr<sentry::Hub> request_hub(std::shared_ptr<sentry::Hub> hub) {
  if (hub != nullptr && sends_reports(*hub)) return hub->fork();
  return hub;
}

// The current hub when it sends reports (the one to set a request's tags on), else null.
inline std::shared_ptr<sentry::Hub> reporting_hub() {
  std::shared_ptr<sentry::Hub> hub = sentry::current_hub();
  if (hub == nullptr || !sends_reports(*hub)) return nullptr;
  return hub;
}

}  // namespace quorva::common::http
