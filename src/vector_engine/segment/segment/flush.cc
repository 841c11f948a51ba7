#include <pthread.h>

#include "base/log/log.h"
#include "vector_engine/segment/segment/segment.h"

namespace quorva::segment {

namespace {

// Runs a routine; its error becomes a ServiceError "{prefix}{inner text}".
void run_wrapped(const Flusher& routine, const char* prefix) {
  try {
    convert_errors(routine);
  } catch (const OperationError& e) {
    throw OperationError::service_error(prefix + e.display());
  }
}

}  // namespace

Segment::~Segment() {
  try {
    auto lock = lock_flushing();
  } catch (...) {
    // A failed background flush is reported by the flush calls; on close it is ignored.
  }
}

std::optional<SeqNumberType> Segment::flushed_version() const {
  std::lock_guard lock(persisted_version_->mutex);
  return persisted_version_->version;
}

void Segment::save_current_state() const { save_state(get_state(), segment_path_); }

std::unique_lock<std::mutex> Segment::lock_flushing() {
  std::unique_lock lock(flush_mutex_);
  if (flush_worker_) {
    FlushWorker worker = std::move(*flush_worker_);
    flush_worker_.reset();
    if (worker.thread.joinable()) worker.thread.join();
    if (!worker.result->has_value())
      throw OperationError::service_error("failed to join flush thread");
    if (auto* e = std::get_if<OperationError>(&**worker.result)) throw *e;
  }
  return lock;
}

SeqNumberType Segment::flush(bool sync) {
  const SeqNumberType previous = flushed_version().value_or(0);
  if (!sync) {
    std::lock_guard lock(flush_mutex_);
    if (flush_worker_ && !flush_worker_->finished->load()) return previous;
  }
  auto lock = lock_flushing();
  if (!version_) return previous;
  if (const auto flushed = flushed_version(); flushed && *flushed == *version_) return *flushed;

  // Collect every routine (each captures what it will write); the slow work runs afterwards.
  std::vector<Flusher> storage_flushers;
  for (const auto& [name, data] : vector_data_)
    storage_flushers.push_back(data.vector_storage->borrow()->flusher());
  const SegmentState state = get_state();
  const std::filesystem::path path = segment_path_;
  Flusher mapping_flusher = (*id_tracker_->borrow_mut())->mapping_flusher();
  Flusher payload_flusher = (*payload_index_->borrow())->flusher();
  Flusher versions_flusher = (*id_tracker_->borrow_mut())->versions_flusher();
  auto persisted = persisted_version_;

  auto job = [=, storage_flushers = std::move(storage_flushers)]() -> SeqNumberType {
    run_wrapped(mapping_flusher, "Failed to flush id_tracker mapping: ");
    for (const auto& f : storage_flushers) run_wrapped(f, "Failed to flush vector_storage: ");
    run_wrapped(payload_flusher, "Failed to flush payload_index: ");
    run_wrapped(versions_flusher, "Failed to flush id_tracker versions: ");
    try {
      save_state(state, path);
    } catch (const OperationError& e) {
      throw OperationError::service_error("Failed to flush segment state: " + e.display());
    }
    {
      std::lock_guard guard(persisted->mutex);
      persisted->version = state.version;
    }
    return state.version.value_or(0);
  };

  if (sync) return job();

  FlushWorker worker;
  worker.finished = std::make_shared<std::atomic<bool>>(false);
  worker.result = std::make_shared<std::optional<std::variant<SeqNumberType, OperationError>>>();
  try {
    worker.thread =
        std::thread([job = std::move(job), finished = worker.finished, result = worker.result] {
          pthread_setname_np(pthread_self(), "background_flush");
          try {
            *result = job();
          } catch (const OperationError& e) {
            *result = e;
          } catch (...) {
            // Left empty: the join reports "failed to join flush thread".
          }
          finished->store(true);
        });
  } catch (const std::system_error& e) {
    // The system refused a thread: nothing was written.
    throw OperationError::service_error(std::string("failed to start flush thread: ") + e.what());
  }
  flush_worker_ = std::move(worker);
  return previous;
}

}  // namespace quorva::segment
