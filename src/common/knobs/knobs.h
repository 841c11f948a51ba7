#pragma once
// The knob table. One line per knob: name, environment variable, reader type, default.
// Reading a knob: `knobs::RUNTIME_STACK_SIZE.get()` (or `*knobs::RUNTIME_STACK_SIZE`).
#include "common/knobs/knob.h"

namespace quorva::common::knobs {

namespace r = readers;

// Process, runtime and threads.
// Worker threads of the asynchronous runtime; 0 lets the runtime choose.
inline constinit Knob<r::Size> RUNTIME_WORKER_THREADS{"RUNTIME_WORKER_THREADS", 0};
// Stack size (bytes) of runtime worker threads and of the threads the runtime spawns.
inline constinit Knob<r::Size> RUNTIME_STACK_SIZE{"RUNTIME_STACK_SIZE", 4 * 1024 * 1024};
// Switches off the scheduler's last-in-first-out slot for newly woken tasks.
inline constinit Knob<r::Bool> RUNTIME_DISABLE_LIFO_SLOT{"RUNTIME_DISABLE_LIFO_SLOT", true};
// When false, personal data is redacted from error texts.
inline constinit Knob<r::Bool> SHOW_PII_IN_ERRORS{"SHOW_PII_IN_ERRORS", false};

// Script isolates.
// Capacity of an isolate client's request queue.
inline constinit Knob<r::Size> ISOLATE_QUEUE_SIZE{"ISOLATE_QUEUE_SIZE", 2000};
// Queue-delay limit of the isolate request queue while it is not congested / while congested.
inline constinit Knob<r::Millis> ISOLATE_QUEUE_IDLE_TIMEOUT{"ISOLATE_QUEUE_IDLE_TIMEOUT_MS", 2000};
inline constinit Knob<r::Millis> ISOLATE_QUEUE_CONGESTED_TIMEOUT{
    "ISOLATE_QUEUE_CONGESTED_TIMEOUT_MS", 200};

// Controlled-delay queues (search prefetcher, searcher, async caches).
// Queue-delay limit while not congested / while congested.
inline constinit Knob<r::Millis> CODEL_QUEUE_IDLE_EXPIRATION_MILLIS{
    "CODEL_QUEUE_IDLE_EXPIRATION_MILLIS", 5000};
inline constinit Knob<r::Millis> CODEL_QUEUE_CONGESTED_EXPIRATION_MILLIS{
    "CODEL_QUEUE_CONGESTED_EXPIRATION_MILLIS", 50};

}  // namespace quorva::common::knobs
