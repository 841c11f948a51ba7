#pragma once
// The application's own metrics and the marks of a background worker's run.
#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/timer.h"

namespace quorva::application::metrics {

// Exists while one run of a background worker is in progress: made by `log_worker_starting`,
// which logs "Worker {} started" (debug) and marks the worker in "app_worker_status"; dropping
// it logs "Worker {} finished" (debug) and clears the mark.
class AppWorkerStatus {
 public:
  explicit AppWorkerStatus(std::string name);
  AppWorkerStatus(AppWorkerStatus&& other) noexcept : name_(std::move(other.name_)) {
    other.active_ = false;
  }
  AppWorkerStatus& operator=(AppWorkerStatus&&) = delete;
  ~AppWorkerStatus();

 private:
  std::string name_;
  bool active_ = true;
};

AppWorkerStatus log_worker_starting(std::string_view name);

// Adds 1 to external_deps_packages_total, labelled cache_status "hit" (the push found its
// external dependency package ready) or "miss" (it had to be built).
void log_external_deps_package(bool cache_hit);

// Records the two sizes of an uploaded source package in source_package_size_bytes_total: the
// compressed one labelled compressed "true", then the uncompressed one labelled "false".
void log_source_package_size_bytes_total(uint64_t compressed_size, uint64_t uncompressed_size);

// Adds 1 to table_summary_checkpoint_total, labelled is_bootstrapping "true" or "false".
void log_table_summary_checkpoint(bool is_bootstrapping);

// A status timer on table_summary_bootstrap_seconds.
quorva::metrics::StatusTimer table_summary_bootstrap_timer();

}  // namespace quorva::application::metrics
