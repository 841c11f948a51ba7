#include "migrations_model/migr_119/cron_jobs/cron_jobs.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "base/error/error.h"
#include "base/json/json.h"
#include "common/execution_context/request_id.h"
#include "common/runtime/runtime.h"
#include "value/value_json.h"

namespace quorva::migrations_model::migr_119::cron_jobs {

namespace {

// The code point starting at `i` and its length (a malformed byte counts as itself).
std::pair<std::string_view, size_t> utf8_char_at(std::string_view text, size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  len = std::min(len, text.size() - i);
  return {text.substr(i, len), len};
}

Timestamp timestamp(int64_t v) { return Timestamp::from_i64(v); }

}  // namespace

CronIdentifier CronIdentifier::from_str(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      ++i;
      continue;
    }
    auto [ch, len] = utf8_char_at(text, i);
    (void)len;
    throw errors::Error(fmt::format(
        "CronIdentifier {} has invalid character '{}': CronIdentifiers can only contain ASCII "
        "letters, numbers, spaces, underscores, dashes and apostrophes",
        text, ch));
  }
  return CronIdentifier(std::string(text));
}

CronSpec CronSpec::from_serialized(SerializedCronSpec s) {
  sync_types::CanonicalizedUdfPath path = sync_types::CanonicalizedUdfPath::from_str(s.udf_path);
  value::QuorvaArray args;
  if (s.udf_args.bytes.has_value()) {
    const std::vector<uint8_t>& b = s.udf_args.bytes->bytes;
    json::Value parsed =
        json::parse(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    args = value::array_from_internal_json(parsed);
  }
  return CronSpec{std::move(path), std::move(args), std::move(s.cron_schedule)};
}

CronJob CronJob::from_serialized(SerializedCronJob s) {
  CronIdentifier name = CronIdentifier::from_str(s.name);
  CronSpec spec = CronSpec::from_serialized(std::move(s.cron_spec));
  std::optional<Timestamp> prev;
  if (s.prev_ts.has_value()) prev = timestamp(*s.prev_ts);
  Timestamp next = timestamp(s.next_ts);
  return CronJob{std::move(name), std::move(spec), std::move(s.state), prev, next};
}

CronJob CronJob::read_object(value::QuorvaObject object) {
  return from_serialized(value::from_value<SerializedCronJob>(value::QuorvaValue(std::move(object))));
}

CronNextRun CronNextRun::from_serialized(SerializedCronNextRun s) {
  value::DeveloperDocumentId id = value::DeveloperDocumentId::from_str(s.cron_job_id);
  std::optional<Timestamp> prev;
  if (s.prev_ts.has_value()) prev = timestamp(*s.prev_ts);
  Timestamp next = timestamp(s.next_ts);
  return CronNextRun{id, std::move(s.state), prev, next};
}

CronNextRun CronNextRun::read_object(value::QuorvaObject object) {
  return from_serialized(
      value::from_value<SerializedCronNextRun>(value::QuorvaValue(std::move(object))));
}

SerializedCronNextRun CronNextRun::to_serialized() const {
  SerializedCronNextRun s;
  s.cron_job_id = cron_job_id.encode();
  s.state = state;
  if (prev_ts.has_value()) s.prev_ts = static_cast<int64_t>(prev_ts->nanos());
  s.next_ts = static_cast<int64_t>(next_ts.nanos());
  return s;
}

CronJobState state_for_write(const CronJobState& state, runtime::Runtime& rt) {
  if (!state.is_in_progress()) return CronJobState::pending();
  StateInProgress in_progress;
  in_progress.request_id = common::execution_context::RequestId::new_id(rt).to_string();
  in_progress.execution_id = runtime::format_uuid(rt.new_uuid_v4());
  return CronJobState{std::move(in_progress)};
}

value::TableName CronJobsTable::table_name() {
  static const value::TableName name = value::TableName::from_str("_cron_jobs");
  return name;
}

value::TableName CronNextRunTable::table_name() {
  static const value::TableName name = value::TableName::from_str("_cron_next_run");
  return name;
}

std::vector<database::SystemIndex<CronNextRunTable>> CronNextRunTable::indexes() {
  return {CRON_NEXT_RUN_INDEX_BY_CRON_JOB_ID()};
}

const value::FieldPath& CRON_NEXT_RUN_CRON_JOB_ID_FIELD() {
  static const value::FieldPath path = [] {
    try {
      return value::FieldPath::from_str("cronJobId");
    } catch (const errors::Error&) {
      std::fprintf(stderr, "invalid cronJobId field\n");
      std::abort();
    }
  }();
  return path;
}

const database::SystemIndex<CronNextRunTable>& CRON_NEXT_RUN_INDEX_BY_CRON_JOB_ID() {
  static const auto index = database::SystemIndex<CronNextRunTable>::builtin(
      "by_cron_job_id", {CRON_NEXT_RUN_CRON_JOB_ID_FIELD()});
  return index;
}

}  // namespace quorva::migrations_model::migr_119::cron_jobs
