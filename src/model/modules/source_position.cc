#include "model/modules/source_position.h"

namespace quorva::model::modules {

AnalyzedSourcePosition AnalyzedSourcePosition::try_from(SerializedAnalyzedSourcePosition s) {
  return AnalyzedSourcePosition{sync_types::CanonicalizedModulePath::from_str(s.path),
                                s.start_lineno, s.start_col};
}

SerializedAnalyzedSourcePosition AnalyzedSourcePosition::to_serialized() const {
  return SerializedAnalyzedSourcePosition{path.as_str(), start_lineno, start_col};
}

SerializedNamedCronSpec SerializedNamedCronSpec::from_pair(
    const cron_jobs::CronIdentifier& identifier, const cron_jobs::CronSpec& spec) {
  return SerializedNamedCronSpec{identifier.as_str(), spec.to_serialized()};
}

std::pair<cron_jobs::CronIdentifier, cron_jobs::CronSpec> SerializedNamedCronSpec::try_into() && {
  cron_jobs::CronIdentifier id = cron_jobs::CronIdentifier::from_str(identifier);
  cron_jobs::CronSpec converted = cron_jobs::CronSpec::try_from(std::move(spec));
  return {std::move(id), std::move(converted)};
}

}  // namespace quorva::model::modules
