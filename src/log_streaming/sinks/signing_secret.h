#pragma once
// The signing secret of a running webhook sink, shared by the sink, which signs every attempt
// with the secret it holds at that moment, and the log manager, which hands it a rotated secret
// as soon as the rotation is committed: from the rotation's answer on, requests carry the new
// signature.
//
// A secret comes with the commit timestamp of the configuration it belongs to, and one older than
// the secret held never replaces it: a rotation and a restart of the sink may reach it in either
// order, and the newer configuration wins.
#include <mutex>
#include <optional>
#include <string>

#include "sync_types/timestamp.h"

namespace quorva::log_streaming {

class SigningSecret {
 public:
  // The secret the sink was started with; its timestamp is set by the first `offer`.
  explicit SigningSecret(std::string secret) : secret_(std::move(secret)) {}

  std::string get() const {
    std::lock_guard lock(mu_);
    return secret_;
  }

  // Takes `secret` unless the one held belongs to a configuration committed after `as_of`.
  void offer(std::string secret, sync_types::Timestamp as_of) {
    std::lock_guard lock(mu_);
    if (as_of_ && *as_of_ > as_of) return;
    secret_ = std::move(secret);
    as_of_ = as_of;
  }

 private:
  mutable std::mutex mu_;
  std::string secret_;
  std::optional<sync_types::Timestamp> as_of_;
};

}  // namespace quorva::log_streaming
