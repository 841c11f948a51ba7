#include "model/cron_jobs/job_rows.h"

namespace quorva::model::cron_jobs {

CronJobMetadata CronJobMetadata::from_serialized(SerializedCronJobMetadata s) {
  CronIdentifier name = CronIdentifier::from_str(s.name);
  return CronJobMetadata{std::move(name), CronSpec::try_from(std::move(s.cron_spec))};
}

SerializedCronJobMetadata CronJobMetadata::to_serialized() const {
  return SerializedCronJobMetadata{name.as_str(), cron_spec.to_serialized()};
}

CronNextRun CronNextRun::from_serialized(SerializedCronNextRun s) {
  value::DeveloperDocumentId id = value::DeveloperDocumentId::from_str(s.cron_job_id);
  std::optional<sync_types::Timestamp> prev;
  if (s.prev_ts) prev = sync_types::Timestamp::from_i64(*s.prev_ts);
  sync_types::Timestamp next = sync_types::Timestamp::from_i64(s.next_ts);
  return CronNextRun{id, std::move(s.state), prev, next};
}

SerializedCronNextRun CronNextRun::to_serialized() const {
  std::optional<int64_t> prev;
  if (prev_ts) prev = static_cast<int64_t>(prev_ts->nanos());
  return SerializedCronNextRun{cron_job_id.encode(), state, prev,
                               static_cast<int64_t>(next_ts.nanos())};
}

}  // namespace quorva::model::cron_jobs
