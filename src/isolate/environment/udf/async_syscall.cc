#include "isolate/environment/udf/async_syscall.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <map>
#include <optional>

#include "base/error/panic.h"
#include "common/knobs/knobs.h"
#include "common/query/query.h"
#include "common/version/client_version.h"
#include "errors/error_metadata.h"
#include "isolate/environment/helpers/document_json.h"
#include "isolate/environment/helpers/syscall_decode.h"
#include "isolate/environment/helpers/syscall_errors.h"
#include "isolate/environment/udf/storage_syscalls.h"
#include "isolate/environment/udf/syscall_table.h"
#include "isolate/host_errors.h"
#include "isolate/metrics.h"
#include "value/id_v6.h"

namespace quorva::isolate {
namespace {

constexpr std::string_view kGet = "1.0/get";
constexpr std::string_view kQueryStreamNext = "1.0/queryStreamNext";
constexpr std::string_view kStorageGetUrl = "1.0/storageGetUrl";
constexpr std::string_view kAuditLog = "1.0/auditLog";

errors::Error bad_request(std::string_view tag, std::string message) {
  return errors::Error(errors::ErrorMetadata::bad_request(std::string(tag), std::move(message)));
}

const json::Object& args_object(std::string_view syscall, const json::Value& args) {
  if (!args.is_object()) {
    throw argument_error(std::nullopt, syscall, "invalid type: expected an object");
  }
  return args.as_object();
}

uint64_t json_heap_size(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kString:
      return v.as_string().capacity();
    case json::Kind::kArray: {
      uint64_t n = v.as_array().capacity() * sizeof(json::Value);
      for (const json::Value& e : v.as_array()) n += json_heap_size(e);
      return n;
    }
    case json::Kind::kObject: {
      uint64_t n = v.as_object().members().capacity() * sizeof(json::Member);
      for (const json::Member& m : v.as_object()) n += m.key.capacity() + json_heap_size(m.value);
      return n;
    }
    default:
      return 0;
  }
}

// One read of a batch, prepared for the fetch.
struct ToFetch {
  std::optional<uint32_t> query_id;
  database::query::DeveloperQuery query;
};

runtime::Future<std::vector<SyscallResult>> run_reads(DatabaseUdfSyscallProvider& provider,
                                                      std::vector<AsyncSyscallBatch::Read> reads) {
  const size_t n = reads.size();
  std::map<size_t, SyscallResult> results;
  std::map<size_t, ToFetch> to_fetch;
  for (size_t i = 0; i < n; ++i) {
    AsyncSyscallBatch::Read& read = reads[i];
    try {
      if (read.query_stream_next) {
        const uint32_t query_id = decode_query_stream_next(read.args);
        std::optional<database::query::DeveloperQuery> query =
            provider.query_manager().take_developer(query_id);
        if (!query) throw bad_request("QueryNotFound", "in-progress query not found");
        to_fetch.emplace(i, ToFetch{query_id, std::move(*query)});
        continue;
      }
      database::Transaction& tx = provider.tx();
      GetSyscallArgs get = decode_get(read.args);
      const value::TableNamespace ns = provider.table_namespace();
      const bool hide_system = provider.table_filter() ==
                               database::bootstrap_model::TableFilter::ExcludePrivateSystemTables;
      // The table's name as the developer sees it; a table that is gone or hidden reads as none.
      std::optional<value::TableName> visible;
      try {
        visible = tx.resolve_idv6(get.id, ns, hide_system);
      } catch (const errors::Error&) {
      }
      if (!visible) {
        results.emplace(i, std::string("null"));
        continue;
      }
      system_table_guard(*visible, get.is_system);
      check_get_table(get, *visible);
      database::query::DeveloperQuery query = database::query::DeveloperQuery::new_bounded(
          tx, ns, common::query::Query::get(*visible, get.id),
          database::query::QueryPaging::unpaged(), std::move(get.version), provider.table_filter());
      to_fetch.emplace(i, ToFetch{std::nullopt, std::move(query)});
    } catch (const errors::Error& e) {
      results.emplace(i, e);
    }
  }

  database::Transaction* tx = nullptr;
  try {
    tx = &provider.tx();
  } catch (const errors::Error& e) {
    // Streams taken out go back first, so they are not lost with the batch.
    for (auto& [i, f] : to_fetch) {
      if (f.query_id) provider.query_manager().insert_developer(*f.query_id, std::move(f.query));
    }
    co_return std::vector<SyscallResult>(n, SyscallResult(e));
  }

  database::query::QueryBatch batch;
  for (auto& [i, f] : to_fetch) batch.emplace(i, std::make_pair(&f.query, std::nullopt));
  std::map<database::query::BatchKey, database::query::QueryResult> fetched =
      co_await database::query::query_batch_next(std::move(batch), *tx);

  for (auto& [i, f] : to_fetch) {
    const std::optional<uint32_t> query_id = f.query_id;
    if (query_id) provider.query_manager().insert_developer(*query_id, std::move(f.query));
    auto it = fetched.find(i);
    QUORVA_CHECK(it != fetched.end(), "batch_key missing");
    if (auto* error = std::get_if<errors::Error>(&it->second)) {
      results.emplace(i, std::move(*error));
      continue;
    }
    auto& found = std::get<std::optional<database::query::DocumentAndTs>>(it->second);
    if (!found) {
      if (query_id) {
        provider.query_manager().cleanup_developer(*query_id);
        results.emplace(i, std::string(R"({"value":null,"done":true})"));
      } else {
        results.emplace(i, std::string("null"));
      }
      continue;
    }
    try {
      std::string doc = developer_document_to_json(provider.tx(), provider.table_namespace(),
                                                   found->first, found->second);
      results.emplace(i, query_id ? R"({"value":)" + doc + R"(,"done":false})" : std::move(doc));
    } catch (const errors::Error& e) {
      results.emplace(i, e);
    }
  }

  std::vector<SyscallResult> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto it = results.find(i);
    QUORVA_CHECK(it != results.end(), "missing result of a batched read");
    out.push_back(std::move(it->second));
  }
  co_return out;
}

