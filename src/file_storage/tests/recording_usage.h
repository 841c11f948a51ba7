#pragma once
// A storage usage tracker for tests: it records every storage call ("{api} {storage id}
// {content type or -}") and every byte count of the calls' traffic.
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "events/storage_usage.h"

namespace quorva::file_storage::testing {

using common::components::ComponentPath;
using events::usage::StorageCallTracker;
using events::usage::StorageUsageTracker;

struct Recorded {
  std::mutex mu;
  std::vector<std::string> calls;  // "api storage_id content_type"
  std::vector<std::tuple<std::string, std::string, uint64_t>> traffic;  // (kind, tag, bytes)
};

class RecordingCall final : public StorageCallTracker {
 public:
  explicit RecordingCall(std::shared_ptr<Recorded> r) : r_(std::move(r)) {}
  runtime::Future<void> track_storage_ingress(ComponentPath, std::string tag,
                                              uint64_t bytes) override {
    record("ingress", std::move(tag), bytes);
    co_return;
  }
  runtime::Future<void> track_storage_egress(ComponentPath, std::string tag,
                                             uint64_t bytes) override {
    record("egress", std::move(tag), bytes);
    co_return;
  }
  void record(std::string kind, std::string tag, uint64_t bytes) {
    std::lock_guard lock(r_->mu);
    r_->traffic.emplace_back(std::move(kind), std::move(tag), bytes);
  }

 private:
  std::shared_ptr<Recorded> r_;
};

class RecordingUsage final : public StorageUsageTracker {
 public:
  runtime::Future<std::shared_ptr<StorageCallTracker>> track_storage_call(
      ComponentPath, std::string api, common::types::StorageUuid id,
      std::optional<std::string> content_type, value::Sha256Digest) override {
    {
      std::lock_guard lock(recorded->mu);
      recorded->calls.push_back(api + " " + id.to_string() + " " + content_type.value_or("-"));
    }
    co_return std::make_shared<RecordingCall>(recorded);
  }
  std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
};

}  // namespace quorva::file_storage::testing
