#pragma once
// The complete vocabulary of task names. Every task carries one of these fixed names; it selects
// the task's monitor and becomes the `task` label of the published figures. A new kind of task
// gets a new name here, never one built at run time. One name may stand for many tasks at once.
//
// Uploads and downloads of vector segment metadata share "upload_vector_metadata"; HTTP
// connections run under "http_serve_conn" and the handling of each HTTP request is measured
// under "http_handler".
#include <string_view>

#include "common/runtime/runtime.h"

namespace quorva::runtime::task_names {

// Workers started by `spawn`; the starter keeps the handle.
inline constexpr TaskName kCommitter = "committer";
inline constexpr TaskName kSubscriptionWorker = "subscription_worker";
inline constexpr TaskName kRetentionDelete = "retention_delete";
inline constexpr TaskName kDocumentRetentionDelete = "document_retention_delete";
inline constexpr TaskName kRetentionAdvanceMinSnapshot = "retention_advance_min_snapshot";
inline constexpr TaskName kRetentionTabletDeletion = "retention_tablet_deletion";
inline constexpr TaskName kSearchAndVectorBootstrap = "search_and_vector_bootstrap";
inline constexpr TaskName kIndexWorker = "index_worker";
inline constexpr TaskName kMigrationWorker = "migration_worker";
inline constexpr TaskName kSnapshotImportWorker = "snapshot_import_worker";
inline constexpr TaskName kExportWorker = "export_worker";
inline constexpr TaskName kSchemaWorker = "schema_worker";
inline constexpr TaskName kSystemTableCleanupWorker = "system_table_cleanup_worker";
inline constexpr TaskName kCleanupDeletedTablets = "cleanup_deleted_tablets";
inline constexpr TaskName kTableSummaryWorker = "table_summary_worker";
inline constexpr TaskName kFastForwardWorker = "fast_forward_worker";
inline constexpr TaskName kTextBackfillFlush = "text_backfill_flush";
inline constexpr TaskName kTextLiveFlush = "text_live_flush";
inline constexpr TaskName kTextCompact = "text_compact";
inline constexpr TaskName kVectorBackfillFlush = "vector_backfill_flush";
inline constexpr TaskName kVectorLiveFlush = "vector_live_flush";
inline constexpr TaskName kVectorCompact = "vector_compact";
inline constexpr TaskName kUsageLimitWorker = "usage_limit_worker";
inline constexpr TaskName kUsageGaugesTrackingWorker = "usage_gauges_tracking_worker";
inline constexpr TaskName kCronJobExecutor = "cron_job_executor";
inline constexpr TaskName kScheduledJobExecutor = "scheduled_job_executor";
inline constexpr TaskName kScheduledJobGarbageCollector = "scheduled_job_garbage_collector";
inline constexpr TaskName kLogManager = "log_manager";
inline constexpr TaskName kDatadogSink = "datadog_sink";
inline constexpr TaskName kAxiomSink = "axiom_sink";
inline constexpr TaskName kWebhookSink = "webhook_sink";
inline constexpr TaskName kSentrySink = "sentry_sink";
inline constexpr TaskName kPosthogLogsSink = "posthog_logs_sink";
inline constexpr TaskName kPosthogEtSink = "posthog_et_sink";
inline constexpr TaskName kLocalSink = "local_sink";
inline constexpr TaskName kConcurrencyStatsLogger = "concurrency_stats_logger";
inline constexpr TaskName kConcurrencyLogger = "concurrency_logger";
inline constexpr TaskName kSharedIsolateScheduler = "shared_isolate_scheduler";
inline constexpr TaskName kIsolateTimeout = "isolate_timeout";
inline constexpr TaskName kTaskExecutor = "task_executor";
inline constexpr TaskName kPrefetchWorker = "prefetch_worker";

// Value workers of the asynchronous LRU caches (`spawn`), one name per cache.
inline constexpr TaskName kOstrelIndexCache = "ostrel_index_cache";
inline constexpr TaskName kTableMappingSnapshot = "table_mapping_snapshot";
inline constexpr TaskName kByIdIndexesSnapshot = "by_id_indexes_snapshot";
inline constexpr TaskName kComponentPathsSnapshot = "component_paths_snapshot";
inline constexpr TaskName kSourceMapCache = "source_map_cache";
inline constexpr TaskName kFunctionRunnerModuleCache = "function_runner_module_cache";
inline constexpr TaskName kTextSegmentCache = "text_segment_cache";
inline constexpr TaskName kVectorSegmentCache = "vector_segment_cache";
inline constexpr TaskName kCache = "cache";

// Schedulers of the bounded thread pools (`spawn`), named after the pool.
inline constexpr TaskName kGeneral = "general";
inline constexpr TaskName kText = "text";
inline constexpr TaskName kVector = "vector";
inline constexpr TaskName kVectorCompactor = "vector_compactor";
inline constexpr TaskName kTextWriter = "text_writer";
inline constexpr TaskName kVectorWriter = "vector_writer";
// The SQLite persistence runs every statement on its own one-worker pool.
inline constexpr TaskName kSqlite = "sqlite";
// The MySQL persistence runs every client-library call on its pool of blocking workers.
inline constexpr TaskName kMysql = "mysql";

// Detached work (`spawn_background`).
inline constexpr TaskName kSpawnScheduledJob = "spawn_scheduled_job";
inline constexpr TaskName kSpawnCronJob = "spawn_cron_job";
inline constexpr TaskName kRunAction = "run_action";
inline constexpr TaskName kRunHttpAction = "run_http_action";
inline constexpr TaskName kBeaconWorker = "beacon_worker";
inline constexpr TaskName kMysqlPoolDisconnect = "mysql_pool_disconnect";
inline constexpr TaskName kAbortMultipartUpload = "abort_multipart_upload";

// Tasks started by `executor_spawn` (directly or through the join helpers).
inline constexpr TaskName kCommitterWriteBatcher = "committer_write_batcher";
inline constexpr TaskName kCommitWriteToPersistence = "Commit::write_to_persistence";
inline constexpr TaskName kCommitPreValidate = "commit_pre_validate";
inline constexpr TaskName kFetchCacheMisses = "fetch_cache_misses";
inline constexpr TaskName kIndexBackfillTableSnapshot = "index_backfill_table_snapshot";
inline constexpr TaskName kGetIndexFuts = "get_index_futs";
inline constexpr TaskName kTextSegmentMerge = "text_segment_merge";
inline constexpr TaskName kTextTermMetadata = "text_term_metadata";
inline constexpr TaskName kUploadTextMetadata = "upload_text_metadata";
inline constexpr TaskName kDownloadTextMeta = "download_text_meta";
inline constexpr TaskName kUploadVectorMetadata = "upload_vector_metadata";
inline constexpr TaskName kUpdateQuery = "update_query";
inline constexpr TaskName kGetTableColumnNames = "get_table_column_names";
inline constexpr TaskName kInitListSnapshotIterator = "init_list_snapshot_iterator";
inline constexpr TaskName kHttpActionResponseStreamer = "http_action_response_streamer";
// Waits for an action's fetch to be aborted by its script.
inline constexpr TaskName kFetchAbortSignal = "fetch_abort_signal";
inline constexpr TaskName kEvaluateSchemaPrediction = "evaluate_schema_prediction";
inline constexpr TaskName kShapes2 = "shapes2";
inline constexpr TaskName kGetModulesAndPrefetch = "get_modules_and_prefetch";
inline constexpr TaskName kPostgresConnection = "postgres_connection";
inline constexpr TaskName kPostgresIdleWorker = "postgres_idle_worker";
inline constexpr TaskName kPostgresIndexScan = "postgres::PostgresReader::_index_scan::{{closure}}";
inline constexpr TaskName kDisconnectMysqlConn = "disconnect_mysql_conn";
inline constexpr TaskName kAwaitGracefulShutdown = "await_graceful_shutdown";
inline constexpr TaskName kHttpServeConn = "http_serve_conn";

// Tasks of join sets and join maps.
inline constexpr TaskName kCommitterWriteBatch = "committer_write_batch";
inline constexpr TaskName kBackfillTablet = "backfill_tablet";
inline constexpr TaskName kUploadPackage = "upload_package";
inline constexpr TaskName kQueryTokens = "query_tokens";
inline constexpr TaskName kQueryPostingLists = "query_posting_lists";
inline constexpr TaskName kQueryBm25Stats = "query_bm25_stats";

// Other routes: `block_on`, and futures measured in place by their monitor.
inline constexpr TaskName kMain = "main";
inline constexpr TaskName kSyncSocket = "sync_socket";
inline constexpr TaskName kHttpHandler = "http_handler";
inline constexpr TaskName kMetricsEvictionSweep = "metrics_eviction_sweep";

// Every name above, for checks that the vocabulary has no duplicates.
inline constexpr TaskName kAll[] = {
    kCommitter, kSubscriptionWorker, kRetentionDelete, kDocumentRetentionDelete,
    kRetentionAdvanceMinSnapshot, kRetentionTabletDeletion, kSearchAndVectorBootstrap, kIndexWorker,
    kMigrationWorker, kSnapshotImportWorker, kExportWorker, kSchemaWorker,
    kSystemTableCleanupWorker, kCleanupDeletedTablets, kTableSummaryWorker, kFastForwardWorker,
    kTextBackfillFlush, kTextLiveFlush, kTextCompact, kVectorBackfillFlush, kVectorLiveFlush,
    kVectorCompact, kUsageLimitWorker, kUsageGaugesTrackingWorker, kCronJobExecutor,
    kScheduledJobExecutor, kScheduledJobGarbageCollector, kLogManager, kDatadogSink, kAxiomSink,
    kWebhookSink, kSentrySink, kPosthogLogsSink, kPosthogEtSink, kLocalSink,
    kConcurrencyStatsLogger, kConcurrencyLogger, kSharedIsolateScheduler, kIsolateTimeout,
    kTaskExecutor, kPrefetchWorker, kOstrelIndexCache, kTableMappingSnapshot, kByIdIndexesSnapshot,
    kComponentPathsSnapshot, kSourceMapCache, kFunctionRunnerModuleCache, kTextSegmentCache,
    kVectorSegmentCache, kCache, kGeneral, kText, kVector, kVectorCompactor, kTextWriter,
    kVectorWriter, kSqlite, kMysql, kSpawnScheduledJob, kSpawnCronJob, kRunAction, kRunHttpAction, kBeaconWorker,
    kMysqlPoolDisconnect, kAbortMultipartUpload, kCommitterWriteBatcher, kCommitWriteToPersistence,
    kCommitPreValidate, kFetchCacheMisses, kIndexBackfillTableSnapshot, kGetIndexFuts,
    kTextSegmentMerge, kTextTermMetadata, kUploadTextMetadata, kDownloadTextMeta,
    kUploadVectorMetadata, kUpdateQuery, kGetTableColumnNames, kInitListSnapshotIterator,
    kHttpActionResponseStreamer, kFetchAbortSignal, kEvaluateSchemaPrediction, kShapes2, kGetModulesAndPrefetch,
    kPostgresConnection, kPostgresIdleWorker, kPostgresIndexScan, kDisconnectMysqlConn,
    kAwaitGracefulShutdown, kHttpServeConn, kCommitterWriteBatch, kBackfillTablet, kUploadPackage,
    kQueryTokens, kQueryPostingLists, kQueryBm25Stats, kMain, kSyncSocket, kHttpHandler,
    kMetricsEvictionSweep,
};

}  // namespace quorva::runtime::task_names
