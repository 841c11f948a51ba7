#pragma once
// Asynchronous syscalls of a query or mutation: queued as `PendingSyscall`s while the script
// runs, then taken from the front of the queue in batches of consecutive compatible calls.
//
// Reads ("1.0/get", "1.0/queryStreamNext") share a batch, and so do file URL lookups
// ("1.0/storageGetUrl"), up to MAX_SYSCALL_BATCH_SIZE (16) each: a function that starts many
// reads before awaiting any waits for the database once. Any other call runs alone. The first
// call that does not fit ends a batch, so calls always run in the order the script made them:
// 17 gets run as 16 and 1; a get, an insert and a get as three batches.
//
// A batch answers every call, in order, with JSON text or an error; it never fails as a whole.
#include <v8.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "common/runtime/runtime.h"
#include "isolate/environment/udf/syscall_provider.h"

namespace quorva::isolate {

struct PendingSyscall {
  std::string name;
  json::Value args;
  v8::Global<v8::Promise::Resolver> resolver;

  // The name's capacity and the arguments' heap size.
  uint64_t heap_size() const;
};

// One call's answer: JSON text, or the error (with `ErrorMetadata` when it is the developer's).
using SyscallResult = std::variant<std::string, errors::Error>;

// MAX_SYSCALL_BATCH_SIZE, default 16.
size_t max_syscall_batch_size();

class AsyncSyscallBatch {
 public:
  struct Read {
    bool query_stream_next = false;  // else "1.0/get"
    json::Value args;
  };
  struct Reads {
    std::vector<Read> reads;
  };
  struct StorageGetUrls {
    std::vector<json::Value> args;
  };
  struct Unbatched {
    std::string name;
    json::Value args;
  };

  AsyncSyscallBatch(std::string name, json::Value args);

  // Whether `name` may join: a read or URL batch below the size limit, and a name it accepts.
  bool can_push(std::string_view name) const;
  // Appends; "cannot push {} onto {}" for a name the batch does not accept.
  void push(std::string name, json::Value args);
  // "1.0/queryStreamNext" for reads (gets only too), "1.0/storageGetUrl", or the call's name.
  std::string name() const;
  size_t size() const;

  std::variant<Reads, StorageGetUrls, Unbatched>& variant() { return v_; }

 private:
  std::variant<Reads, StorageGetUrls, Unbatched> v_;
};

// Runs a batch: one answer per call, in order. Times it (udf_async_syscall_seconds, labelled by
// the batch name) and records it in the run's syscall trace as one call under the batch name.
runtime::Future<std::vector<SyscallResult>> run_async_syscall_batch(
    DatabaseUdfSyscallProvider& provider, AsyncSyscallBatch batch);

}  // namespace quorva::isolate
