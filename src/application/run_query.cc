// g++ 12 misreads the coroutine frames of asio awaitables as mismatched allocations.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Queries at a timestamp through the facade, the redaction decision every road shares, and the
// wait for a read set's invalidation.
#include <array>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "application/application.h"
#include "application/function_runs.h"
#include "common/errors/js_error.h"
#include "common/query/cursor.h"
#include "common/tracing/span.h"
#include "errors/error_chain.h"

namespace quorva::application {

using application_function_runner::QueryRunReturn;

namespace {

std::variant<value::JsonPackedValue<value::QuorvaValue>, RedactedJsError> redact_result(
    udf::FunctionResult result, bool redact,
    const common::execution_context::RequestId& request_id) {
  if (auto* thrown = std::get_if<errors::JsError>(&result)) {
    return RedactedJsError(std::move(*thrown), redact, request_id);
  }
  return std::move(std::get<value::JsonPackedValue<value::QuorvaValue>>(result));
}

// Journals opened before, by the text they were sealed in. A live query's re-run that ends where
// its journal ends hands back the text it was given, so a session presents the same text round
// after round; opening it (a cipher set-up, a decryption, a parse) gives the same journal each
// time. The text is authenticated, so a text a broker opened once opens to the same journal again
// for that broker: an entry is only used by the broker (instance and key) that opened it.
class OpenedJournals {
 public:
  common::query::QueryJournal open(const keybroker::KeyBroker& broker, const std::string& text) {
    const size_t key = key_fingerprint(broker);
    Shard& shard = shards_[std::hash<std::string>{}(text) % kShards];
    {
      std::lock_guard lock(shard.mu);
      auto it = shard.entries.find(text);
      if (it != shard.entries.end() && it->second.broker == &broker && it->second.key == key &&
          it->second.instance == broker.instance_name()) {
        return it->second.journal;
      }
    }
    std::optional<std::string> sealed = text;
    common::query::QueryJournal journal = broker.decrypt_query_journal(sealed);  // throws if bad
    std::lock_guard lock(shard.mu);
    if (shard.entries.size() >= kPerShard) shard.entries.clear();
    shard.entries.insert_or_assign(text, Entry{&broker, key, broker.instance_name(), journal});
    return journal;
  }

 private:
  static constexpr size_t kShards = 16;
  static constexpr size_t kPerShard = 1024;
  struct Entry {
    const keybroker::KeyBroker* broker;
    size_t key;
    std::string instance;
    common::query::QueryJournal journal;
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, Entry> entries;
  };

  static size_t key_fingerprint(const keybroker::KeyBroker& broker) {
    const auto& bytes = broker.secret().bytes();
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  std::array<Shard, kShards> shards_;
};

OpenedJournals& opened_journals() {
  static OpenedJournals* journals = new OpenedJournals();  // lives as long as the process
  return *journals;
}

}  // namespace

runtime::Future<bool> FunctionRuns::should_redact(
    const common::identity::Identity& identity,
    const common::functions::FunctionCaller& caller) const {
  // A deployment-wide setting needs no transaction: a query's re-run for every watching session
  // would otherwise begin one each just to read it.
  if (std::optional<bool> fixed = log_visibility_->fixed_decision()) co_return *fixed;
  std::optional<database::Transaction> tx;
  {
    auto span =
        common::tracing::Span::enter_with_local_parent("application::Application<_>::begin");
    common::identity::Identity for_begin = identity;
    tx.emplace(co_await database_.begin(std::move(for_begin)));
  }
  common::identity::Identity for_policy = identity;
  const bool redact = co_await log_visibility_->should_redact_logs_and_error(
      *tx, std::move(for_policy), caller.allowed_visibility());
  // `tx` only read the deployment's settings: it is dropped uncommitted.
  co_return redact;
}

runtime::Future<RedactedQueryReturn> FunctionRuns::read_only_udf_at_ts(
    common::execution_context::RequestContext request, common::components::PublicFunctionPath path,
    sync_types::SerializedArgs args, common::identity::Identity identity,
    common::types::RepeatableTimestamp ts, std::optional<std::string> journal,
    common::functions::FunctionCaller caller, uint8_t query_run_reason) const {
  const bool redact = co_await should_redact(identity, caller);
  const common::execution_context::RequestId request_id = request.request_id;
  std::optional<errors::Error> failure;
  try {
    std::optional<common::query::QueryJournal> opened;
    if (journal.has_value()) {
      // An empty journal is a first page: nothing to open.
      opened = journal->empty() ? common::query::QueryJournal{}
                                : opened_journals().open(*key_broker_, *journal);
    }
    // A re-run that ends where the journal it was given ends (a live query whose page did not
    // move) hands back the sealed text it came with instead of sealing the same journal again.
    std::optional<std::string> reusable;
    if (opened.has_value() && journal.has_value() && !journal->empty()) reusable = journal;
    QueryRunReturn ran = co_await runner_->run_query_at_ts(
        std::move(request), std::move(path), std::move(args), std::move(identity), ts, opened,
        std::move(caller), query_run_reason);
    std::optional<std::string> sealed =
        reusable.has_value() && ran.journal == *opened ? std::move(reusable)
                                                       : key_broker_->encrypt_query_journal(ran.journal);
    co_return RedactedQueryReturn{
        .result = redact_result(std::move(ran.result), redact, request_id),
        .log_lines = RedactedLogLines::from_log_lines(ran.log_lines, redact),
        .token = std::move(ran.token),
        .journal = std::move(sealed),
    };
  } catch (const errors::Error& e) {
    failure = e;
  }
  if (!errors::is_deterministic_user_error(*failure)) throw std::move(*failure);
  // The caller's own fault: an answer, not a failure of the call.
  co_return RedactedQueryReturn{
      .result =
          RedactedJsError(errors::JsError::from_error(std::move(*failure)), redact, request_id),
      .log_lines = {},
      .token = database::Token::empty(ts.ts()),
      .journal = std::nullopt,
  };
}

runtime::Future<std::optional<sync_types::Timestamp>>
FunctionRuns::subscribe_and_wait_for_invalidation(database::Token token) const {
  auto span = common::tracing::Span::enter_with_local_parent(
      "application::Application<_>::subscribe_and_wait_for_invalidation::{{closure}}");
  co_return co_await database_.subscribe_and_wait_for_invalidation(std::move(token));
}

// ---- The application's members -----------------------------------------------------------------

runtime::Future<RedactedQueryReturn> Application::read_only_udf_at_ts(
    RequestContext request, PublicFunctionPath path, sync_types::SerializedArgs args,
    Identity identity, common::types::RepeatableTimestamp ts, std::optional<std::string> journal,
    FunctionCaller caller, uint8_t query_run_reason) const {
  const FunctionRuns runs(runtime_, database_, key_broker_, log_visibility_, runner_);
  co_return co_await runs.read_only_udf_at_ts(std::move(request), std::move(path), std::move(args),
                                              std::move(identity), ts, std::move(journal),
                                              std::move(caller), query_run_reason);
}

runtime::Future<std::optional<sync_types::Timestamp>>
Application::subscribe_and_wait_for_invalidation(database::Token token) const {
  const FunctionRuns runs(runtime_, database_, key_broker_, log_visibility_, runner_);
  co_return co_await runs.subscribe_and_wait_for_invalidation(std::move(token));
}

}  // namespace quorva::application
