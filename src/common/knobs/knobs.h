#pragma once
// The knob table: every tunable of the server, one line per knob: name, environment variable,
// reader type, default. Reading a knob: `knobs::RUNTIME_STACK_SIZE.get()` (or
// `*knobs::RUNTIME_STACK_SIZE`). Each is read once, on its first use, and fixed for the process.
//
// Knobs read as a bare number whose meaning is a time (MYSQL_TIMEOUT, CRON_SPLAY_SECONDS,
// SUBSCRIPTION_ADVANCE_LOG_TRACING_THRESHOLD, LOG_MANAGER_AGGREGATION_INTERVAL_MILLIS,
// TABLE_SUMMARY_AGE_JITTER_SECONDS) hold the number; their users apply the unit in the comment.
#include <algorithm>
#include <chrono>
#include <optional>

#include "common/knobs/knob.h"
#include "common/knobs/sampling_config.h"

namespace quorva::common::knobs {

namespace r = readers;

namespace readers {

// True exactly when NOMAD_ALLOC_ID is set to valid Unicode, whatever its value; logs nothing.
struct IsProd {
  using Raw = bool;
  using Held = bool;
  static bool read(const char* var, bool default_value);
};

// The production default (`kProdTraceSampleConfig`) when IS_PROD, else no rules at all; a set
// variable replaces the default whole.
struct TraceSampleConfig {
  struct Derived {};
  using Raw = SamplingConfig;
  using Held = SamplingConfig;
  using Default = Derived;
  static SamplingConfig read(const char* var, Derived);
};

}  // namespace readers

// The built-in sampling configuration of production deployments.
inline constexpr std::string_view kProdTraceSampleConfig =
    R"({"defaultFraction":0.00001,"routeOverrides":[)"
    R"({"routeRegexp":"/api/push_config","fraction":0.1}, )"
    R"({"routeRegexp":"velkorn/load-instance","fraction":0.01}, )"
    R"({"routeRegexp":"usage_tracking_worker/send_usage","fraction":0.01}, )"
    R"({"routeRegexp":"commit","fraction":0.01}]})";

// Derived knobs: the rule applies after reading, to an environment value as to the default.
// The larger of its own value and DATA_SYNC_PAGE_SIZE_LIMIT.
struct DataSyncMaxRowsRead {
  using Raw = size_t;
  using Held = size_t;
  static size_t read(const char* var, size_t default_value);
};
// The longer of its own duration and V8_ACTION_USER_TIMEOUT.
struct AdminIdentityExpirationDelay {
  using Raw = uint64_t;
  using Held = std::chrono::seconds;
  static std::chrono::seconds read(const char* var, uint64_t default_secs);
};
// The shorter of its own duration and ADMIN_IDENTITY_EXPIRATION_DELAY, so that revalidation never
// comes later than expiry.
struct AdminIdentityRevalidationDelay {
  using Raw = uint64_t;
  using Held = std::chrono::seconds;
  static std::chrono::seconds read(const char* var, uint64_t default_secs);
};

// ---- Process, runtime and threads.
// Worker threads of the asynchronous runtime; 0 lets the runtime choose.
inline constinit Knob<r::Size> RUNTIME_WORKER_THREADS{"RUNTIME_WORKER_THREADS", 0};
// Stack size of runtime worker threads and of threads the runtime spawns.
inline constinit Knob<r::Size> RUNTIME_STACK_SIZE{"RUNTIME_STACK_SIZE", 4194304};
// Switches off the runtime scheduler's last-in-first-out slot for newly woken tasks.
inline constinit Knob<r::Bool> RUNTIME_DISABLE_LIFO_SLOT{"RUNTIME_DISABLE_LIFO_SLOT", true};
// Background threads of the script engine's platform; the engine is given at most 16; 0 lets the
// engine choose.
inline constinit Knob<r::U32> V8_THREADS{"V8_THREADS", 0};
// True when the process runs as a production deployment.
inline constinit Knob<r::IsProd> IS_PROD{"NOMAD_ALLOC_ID", false};
// When false, personal data is redacted from error texts.
inline constinit Knob<r::Bool> SHOW_PII_IN_ERRORS{"SHOW_PII_IN_ERRORS", false};

// ---- HTTP server, clients and request limits.
// Listen backlog of the HTTP server sockets (main server and development-site proxy).
inline constinit Knob<r::U32> HTTP_SERVER_TCP_BACKLOG{"HTTP_SERVER_TCP_BACKLOG", 256};
// Request time-out of the HTTP server and of the development-site proxy.
inline constinit Knob<r::Seconds> HTTP_SERVER_TIMEOUT_DURATION{"HTTP_SERVER_TIMEOUT_SECONDS", 300};
// Base URL of the beacon service that a self-hosted server reports to hourly. No default: while
// it is unset (or empty) no beacon runs and nothing is sent anywhere.
inline constinit Knob<r::Text> BEACON_BASE_URL{"BEACON_BASE_URL", ""};
// Body limit of the echo route.
inline constinit Knob<r::Size> MAX_ECHO_BYTES{"MAX_ECHO_BYTES", 134217728};
// Body limit of the deploy (push) routes.
inline constinit Knob<r::Size> MAX_PUSH_BYTES{"MAX_PUSH_BYTES", 200000000};
// The largest user file an upload may store, in bytes (5 GiB); 0 switches the limit off. An
// upload that declares more is refused before its body is read; one that sends more is cut.
inline constinit Knob<r::Size> MAX_FILE_UPLOAD_BYTES{"MAX_FILE_UPLOAD_BYTES", 5368709120};
// Body limit of the routes under the "/actions" prefix, which running actions call back into.
inline constinit Knob<r::Size> MAX_BACKEND_RPC_REQUEST_SIZE{
    "MAX_BACKEND_RPC_REQUEST_SIZE", 33554432};
// Body limit of the public function-call API routes; 16 MiB + 2,000 bytes, not 16 MiB.
inline constinit Knob<r::Size> MAX_BACKEND_PUBLIC_API_REQUEST_SIZE{
    "MAX_BACKEND_PUBLIC_API_REQUEST_SIZE", 16779216};
// Body limit of the streaming-import (Airbyte records) route.
inline constinit Knob<r::Size> AIRBYTE_STREAMING_IMPORT_REQUEST_SIZE_LIMIT{
    "AIRBYTE_STREAMING_IMPORT_REQUEST_SIZE_LIMIT", 20971520};
// Capacity of the outgoing HTTP client's response cache.
inline constinit Knob<r::U64> HTTP_CACHE_SIZE{"HTTP_CACHE_SIZE", 16777216};
// Keep-alive ping interval of the outgoing HTTP/2 client.
inline constinit Knob<r::Seconds> HTTP2_CLIENT_KEEPALIVE_INTERVAL{
    "HTTP2_CLIENT_KEEPALIVE_INTERVAL_SECONDS", 15};
// Time the outgoing HTTP/2 client waits for a keep-alive answer.
inline constinit Knob<r::Seconds> HTTP2_CLIENT_KEEPALIVE_TIMEOUT{
    "HTTP2_CLIENT_KEEPALIVE_TIMEOUT_SECONDS", 15};
// When true the metrics route is switched off.
inline constinit Knob<r::Bool> DISABLE_METRICS_ENDPOINT{"DISABLE_METRICS_ENDPOINT", false};
// When true trace contexts that arrive with requests are continued.
inline constinit Knob<r::Bool> PROPAGATE_UPSTREAM_TRACES{"PROPAGATE_UPSTREAM_TRACES", true};
// Trace sampling configuration.
inline constinit Knob<r::TraceSampleConfig> REQUEST_TRACE_SAMPLE_CONFIG{
    "REQUEST_TRACE_SAMPLE_CONFIG", {}};

// ---- Script isolates and the function runner.
// Most isolate worker threads of the function runner.
inline constinit Knob<r::Size> MAX_ISOLATE_WORKERS{"MAX_ISOLATE_WORKERS", 300};
// Capacity of an isolate client's request queue.
inline constinit Knob<r::Size> ISOLATE_QUEUE_SIZE{"ISOLATE_QUEUE_SIZE", 2000};
// Queue-delay limit of the isolate request queue while it is not congested.
inline constinit Knob<r::Millis> ISOLATE_QUEUE_IDLE_TIMEOUT{"ISOLATE_QUEUE_IDLE_TIMEOUT_MS", 2000};
// Queue-delay limit of the isolate request queue while it is congested.
inline constinit Knob<r::Millis> ISOLATE_QUEUE_CONGESTED_TIMEOUT{
    "ISOLATE_QUEUE_CONGESTED_TIMEOUT_MS", 200};
// An isolate worker idle this long is shut down.
inline constinit Knob<r::Seconds> ISOLATE_IDLE_TIMEOUT{"ISOLATE_IDLE_TIMEOUT_SECONDS", 600};
// An isolate older than this is recreated.
inline constinit Knob<r::Seconds> ISOLATE_MAX_LIFETIME{"ISOLATE_MAX_LIFETIME_SECONDS", 3600};
// When false an isolate is recreated for every request.
inline constinit Knob<r::Bool> REUSE_ISOLATES{"REUSE_ISOLATES", true};
// Heap limit of user code in an isolate.
inline constinit Knob<r::Size> ISOLATE_MAX_USER_HEAP_SIZE{"ISOLATE_MAX_USER_HEAP_SIZE", 67108864};
// Heap headroom added above the user limit when an isolate is created.
inline constinit Knob<r::Size> ISOLATE_MAX_HEAP_EXTRA_SIZE{"ISOLATE_MAX_HEAP_EXTRA_SIZE", 33554432};
// Total size of array buffers one isolate may hold.
inline constinit Knob<r::Size> ISOLATE_MAX_ARRAY_BUFFER_TOTAL_SIZE{
    "ISOLATE_MAX_ARRAY_BUFFER_TOTAL_SIZE", 67108864};
// Interval of isolate heap-statistics reports.
inline constinit Knob<r::Seconds> HEAP_WORKER_REPORT_INTERVAL_SECONDS{
    "HEAP_WORKER_REPORT_INTERVAL_SECONDS", 30};
// When true a function called from a function runs in the caller's isolate.
inline constinit Knob<r::Bool> SUBFUNCTIONS_IN_SAME_ISOLATE{"SUBFUNCTIONS_IN_SAME_ISOLATE", false};
// Concurrent module-analysis requests of the in-process function runner.
inline constinit Knob<r::Size> ANALYZE_CONCURRENCY{"ANALYZE_CONCURRENCY", 4};
// Most modules a deployment may hold.
inline constinit Knob<r::Size> MAX_USER_MODULES{"MAX_USER_MODULES", 4096};
// Isolate threads of the in-process runner running at once; 0 means no limit.
inline constinit Knob<r::Size> OSTREL_ISOLATE_ACTIVE_THREADS{"OSTREL_ISOLATE_ACTIVE_THREADS", 0};
// Capacity of the function runner's compiled-code cache.
inline constinit Knob<r::U64> OSTREL_CODE_CACHE_SIZE{"OSTREL_CODE_CACHE_SIZE", 500000000};
// Capacity of the function runner's module cache.
inline constinit Knob<r::U64> OSTREL_MODULE_CACHE_SIZE{"OSTREL_MODULE_CACHE_SIZE", 250000000};
// Request queue of the module cache.
inline constinit Knob<r::Size> OSTREL_MODULE_QUEUE_SIZE{"OSTREL_MODULE_QUEUE_SIZE", 400};
// Concurrent loads of the module cache.
inline constinit Knob<r::Size> OSTREL_MODULE_MAX_CONCURRENCY{"OSTREL_MODULE_MAX_CONCURRENCY", 200};
// Capacity of the function runner's in-memory index cache.
inline constinit Knob<r::U64> OSTREL_INDEX_CACHE_SIZE{"OSTREL_INDEX_CACHE_SIZE", 50000000};
// Request queue of the in-memory index cache.
inline constinit Knob<r::Size> OSTREL_INDEX_CACHE_QUEUE_SIZE{"OSTREL_INDEX_CACHE_QUEUE_SIZE", 400};
// Concurrent loads of the in-memory index cache.
inline constinit Knob<r::Size> OSTREL_INDEX_CACHE_CONCURRENCY{
    "OSTREL_INDEX_CACHE_CONCURRENCY", 200};
// Capacity of the source-map cache.
inline constinit Knob<r::U64> SOURCE_MAP_CACHE_MAX_SIZE_BYTES{
    "SOURCE_MAP_CACHE_MAX_SIZE_BYTES", 100000000};
// Request queue of the source-map cache.
inline constinit Knob<r::Size> SOURCE_MAP_CACHE_QUEUE_SIZE{"SOURCE_MAP_CACHE_QUEUE_SIZE", 400};
// Concurrent loads of the source-map cache.
inline constinit Knob<r::Size> SOURCE_MAP_CACHE_MAX_CONCURRENCY{
    "SOURCE_MAP_CACHE_MAX_CONCURRENCY", 200};

// ---- Function execution: time, size and concurrency limits.
// User-code time budget of a query or mutation (also of schema, auth-config and
// component-definition evaluation, and the base of the query cache's total time-out).
inline constinit Knob<r::Seconds> DATABASE_UDF_USER_TIMEOUT{"DATABASE_UDF_USER_TIMEOUT_SECONDS", 1};
// System time budget of the same requests (also module analysis).
inline constinit Knob<r::Seconds> DATABASE_UDF_SYSTEM_TIMEOUT{
    "DATABASE_UDF_SYSTEM_TIMEOUT_SECONDS", 15};
// User-code time budget of an action in the embedded engine; also used when action callback tokens
// are checked.
inline constinit Knob<r::Seconds> V8_ACTION_USER_TIMEOUT{"V8_ACTION_USER_TIMEOUT_SECS", 1800};
// System time budget of an action in the embedded engine.
inline constinit Knob<r::Seconds> V8_ACTION_SYSTEM_TIMEOUT{"V8_ACTION_SYSTEM_TIMEOUT_SECONDS", 300};
// Time budget of an action run in the Node.js executor.
inline constinit Knob<r::Seconds> NODE_ACTION_USER_TIMEOUT{"NODE_ACTION_USER_TIMEOUT_SECS", 600};
// User-code time budget of module analysis.
inline constinit Knob<r::Seconds> ISOLATE_ANALYZE_USER_TIMEOUT{
    "ISOLATE_ANALYZE_USER_TIMEOUT_SECONDS", 4};
// Largest serialized argument list of a function call.
inline constinit Knob<r::Size> FUNCTION_MAX_ARGS_SIZE{"FUNCTION_MAX_ARGS_SIZE", 16777216};
// Largest result of a user function.
inline constinit Knob<r::Size> FUNCTION_MAX_RESULT_SIZE{"FUNCTION_MAX_RESULT_SIZE", 16777216};
// Largest result of a system function.
inline constinit Knob<r::Size> SYSTEM_FUNCTION_MAX_RESULT_SIZE{
    "SYSTEM_FUNCTION_MAX_RESULT_SIZE", 25165824};
// Share of a limit at which a function gets an approaching-limit warning.
inline constinit Knob<r::F64> FUNCTION_LIMIT_WARNING_RATIO{"FUNCTION_LIMIT_WARNING_RATIO", 0.8};
// Deepest nesting of functions called from functions.
inline constinit Knob<r::Size> MAX_REACTOR_CALL_DEPTH{"MAX_REACTOR_CALL_DEPTH", 8};
// Most asynchronous system calls gathered into one batch.
inline constinit Knob<r::Size> MAX_SYSCALL_BATCH_SIZE{"MAX_SYSCALL_BATCH_SIZE", 16};
// Concurrent asynchronous operations of one action.
inline constinit Knob<r::Size> MAX_CONCURRENT_ACTION_OPS{"MAX_CONCURRENT_ACTION_OPS", 8};
// When true a call to a function path that does not exist is answered as not found.
inline constinit Knob<r::Bool> UDF_404_ON_BAD_PATH{"UDF_404_ON_BAD_PATH", false};
// Queries run at once.
inline constinit Knob<r::Size> APPLICATION_MAX_CONCURRENT_QUERIES{
    "APPLICATION_MAX_CONCURRENT_QUERIES", 16};
// Mutations run at once.
inline constinit Knob<r::Size> APPLICATION_MAX_CONCURRENT_MUTATIONS{
    "APPLICATION_MAX_CONCURRENT_MUTATIONS", 16};
// Actions in the embedded engine run at once.
inline constinit Knob<r::Size> APPLICATION_MAX_CONCURRENT_V8_ACTIONS{
    "APPLICATION_MAX_CONCURRENT_V8_ACTIONS", 64};
// Node.js actions run at once.
inline constinit Knob<r::Size> APPLICATION_MAX_CONCURRENT_NODE_ACTIONS{
    "APPLICATION_MAX_CONCURRENT_NODE_ACTIONS", 64};
// Longest wait for a query or mutation slot.
inline constinit Knob<r::Millis> APPLICATION_FUNCTION_RUNNER_SEMAPHORE_TIMEOUT{
    "APPLICATION_FUNCTION_RUNNER_SEMAPHORE_TIMEOUT", 5000};
// Longest wait for an action slot.
inline constinit Knob<r::Millis> APPLICATION_FUNCTION_RUNNER_ACTION_SEMAPHORE_TIMEOUT{
    "APPLICATION_FUNCTION_RUNNER_ACTION_SEMAPHORE_TIMEOUT", 10000};
// Retries of a mutation (and of other workers) after a write conflict.
inline constinit Knob<r::Size> UDF_EXECUTOR_OCC_MAX_RETRIES{"UDF_EXECUTOR_OCC_MAX_RETRIES", 4};
// First back-off of those retries.
inline constinit Knob<r::Millis> UDF_EXECUTOR_OCC_INITIAL_BACKOFF{
    "UDF_EXECUTOR_OCC_INITIAL_BACKOFF_MS", 100};
// Largest back-off of those retries.
inline constinit Knob<r::Millis> UDF_EXECUTOR_OCC_MAX_BACKOFF{
    "UDF_EXECUTOR_OCC_MAX_BACKOFF_MS", 2000};
// Retries of module analysis in the Node.js executor.
inline constinit Knob<r::Size> NODE_ANALYZE_MAX_RETRIES{"NODE_ANALYZE_MAX_RETRIES", 3};
// Capacity of the query result cache.
inline constinit Knob<r::Size> UDF_CACHE_MAX_SIZE{"UDF_CACHE_MAX_SIZE", 104857600};
// Function executions kept in the in-memory execution log.
inline constinit Knob<r::Size> MAX_UDF_EXECUTION{"MAX_UDF_EXECUTION", 1000};
// Most deployment environment variables.
inline constinit Knob<r::Size> ENV_VAR_LIMIT{"ENV_VAR_LIMIT", 512};
// Total size of all deployment environment variables.
inline constinit Knob<r::Size> ENV_VAR_TOTAL_SIZE_LIMIT{"ENV_VAR_TOTAL_SIZE_LIMIT", 524288};
// Most audit-log lines one function may emit.
inline constinit Knob<r::Size> AUDIT_LOG_MAX_LINES{"AUDIT_LOG_MAX_LINES", 500};
// Largest audit-log line.
inline constinit Knob<r::Size> AUDIT_LOG_MAX_LINE_SIZE_BYTES{
    "AUDIT_LOG_MAX_LINE_SIZE_BYTES", 100000};
// Total size of one function's audit-log lines.
inline constinit Knob<r::Size> AUDIT_LOG_MAX_TOTAL_SIZE_BYTES{
    "AUDIT_LOG_MAX_TOTAL_SIZE_BYTES", 4000000};
// Memory held by pending audit-log lines of one function.
inline constinit Knob<r::Size> AUDIT_LOG_MAX_HEAP_SIZE_BYTES{
    "AUDIT_LOG_MAX_HEAP_SIZE_BYTES", 4000000};

// ---- Transactions and reads.
// Whether a transaction's read set records the call stack of each read, so an OCC conflict can
// say which read it hit. Costly; for debugging.
inline constinit Knob<r::Bool> READ_SET_CAPTURE_BACKTRACES{"READ_SET_CAPTURE_BACKTRACES", false};

// Documents one transaction may read.
inline constinit Knob<r::Size> TRANSACTION_MAX_READ_SIZE_ROWS{
    "TRANSACTION_MAX_READ_SIZE_ROWS", 32000};
// Bytes one transaction may read.
inline constinit Knob<r::Size> TRANSACTION_MAX_READ_SIZE_BYTES{
    "TRANSACTION_MAX_READ_SIZE_BYTES", 16777216};
// Index ranges one transaction may read.
inline constinit Knob<r::Size> TRANSACTION_MAX_READ_SET_INTERVALS{
    "TRANSACTION_MAX_READ_SET_INTERVALS", 4096};
// Read ranges at which a commit is warned about.
inline constinit Knob<r::Size> TRANSACTION_WARN_READ_SET_INTERVALS{
    "TRANSACTION_WARN_READ_SET_INTERVALS", 3072};
// Documents a user transaction may write.
inline constinit Knob<r::Size> TRANSACTION_MAX_NUM_USER_WRITES{
    "TRANSACTION_MAX_NUM_USER_WRITES", 16000};
// Bytes a user transaction may write (also the snapshot-import size unit).
inline constinit Knob<r::Size> TRANSACTION_MAX_USER_WRITE_SIZE_BYTES{
    "TRANSACTION_MAX_USER_WRITE_SIZE_BYTES", 16777216};
// Documents the system may write in one transaction.
inline constinit Knob<r::Size> TRANSACTION_MAX_SYSTEM_NUM_WRITES{
    "TRANSACTION_MAX_SYSTEM_NUM_WRITES", 40000};
// Bytes the system may write in one transaction.
inline constinit Knob<r::Size> TRANSACTION_MAX_SYSTEM_WRITE_SIZE_BYTES{
    "TRANSACTION_MAX_SYSTEM_WRITE_SIZE_BYTES", 134217728};
// Functions one transaction may schedule.
inline constinit Knob<r::Size> TRANSACTION_MAX_NUM_SCHEDULED{"TRANSACTION_MAX_NUM_SCHEDULED", 1000};
// Total argument size of the functions one transaction schedules.
inline constinit Knob<r::Size> TRANSACTION_MAX_SCHEDULED_TOTAL_ARGUMENT_SIZE_BYTES{
    "TRANSACTION_MAX_SCHEDULED_TOTAL_ARGUMENT_SIZE_BYTES", 16777216};
// How far back a transaction's begin timestamp may lie; snapshots are kept this long.
inline constinit Knob<r::Seconds> MAX_TRANSACTION_WINDOW{"MAX_TRANSACTION_WINDOW_SECONDS", 10};
// Capacity of a transaction's index cache.
inline constinit Knob<r::Size> MAX_TRANSACTION_CACHE_SIZE_BYTES{
    "MAX_TRANSACTION_CACHE_SIZE_BYTES", 16777216};
// Documents fetched per index-range page.
inline constinit Knob<r::Size> DEFAULT_QUERY_PREFETCH{"DEFAULT_QUERY_PREFETCH", 100};
// Documents a table iterator holds in memory. A chunk size: 0 reads as 1.
inline constinit Knob<r::SizeZeroAsOne> DOCUMENTS_IN_MEMORY{"DOCUMENTS_IN_MEMORY", 512};
// Retries of a table-iterator step.
inline constinit Knob<r::U32> TABLE_ITERATOR_MAX_RETRIES{"TABLE_ITERATOR_MAX_RETRIES", 1};
// Documents per page when loading tables, revisions and retention scans.
inline constinit Knob<r::U32> DEFAULT_DOCUMENTS_PAGE_SIZE{"DEFAULT_DOCUMENTS_PAGE_SIZE", 100};
// Capacity of the index page cache.
inline constinit Knob<r::U64> INDEX_CACHE_SIZE{"INDEX_CACHE_SIZE", 536870912};
// Percentage of index-cache hits that are checked against the stored index.
inline constinit Knob<r::U8> INDEX_CACHE_VERIFY_PERCENT{"INDEX_CACHE_VERIFY_PERCENT", 100};

// ---- Commit pipeline, write log and write throughput.
// Capacity of the committer's request queue.
inline constinit Knob<r::Size> COMMITTER_QUEUE_SIZE{"COMMITTER_QUEUE_SIZE", 128};
// Commits in flight at once.
inline constinit Knob<r::Size> COMMITTER_MAX_CONCURRENT_COMMITS{
    "COMMITTER_MAX_CONCURRENT_COMMITS", 512};
// Commits validated in one batch.
inline constinit Knob<r::SizeZeroAsOne> COMMITTER_MAX_PRE_VALIDATE_BATCH_SIZE{
    "COMMITTER_MAX_PRE_VALIDATE_BATCH_SIZE", 1};
// Validations running at once.
inline constinit Knob<r::SizeZeroAsOne> COMMITTER_MAX_CONCURRENT_PRE_VALIDATIONS{
    "COMMITTER_MAX_CONCURRENT_PRE_VALIDATIONS", 32};
// Longest a commit waits to be batched with others.
inline constinit Knob<r::Millis> COMMITTER_MAX_COMMIT_DELAY{"COMMITTER_MAX_COMMIT_DELAY_MS", 1};
// Smallest number of writes sent as one batch (must not exceed the batch maximum).
inline constinit Knob<r::Size> COMMITTER_BATCH_WRITE_THRESHOLD{
    "COMMITTER_BATCH_WRITE_THRESHOLD", 3};
// Bytes in one write batch.
inline constinit Knob<r::U64> COMMITTER_MAX_WRITE_BATCH_BYTES{
    "COMMITTER_MAX_WRITE_BATCH_BYTES", 65536};
// Documents in one write batch.
inline constinit Knob<r::Size> COMMITTER_MAX_WRITE_BATCH_DOCUMENTS{
    "COMMITTER_MAX_WRITE_BATCH_DOCUMENTS", 64};
// Write batches in flight at once.
inline constinit Knob<r::SizeZeroAsOne> COMMITTER_MAX_CONCURRENT_WRITE_BATCHES{
    "COMMITTER_MAX_CONCURRENT_WRITE_BATCHES", 16};
// A commit slower than this is traced.
inline constinit Knob<r::Millis> COMMIT_TRACE_THRESHOLD{"COMMIT_TRACE_THRESHOLD", 200};
// Longest wait to hand a commit to the committer.
inline constinit Knob<r::Millis> SEND_COMMIT_MESSAGE_TIMEOUT_MILLIS{
    "SEND_COMMIT_MESSAGE_TIMEOUT_MILLIS", 500};
// First back-off after a failed write to storage.
inline constinit Knob<r::Millis> INITIAL_PERSISTENCE_WRITES_BACKOFF{
    "INITIAL_PERSISTENCE_WRITES_BACKOFF_MS", 100};
// Largest back-off after failed writes to storage.
inline constinit Knob<r::Millis> MAX_PERSISTENCE_WRITES_BACKOFF{
    "MAX_PERSISTENCE_WRITES_BACKOFF_MS", 10000};
// Longest the committer waits before bumping the repeatable timestamp.
inline constinit Knob<r::Seconds> MAX_REPEATABLE_TIMESTAMP_COMMIT_DELAY{
    "MAX_REPEATABLE_TIMESTAMP_COMMIT_DELAY", 5};
// Interval of repeatable-timestamp bumps while idle.
inline constinit Knob<r::Seconds> MAX_REPEATABLE_TIMESTAMP_IDLE_FREQUENCY{
    "MAX_REPEATABLE_TIMESTAMP_IDLE_FREQUENCY", 3600};
// Switches on allocation of index ids in persistence.
inline constinit Knob<r::Bool> PERSISTENCE_INDEX_ID_ALLOCATION_ENABLED{
    "PERSISTENCE_INDEX_ID_ALLOCATION_ENABLED", true};
// Write-log entries are kept at least this long.
inline constinit Knob<r::Seconds> WRITE_LOG_MIN_RETENTION_SECS{"WRITE_LOG_MIN_RETENTION_SECS", 30};
// Write-log entries are dropped after this long.
inline constinit Knob<r::Seconds> WRITE_LOG_MAX_RETENTION_SECS{"WRITE_LOG_MAX_RETENTION_SECS", 300};
// Write-log size above which old entries are dropped.
inline constinit Knob<r::Size> WRITE_LOG_SOFT_MAX_SIZE_BYTES{
    "WRITE_LOG_SOFT_MAX_SIZE_BYTES", 52428800};
// Window over which write throughput is measured.
inline constinit Knob<r::Millis> WRITE_THROUGHPUT_WINDOW{"WRITE_THROUGHPUT_WINDOW", 1000};
// Write throughput above which commits are refused.
inline constinit Knob<r::U64> MAX_BYTES_WRITTEN_PER_SECOND{"MAX_BYTES_WRITTEN_PER_SECOND", 4194304};
// A second, lower write-rate budget the snapshot manager keeps beside the enforced one.
inline constinit Knob<r::U64> PROPOSED_MAX_BYTES_WRITTEN_PER_SECOND{
    "PROPOSED_MAX_BYTES_WRITTEN_PER_SECOND", 1048576};
// Hard size limit of the in-memory text index, checked when a transaction is validated.
inline constinit Knob<r::Size> TEXT_INDEX_SIZE_HARD_LIMIT{
    "SEARCH_INDEX_SIZE_HARD_LIMIT", 104857600};
// Soft size limit of the in-memory text index; used by the search workers and when a transaction is
// validated.
inline constinit Knob<r::Size> SEARCH_INDEX_SIZE_SOFT_LIMIT{
    "SEARCH_INDEX_SIZE_SOFT_LIMIT", 10485760};
// Hard size limit of the in-memory vector index, checked when a transaction is validated; also a
// compaction bound.
inline constinit Knob<r::Size> VECTOR_INDEX_SIZE_HARD_LIMIT{
    "VECTOR_INDEX_SIZE_HARD_LIMIT", 104857600};
// Soft size limit of the in-memory vector index; used by the search workers and when a transaction
// is validated.
inline constinit Knob<r::Size> VECTOR_INDEX_SIZE_SOFT_LIMIT{
    "VECTOR_INDEX_SIZE_SOFT_LIMIT", 31457280};

// ---- Subscriptions and the sync worker.
// Subscription managers run side by side.
inline constinit Knob<r::Size> NUM_SUBSCRIPTION_MANAGERS{"NUM_SUBSCRIPTION_MANAGERS", 1};
// Capacity of the subscription worker's queue.
inline constinit Knob<r::Size> SUBSCRIPTIONS_WORKER_QUEUE_SIZE{
    "SUBSCRIPTIONS_WORKER_QUEUE_SIZE", 10000};
// Subscriptions invalidated at once above which the invalidations are spread over time.
inline constinit Knob<r::Size> SUBSCRIPTION_INVALIDATION_DELAY_THRESHOLD{
    "SUBSCRIPTION_INVALIDATION_DELAY_THRESHOLD", 200};
// Factor of that spreading window.
inline constinit Knob<r::U64> SUBSCRIPTION_INVALIDATION_DELAY_MULTIPLIER{
    "SUBSCRIPTION_INVALIDATION_DELAY_MULTIPLIER", 5};
// An advance of the subscription log slower than this many milliseconds is logged in detail.
inline constinit Knob<r::U64> SUBSCRIPTION_ADVANCE_LOG_TRACING_THRESHOLD{
    "SUBSCRIPTION_ADVANCE_LOG_TRACING_THRESHOLD", 10};
// Transitions a sync session may have in flight to its client.
inline constinit Knob<r::Size> SYNC_MAX_SEND_TRANSITION_COUNT{"SYNC_MAX_SEND_TRANSITION_COUNT", 2};
// First back-off of a failing query in a sync session.
inline constinit Knob<r::Millis> SYNC_WORKER_QUERY_RETRY_INITIAL_BACKOFF_MS{
    "SYNC_WORKER_QUERY_RETRY_INITIAL_BACKOFF_MS", 500};
// Largest back-off of a failing query in a sync session.
inline constinit Knob<r::Seconds> SYNC_WORKER_QUERY_RETRY_MAX_BACKOFF_SECS{
    "SYNC_WORKER_QUERY_RETRY_MAX_BACKOFF_SECS", 600};
// First back-off of a failing query-set update.
inline constinit Knob<r::Millis> SYNC_WORKER_UPDATE_QUERIES_RETRY_INITIAL_BACKOFF_MS{
    "SYNC_WORKER_UPDATE_QUERIES_RETRY_INITIAL_BACKOFF_MS", 3000};
// Largest back-off of a failing query-set update.
inline constinit Knob<r::Seconds> SYNC_WORKER_UPDATE_QUERIES_RETRY_MAX_BACKOFF_SECS{
    "SYNC_WORKER_UPDATE_QUERIES_RETRY_MAX_BACKOFF_SECS", 600};
// Delay before a query waiting for search indexes is retried.
inline constinit Knob<r::Seconds> SEARCH_INDEXES_UNAVAILABLE_RETRY_DELAY{
    "SEARCH_INDEXES_UNAVAILABLE_RETRY_DELAY", 3};

// ---- Retention.
// How long old index entries stay readable.
inline constinit Knob<r::Seconds> INDEX_RETENTION_DELAY{"INDEX_RETENTION_DELAY", 240};
// How long old document revisions stay readable.
inline constinit Knob<r::Seconds> DOCUMENT_RETENTION_DELAY{"DOCUMENT_RETENTION_DELAY", 1209600};
// Interval of the retention deletion passes.
inline constinit Knob<r::Seconds> MAX_RETENTION_DELAY_SECONDS{"RETENTION_DELETE_FREQUENCY", 60};
// Interval of retention checkpoints.
inline constinit Knob<r::Seconds> RETENTION_CHECKPOINT_PERIOD_SECS{
    "RETENTION_CHECKPOINT_PERIOD_SECS", 300};
// Index entries read per batch when reclaiming index history.
inline constinit Knob<r::Size> RETENTION_DELETE_BATCH{"RETENTION_DELETE_BATCH", 10000};
// Index entries deleted per chunk. A chunk size: 0 reads as 1.
inline constinit Knob<r::SizeZeroAsOne> INDEX_RETENTION_DELETE_CHUNK{
    "INDEX_RETENTION_DELETE_CHUNK", 512};
// Index deletion batches run at once per chunk. A divisor: 0 reads as 1.
inline constinit Knob<r::SizeZeroAsOne> INDEX_RETENTION_DELETE_PARALLEL{
    "INDEX_RETENTION_DELETE_PARALLEL", 4};
// Documents deleted per chunk.
inline constinit Knob<r::NonZeroU32> DOCUMENT_RETENTION_DELETE_CHUNK{
    "DOCUMENT_RETENTION_DELETE_CHUNK", {256}};
// Document deletion chunks run at once.
inline constinit Knob<r::Size> DOCUMENT_RETENTION_DELETE_PARALLEL{
    "DOCUMENT_RETENTION_DELETE_PARALLEL", 1};
// Document retention deletions per second.
inline constinit Knob<r::NonZeroU32> DOCUMENT_RETENTION_RATE_LIMIT{
    "DOCUMENT_RETENTION_RATE_LIMIT", {256}};
// Documents scanned in one document-retention pass.
inline constinit Knob<r::Size> DOCUMENT_RETENTION_MAX_SCANNED_DOCUMENTS{
    "DOCUMENT_RETENTION_MAX_SCANNED_DOCUMENTS", 10000};
// Pause between document-retention batches.
inline constinit Knob<r::F64Seconds> DOCUMENT_RETENTION_BATCH_INTERVAL_SECONDS{
    "DOCUMENT_RETENTION_BATCH_INTERVAL_SECONDS", {60.0}};
// Documents deleted per chunk when a table is dropped.
inline constinit Knob<r::U16> DELETE_TABLET_CHUNK_SIZE{"DELETE_TABLET_CHUNK_SIZE", 256};

// ---- Index backfill and database workers.
// Switches the index backfill workers on.
inline constinit Knob<r::Bool> ENABLE_INDEX_BACKFILL{"INDEX_BACKFILL_ENABLE", true};
// Backfill workers run at once.
inline constinit Knob<r::Size> INDEX_BACKFILL_WORKERS{"INDEX_BACKFILL_WORKERS", 4};
// Concurrent backfill steps.
inline constinit Knob<r::Size> INDEX_BACKFILL_CONCURRENCY{"INDEX_BACKFILL_CONCURRENCY", 8};
// Documents per backfill chunk.
inline constinit Knob<r::NonZeroU32> INDEX_BACKFILL_CHUNK_SIZE{"INDEX_BACKFILL_CHUNK_SIZE", {1024}};
// Backfill chunks per second.
inline constinit Knob<r::NonZeroU32> INDEX_BACKFILL_CHUNK_RATE{"INDEX_BACKFILL_CHUNK_RATE", {16}};
// Documents read per backfill read.
inline constinit Knob<r::Size> INDEX_BACKFILL_READ_SIZE{"INDEX_BACKFILL_READ_SIZE", 500};
// Interval of backfill progress records.
inline constinit Knob<r::Seconds> INDEX_BACKFILL_PROGRESS_INTERVAL{
    "INDEX_BACKFILL_PROGRESS_INTERVAL_SECONDS", 1};
// First back-off of index and search workers after an error.
inline constinit Knob<r::Millis> INDEX_WORKERS_INITIAL_BACKOFF{
    "INDEX_WORKERS_INITIAL_BACKOFF", 500};
// Largest back-off of the index worker.
inline constinit Knob<r::Millis> INDEX_WORKERS_MAX_BACKOFF{"INDEX_WORKERS_MAX_BACKOFF", 30000};
// Commits after which the fast-forward and table-summary workers act even on a recent checkpoint.
inline constinit Knob<r::Size> DATABASE_WORKERS_MIN_COMMITS{"DATABASE_WORKERS_MIN_COMMITS", 500};
// Poll interval of the search and fast-forward workers.
inline constinit Knob<r::Seconds> DATABASE_WORKERS_POLL_INTERVAL{
    "DATABASE_WORKERS_POLL_INTERVAL", 20};

// ---- Text and vector search.
// Name of the search cluster attached to vector and text searches.
inline constinit Knob<r::Text> ORVENDALE_CLUSTER_NAME{
    "ORVENDALE_CLUSTER_NAME", "orvendale-default"};
// Pages per second a search index build may read.
inline constinit Knob<r::NonZeroU32> SEARCH_WORKER_PAGES_PER_SECOND{
    "SEARCH_WORKER_PAGES_PER_SECOND", {1000}};
// Pages per second of background search index builds and compactions.
inline constinit Knob<r::NonZeroU32> SEARCH_WORKER_PASSIVE_PAGES_PER_SECOND{
    "SEARCH_WORKER_PASSIVE_PAGES_PER_SECOND", {10}};
// A search index checkpoint older than this is refreshed.
inline constinit Knob<r::Seconds> SEARCH_WORKERS_MAX_CHECKPOINT_AGE{
    "SEARCH_WORKERS_MAX_CHECKPOINT_AGE", 3600};
// Largest back-off of the search index flusher.
inline constinit Knob<r::Seconds> SEARCH_INDEX_FLUSHER_MAX_BACKOFF{
    "SEARCH_INDEX_FLUSHER_MAX_BACKOFF", 30};
// First back-off of the search index compactor.
inline constinit Knob<r::Seconds> SEARCH_COMPACTOR_INITIAL_BACKOFF{
    "SEARCH_COMPACTOR_INITIAL_BACKOFF", 60};
// Largest back-off of the search index compactor.
inline constinit Knob<r::Seconds> SEARCH_COMPACTOR_MAX_BACKOFF{"SEARCH_COMPACTOR_MAX_BACKOFF", 600};
// Segments from which an index is compacted.
inline constinit Knob<r::U64> MIN_COMPACTION_SEGMENTS{"MIN_COMPACTION_SEGMENTS", 3};
// Most segments merged in one compaction.
inline constinit Knob<r::Size> MAX_COMPACTION_SEGMENTS{"MAX_COMPACTION_SEGMENTS", 10};
// Largest segment built by compaction.
inline constinit Knob<r::U64> SEGMENT_MAX_SIZE_BYTES{"SEGMENT_MAX_SIZE_BYTES", 3003733333};
// Share of deleted entries from which a segment is compacted.
inline constinit Knob<r::F64> MAX_SEGMENT_DELETED_PERCENTAGE{"MAX_SEGMENT_DELETED_PERCENTAGE", 0.2};
// Size in KB below which a multi-segment search scans in full.
inline constinit Knob<r::Size> MULTI_SEGMENT_FULL_SCAN_THRESHOLD_KB{
    "MULTI_SEGMENT_FULL_SCAN_THRESHOLD_KB", 50000};
// Threads that build one vector index on disk.
inline constinit Knob<r::Size> VECTOR_INDEX_THREADS{"VECTOR_INDEX_THREADS", 4};
// Documents per page when the search flusher scans a table.
inline constinit Knob<r::Size> VECTOR_INDEX_WORKER_PAGE_SIZE{"VECTOR_INDEX_WORKER_PAGE_SIZE", 128};
// Longest fetch of a search index archive.
inline constinit Knob<r::Seconds> ARCHIVE_FETCH_TIMEOUT_SECONDS{
    "ARCHIVE_FETCH_TIMEOUT_SECONDS", 150};
// Queue-delay limit of the other CoDel queues (search prefetcher, searcher, async caches) while not
// congested.
inline constinit Knob<r::Millis> CODEL_QUEUE_IDLE_EXPIRATION_MILLIS{
    "CODEL_QUEUE_IDLE_EXPIRATION_MILLIS", 5000};
// Queue-delay limit of those queues while congested.
inline constinit Knob<r::Millis> CODEL_QUEUE_CONGESTED_EXPIRATION_MILLIS{
    "CODEL_QUEUE_CONGESTED_EXPIRATION_MILLIS", 50};

// ---- Scheduled functions and cron.
// Scheduled functions (and cron jobs) run at once.
inline constinit Knob<r::Size> SCHEDULED_JOB_EXECUTION_PARALLELISM{
    "SCHEDULED_JOB_EXECUTION_PARALLELISM", 8};
// First back-off of the scheduled-job executor after an error.
inline constinit Knob<r::Millis> SCHEDULED_JOB_INITIAL_BACKOFF{
    "SCHEDULED_JOB_INITIAL_BACKOFF_MS", 500};
// Largest back-off of the scheduled-job executor.
inline constinit Knob<r::Seconds> SCHEDULED_JOB_MAX_BACKOFF{"SCHEDULED_JOB_MAX_BACKOFF_SECS", 7200};
// First back-off after a write conflict on a scheduled job.
inline constinit Knob<r::Millis> SCHEDULER_OCC_INITIAL_BACKOFF{
    "SCHEDULER_OCC_INITIAL_BACKOFF_MS", 100};
// Largest back-off after such conflicts.
inline constinit Knob<r::Millis> SCHEDULER_OCC_MAX_BACKOFF{"SCHEDULER_OCC_MAX_BACKOFF_MS", 60000};
// How long finished scheduled jobs are kept.
inline constinit Knob<r::Seconds> SCHEDULED_JOB_RETENTION{"SCHEDULED_JOB_RETENTION", 604800};
// Pause between garbage-collection passes over finished jobs.
inline constinit Knob<r::Seconds> SCHEDULED_JOB_GARBAGE_COLLECTION_DELAY{
    "SCHEDULED_JOB_GARBAGE_COLLECTION_DELAY", 1};
// Finished jobs deleted per pass.
inline constinit Knob<r::Size> SCHEDULED_JOB_GARBAGE_COLLECTION_BATCH_SIZE{
    "SCHEDULED_JOB_GARBAGE_COLLECTION_BATCH_SIZE", 100};
// First back-off of that collector after an error.
inline constinit Knob<r::Millis> SCHEDULED_JOB_GARBAGE_COLLECTION_INITIAL_BACKOFF{
    "SCHEDULED_JOB_GARBAGE_COLLECTION_INITIAL_BACKOFF_MS", 1000};
// Largest back-off of that collector.
inline constinit Knob<r::Seconds> SCHEDULED_JOB_GARBAGE_COLLECTION_MAX_BACKOFF{
    "SCHEDULED_JOB_GARBAGE_COLLECTION_MAX_BACKOFF_SECS", 30};
// Argument size of one scheduled function above which a warning is logged.
inline constinit Knob<r::Size> MAX_SCHEDULED_JOB_ARGUMENT_SIZE_BYTES{
    "MAX_SCHEDULED_JOB_ARGUMENT_SIZE_BYTES", 4194304};
// Jobs cancelled per batch by cancel-all.
inline constinit Knob<r::Size> MAX_JOBS_CANCEL_BATCH{"MAX_JOBS_CANCEL_BATCH", 1000};
// Largest random delay added to a cron job's next run, in seconds.
inline constinit Knob<r::U64> CRON_SPLAY_SECONDS{"CRON_SPLAY_SECONDS", 60};

// ---- Cleanup workers, table summaries, usage and logs.
// Interval of the system-table cleanup worker.
inline constinit Knob<r::Seconds> SYSTEM_TABLE_CLEANUP_FREQUENCY{
    "SYSTEM_TABLE_CLEANUP_FREQUENCY_SECONDS", 1800};
// Rows deleted per cleanup chunk.
inline constinit Knob<r::Size> SYSTEM_TABLE_CLEANUP_CHUNK_SIZE{
    "SYSTEM_TABLE_CLEANUP_CHUNK_SIZE", 64};
// System-table rows cleaned per second.
inline constinit Knob<r::NonZeroU32> SYSTEM_TABLE_ROWS_PER_SECOND{
    "SYSTEM_TABLE_CLEANUP_ROWS_PER_SECOND", {256}};
// Session requests older than this are deleted by the system-table cleanup; 0 holds no duration,
// which switches the system-table cleanup worker off.
inline constinit Knob<r::HoursOrNone> MAX_SESSION_CLEANUP_DURATION{
    "MAX_SESSION_CLEANUP_DURATION_HOURS", {336}};
// Session-request deletions run at once.
inline constinit Knob<r::Size> SESSION_CLEANUP_DELETE_CONCURRENCY{
    "SESSION_CLEANUP_DELETE_CONCURRENCY", 2};
// Snapshot imports older than this are failed and cleaned up.
inline constinit Knob<r::Seconds> MAX_IMPORT_AGE{"MAX_IMPORT_AGE_SECONDS", 604800};
// Expired snapshots older than this are removed by the system-table cleanup.
inline constinit Knob<r::Days> MAX_EXPIRED_SNAPSHOT_AGE{"MAX_EXPIRED_SNAPSHOT_AGE_DAYS", {30}};
// Table summaries older than this are rewritten.
inline constinit Knob<r::Seconds> TABLE_SUMMARY_MAX_CHECKPOINT_AGE{
    "TABLE_SUMMARY_MAX_CHECKPOINT_AGE", 14400};
// Random jitter added to that age, in seconds.
inline constinit Knob<r::F32> TABLE_SUMMARY_AGE_JITTER_SECONDS{
    "TABLE_SUMMARY_AGE_JITTER_SECONDS", 900.0};
// Longest a table summary may lag while writes arrive.
inline constinit Knob<r::Seconds> TABLE_SUMMARY_MAX_STALENESS{
    "TABLE_SUMMARY_MAX_AGE_WITH_WRITES", 600};
// A checkpoint younger than this is taken as recent at start-up.
inline constinit Knob<r::Seconds> TABLE_SUMMARY_BOOTSTRAP_RECENT_THRESHOLD{
    "TABLE_SUMMARY_BOOTSTRAP_RECENT_THRESHOLD_SECS", 10};
// Interval at which configured usage limits are evaluated.
inline constinit Knob<r::Seconds> USAGE_LIMIT_EVALUATE_INTERVAL{
    "USAGE_LIMIT_EVALUATE_INTERVAL_SECS", 10};
// A usage report slower than this is traced.
inline constinit Knob<r::Seconds> USAGE_TRACKING_WORKER_SLOW_TRACE_THRESHOLD{
    "USAGE_TRACKING_WORKER_SLOW_TRACE_THRESHOLD_SECONDS", 120};
// Least file-storage documents for the storage-size gauge worker to resume.
inline constinit Knob<r::I64> FILE_STORAGE_SIZE_MIN_DOCUMENTS_TO_RESUME{
    "FILE_STORAGE_SIZE_MIN_DOCUMENTS_TO_RESUME", 4096};
// Width of one function-metrics time bucket.
inline constinit Knob<r::Seconds> UDF_METRICS_BUCKET_WIDTH{"UDF_METRICS_BUCKET_WIDTH_SECS", 60};
// Function-metrics buckets kept.
inline constinit Knob<r::Size> UDF_METRICS_MAX_BUCKETS{"UDF_METRICS_MAX_BUCKETS", 60};
// Smallest duration recorded in the function-metrics histograms.
inline constinit Knob<r::Millis> UDF_METRICS_MIN_DURATION{"UDF_METRICS_MIN_DURATION_MS", 1};
// Largest duration recorded in the function-metrics histograms.
inline constinit Knob<r::Millis> UDF_METRICS_MAX_DURATION{"UDF_METRICS_MAX_DURATION_MS", 900000};
// Significant figures of the function-metrics histograms.
inline constinit Knob<r::U8> UDF_METRICS_SIGNIFICANT_FIGURES{"UDF_METRICS_SIGNIFICANT_FIGURES", 2};
// Capacity of the log manager's event channel.
inline constinit Knob<r::Size> LOG_MANAGER_EVENT_RECV_BUFFER_SIZE{
    "LOG_MANAGER_EVENT_RECV_BUFFER_SIZE", 4096};
// Interval, in milliseconds, at which the log manager sends aggregated events.
inline constinit Knob<r::U64> LOG_MANAGER_AGGREGATION_INTERVAL_MILLIS{
    "LOG_MANAGER_AGGREGATION_INTERVAL", 5000};
// Most attributes of an Axiom log stream.
inline constinit Knob<r::Size> AXIOM_MAX_ATTRIBUTES{"AXIOM_MAX_ATTRIBUTES", 1024};

// ---- Export, import, streaming export and deploy.
// Documents per page of a snapshot export.
inline constinit Knob<r::Size> EXPORT_WORKER_PAGE_SIZE{"EXPORT_WORKER_PAGE_SIZE", 1000};
// Interval of export progress records.
inline constinit Knob<r::Seconds> EXPORT_PROGRESS_UPDATE_INTERVAL{
    "EXPORT_PROGRESS_UPDATE_INTERVAL_SECS", 5};
// Stored files fetched at once by an export.
inline constinit Knob<r::SizeZeroAsOne> EXPORT_STORAGE_GET_CONCURRENCY{
    "EXPORT_STORAGE_GET_CONCURRENCY", 128};
// Bytes of stored files prefetched at once by an export.
inline constinit Knob<r::SizeClampU32> EXPORT_MAX_INFLIGHT_PREFETCH_BYTES{
    "EXPORT_MAX_INFLIGHT_PREFETCH_BYTES", 33554432};
// Largest part of a multipart upload to blob storage.
inline constinit Knob<r::Size> STORAGE_MAX_INTERMEDIATE_PART_SIZE{
    "STORAGE_MAX_INTERMEDIATE_PART_SIZE", 209715200};
// Least remaining validity of S3 credentials before they are renewed.
inline constinit Knob<r::Seconds> AWS_S3_MIN_IDENTITY_VALIDITY{
    "AWS_S3_MIN_IDENTITY_VALIDITY_SECS", 1230};
// Documents per page of the streaming-export snapshot listing.
inline constinit Knob<r::Size> SNAPSHOT_LIST_LIMIT{"SNAPSHOT_LIST_LIMIT", 1024};
// Time budget of one snapshot-listing page.
inline constinit Knob<r::Seconds> SNAPSHOT_LIST_TIME_LIMIT{"SNAPSHOT_LIST_TIME_LIMIT_SECONDS", 60};
// How far in the past the snapshot of a listing may lie.
inline constinit Knob<r::Seconds> LIST_SNAPSHOT_MAX_AGE_SECS{"LIST_SNAPSHOT_MAX_AGE_SECS", 432000};
// Document changes per page of the streaming-export delta listing.
inline constinit Knob<r::Size> DOCUMENT_DELTAS_LIMIT{"DOCUMENT_DELTAS_LIMIT", 128};
// Documents per page of a data-sync read.
inline constinit Knob<r::Size> DATA_SYNC_PAGE_SIZE_LIMIT{"DATA_SYNC_PAGE_SIZE_LIMIT", 16384};
// Bytes per page of a data-sync read.
inline constinit Knob<r::Size> DATA_SYNC_PAGE_BYTES_LIMIT{"DATA_SYNC_PAGE_BYTES_LIMIT", 67108864};
// Rows a data-sync read may scan.
inline constinit Knob<DataSyncMaxRowsRead> DATA_SYNC_MAX_ROWS_READ{
    "DATA_SYNC_MAX_ROWS_READ", 32768};
// Freshness window of data-sync reads by id.
inline constinit Knob<r::Seconds> DATA_SYNC_BY_ID_FRESHNESS{
    "DATA_SYNC_BY_ID_FRESHNESS_SECONDS", 30};
// Interval of data-sync progress records.
inline constinit Knob<r::Millis> DATA_SYNC_PROGRESS_WRITE_INTERVAL{
    "DATA_SYNC_PROGRESS_WRITE_INTERVAL_MS", 5000};
// Largest zipped source package of a deploy.
inline constinit Knob<r::Size> MAX_ZIPPED_PACKAGES_SIZE{"MAX_ZIPPED_PACKAGES_SIZE", 90000000};
// Source packages uploaded at once during a deploy.
inline constinit Knob<r::Size> APPLICATION_MAX_CONCURRENT_UPLOADS{
    "APPLICATION_MAX_CONCURRENT_UPLOADS", 4};
// Write conflicts tolerated while finishing a deploy.
inline constinit Knob<r::U32> FINISH_PUSH_MAX_OCC_FAILURES{"FINISH_PUSH_MAX_OCC_FAILURES", 8};

// ---- MySQL and Postgres persistence.
// Time-out of one MySQL operation, in whole seconds.
inline constinit Knob<r::U64> MYSQL_TIMEOUT{"MYSQL_TIMEOUT_SECONDS", 19};
// Connections of the MySQL pool.
inline constinit Knob<r::Size> MYSQL_MAX_CONNECTIONS{"MYSQL_MAX_CONNECTIONS", 128};
// A MySQL connection older than this is replaced.
inline constinit Knob<r::Seconds> MYSQL_MAX_CONNECTION_LIFETIME{
    "MYSQL_MAX_CONNECTION_LIFETIME_SECS", 600};
// A MySQL connection idle this long is closed.
inline constinit Knob<r::Seconds> MYSQL_INACTIVE_CONNECTION_LIFETIME{
    "MYSQL_INACTIVE_CONNECTION_LIFETIME_SECS", 90};
// Retries of a failed MySQL query.
inline constinit Knob<r::U32> MYSQL_MAX_QUERY_RETRIES{"MYSQL_MAX_QUERY_RETRIES", 1};
// Rows per statement chunk.
inline constinit Knob<r::Size> MYSQL_CHUNK_SIZE{"MYSQL_CHUNK_SIZE", 128};
// Bytes per statement chunk.
inline constinit Knob<r::Size> MYSQL_MAX_CHUNK_BYTES{"MYSQL_MAX_CHUNK_BYTES", 10485760};
// Largest adaptive (smart) chunk.
inline constinit Knob<r::Size> MYSQL_MAX_DYNAMIC_SMART_CHUNK_SIZE{
    "MYSQL_MAX_DYNAMIC_SMART_CHUNK_SIZE", 8};
// Smallest read batch of a MySQL query.
inline constinit Knob<r::Size> MYSQL_MIN_QUERY_BATCH_SIZE{"MYSQL_MIN_QUERY_BATCH_SIZE", 1};
// Largest read batch of a MySQL query.
inline constinit Knob<r::Size> MYSQL_MAX_QUERY_BATCH_SIZE{"MYSQL_MAX_QUERY_BATCH_SIZE", 5000};
// Largest dynamic read batch of a MySQL query.
inline constinit Knob<r::Size> MYSQL_MAX_QUERY_DYNAMIC_BATCH_SIZE{
    "MYSQL_MAX_QUERY_DYNAMIC_BATCH_SIZE", 8};
// Page size a MySQL reader falls back to.
inline constinit Knob<r::U32> MYSQL_FALLBACK_PAGE_SIZE{"MYSQL_FALLBACK_PAGE_SIZE", 5};
// Stored document encoding: 0 JSON text, 1 version 1 (any other value fails with "Unknown encoding
// version {}").
inline constinit Knob<r::U8> MYSQL_DOCUMENT_ENCODING{"MYSQL_DOCUMENT_ENCODING", 1};
// Connections of the Postgres pool.
inline constinit Knob<r::Size> POSTGRES_MAX_CONNECTIONS{"POSTGRES_MAX_CONNECTIONS", 128};
// A Postgres connection idle this long is closed.
inline constinit Knob<r::Seconds> POSTGRES_INACTIVE_CONNECTION_LIFETIME{
    "POSTGRES_INACTIVE_CONNECTION_LIFETIME_SECS", 90};
// Prepared statements cached per Postgres connection.
inline constinit Knob<r::NonZeroSize> POSTGRES_MAX_CACHED_STATEMENTS{
    "POSTGRES_MAX_CACHED_STATEMENTS", {128}};
// When true the persistence layer uses prepared statements.
inline constinit Knob<r::Bool> DATABASE_USE_PREPARED_STATEMENTS{
    "DATABASE_USE_PREPARED_STATEMENTS", false};

// ---- Administrator identities.
// An administrator identity expires this long after it was checked.
inline constinit Knob<AdminIdentityExpirationDelay> ADMIN_IDENTITY_EXPIRATION_DELAY{
    "ADMIN_IDENTITY_EXPIRATION_DELAY_SECS", 2000};
// An administrator identity is re-checked after this long.
inline constinit Knob<AdminIdentityRevalidationDelay> ADMIN_IDENTITY_REVALIDATION_DELAY{
    "ADMIN_IDENTITY_REVALIDATION_DELAY_SECS", 60};

}  // namespace quorva::common::knobs