runtime::Future<SyscallResult> run_unbatched(DatabaseUdfSyscallProvider& provider, std::string name,
                                             json::Value args) {
  try {
    if (name == kAuditLog) {
      const json::Object& o = args_object("auditLog", args);
      const json::Value* body = o.find("body");
      if (body == nullptr) {
        throw argument_error(std::nullopt, "auditLog", "missing field `body`");
      }
      provider.emit_audit_log_line(events::audit_log_lines::AuditLogLine{*body});
      co_return std::string("null");
    }
    if (name == "1.0/runUdf") co_return co_await provider.run_udf(std::move(args));
    if (name == "1.0/getTransactionMetrics") co_return provider.tx_metrics();
    if (name == "1.0/getRequestMetadata") co_return provider.request_metadata();
    if (name == "1.0/getFunctionMetadata") co_return provider.function_metadata();
    if (name == "1.0/getDeploymentMetadata") co_return provider.deployment_metadata();
    AsyncSyscallFn handler = find_async_syscall(name);
    if (handler == nullptr) {
      throw bad_request("UnknownAsyncOperation", fmt::format("Unknown async operation {}", name));
    }
    co_return co_await handler(provider, std::move(args));
  } catch (const errors::Error& e) {
    co_return e;
  }
}

}  // namespace

uint64_t PendingSyscall::heap_size() const { return name.capacity() + json_heap_size(args); }

size_t max_syscall_batch_size() { return common::knobs::MAX_SYSCALL_BATCH_SIZE.get(); }

AsyncSyscallBatch::AsyncSyscallBatch(std::string name, json::Value args) {
  if (name == kGet || name == kQueryStreamNext) {
    v_ = Reads{{Read{name == kQueryStreamNext, std::move(args)}}};
  } else if (name == kStorageGetUrl) {
    v_ = StorageGetUrls{{std::move(args)}};
  } else {
    v_ = Unbatched{std::move(name), std::move(args)};
  }
}

bool AsyncSyscallBatch::can_push(std::string_view name) const {
  if (size() >= max_syscall_batch_size()) return false;
  if (std::holds_alternative<Reads>(v_)) return name == kGet || name == kQueryStreamNext;
  if (std::holds_alternative<StorageGetUrls>(v_)) return name == kStorageGetUrl;
  return false;
}

void AsyncSyscallBatch::push(std::string name, json::Value args) {
  if (auto* reads = std::get_if<Reads>(&v_); reads && (name == kGet || name == kQueryStreamNext)) {
    reads->reads.push_back(Read{name == kQueryStreamNext, std::move(args)});
    return;
  }
  if (auto* urls = std::get_if<StorageGetUrls>(&v_); urls && name == kStorageGetUrl) {
    urls->args.push_back(std::move(args));
    return;
  }
  throw errors::Error(fmt::format("cannot push {} onto {}", name, this->name()));
}

std::string AsyncSyscallBatch::name() const {
  if (std::holds_alternative<Reads>(v_)) return std::string(kQueryStreamNext);
  if (std::holds_alternative<StorageGetUrls>(v_)) return std::string(kStorageGetUrl);
  return std::get<Unbatched>(v_).name;
}

size_t AsyncSyscallBatch::size() const {
  if (auto* reads = std::get_if<Reads>(&v_)) return reads->reads.size();
  if (auto* urls = std::get_if<StorageGetUrls>(&v_)) return urls->args.size();
  return 1;
}

runtime::Future<std::vector<SyscallResult>> run_async_syscall_batch(
    DatabaseUdfSyscallProvider& provider, AsyncSyscallBatch batch) {
  const runtime::Instant start = provider.rt()->monotonic_now();
  const std::string name = batch.name();
  metrics::StatusTimer timer = async_syscall_timer(name);
  std::vector<SyscallResult> results;
  if (auto* reads = std::get_if<AsyncSyscallBatch::Reads>(&batch.variant())) {
    results = co_await run_reads(provider, std::move(reads->reads));
  } else if (auto* urls = std::get_if<AsyncSyscallBatch::StorageGetUrls>(&batch.variant())) {
    for (auto& r : co_await async_syscall::storage_get_url_batch(provider, std::move(urls->args))) {
      results.push_back(std::move(r));
    }
  } else {
    auto& one = std::get<AsyncSyscallBatch::Unbatched>(batch.variant());
    results.push_back(co_await run_unbatched(provider, std::move(one.name), std::move(one.args)));
  }
  const bool ok = std::all_of(results.begin(), results.end(), [](const SyscallResult& r) {
    return std::holds_alternative<std::string>(r);
  });
  provider.log_async_syscall(name, provider.rt()->monotonic_now() - start, ok);
  timer.finish();
  co_return results;
}

}  // namespace quorva::isolate
