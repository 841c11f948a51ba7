#pragma once
// Records the log lines emitted while it lives (a test sink), for tests that assert log texts.
#include <mutex>
#include <string>
#include <vector>

#include "base/log/log.h"

namespace quorva::application::testing {

class LogCapture {
 public:
  LogCapture() {
    id_ = log::add_sink([this](const log::Record& r) {
      std::lock_guard lock(mu_);
      records_.push_back(r);
    });
  }
  ~LogCapture() { log::remove_sink(id_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages at `level`, in order.
  std::vector<std::string> messages(log::Level level) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const log::Record& r : records_) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }

 private:
  int id_ = 0;
  mutable std::mutex mu_;
  std::vector<log::Record> records_;
};

}  // namespace quorva::application::testing
