#include "model/log_sinks/types/axiom.h"

#include <fmt/format.h>

#include "base/error/error.h"
#include "base/log/log.h"
#include "model/log_sinks/types/stored_text.h"
#include "value/serde.h"

namespace quorva::model::log_sinks {

using events::log_streaming::LogEventFormatVersion;

AxiomConfig AxiomConfig::from_stored(const AxiomSinkConfig& stored) {
  AxiomConfig out;
  out.api_key = required_text(stored.api_key, "apiKey");
  out.dataset_name = required_text(stored.dataset_name, "datasetName");
  if (!stored.attributes || stored.attributes->is_null()) {
    throw errors::Error("missing field `attributes`");
  }
  const value::QuorvaArray* list = stored.attributes->as_array();
  if (list == nullptr) value::serde::invalid_type("map", "a sequence");
  for (const value::QuorvaValue& item : *list) {
    const value::QuorvaObject* o = item.as_object();
    if (o == nullptr) value::serde::invalid_type("a value", "struct SerializedAxiomAttribute");
    out.attributes.push_back(
        AxiomAttribute{required_text(o->get("key"), "key"), required_text(o->get("value"), "value")});
  }
  if (std::optional<std::string> v = optional_text(stored.version, "version")) {
    out.version = events::log_streaming::log_event_format_version_from_str(*v);
  } else {
    out.version = LogEventFormatVersion::V1;
  }
  if (out.version == LogEventFormatVersion::V1) {
    log::info("model::log_sinks", "Instance is on log event format version 1 (axiom)");
  }
  out.ingest_url = optional_text(stored.ingest_url, "ingestUrl");
  out.topics = stored.topics;
  return out;
}

AxiomSinkConfig AxiomConfig::to_stored() const {
  AxiomSinkConfig out;
  out.api_key = value::QuorvaValue::string(api_key);
  out.dataset_name = value::QuorvaValue::string(dataset_name);
  std::vector<value::QuorvaValue> items;
  for (const AxiomAttribute& a : attributes) {
    value::FieldMap m;
    m.insert_or_assign(value::FieldName::from_str("key"), value::QuorvaValue::string(a.key));
    m.insert_or_assign(value::FieldName::from_str("value"), value::QuorvaValue::string(a.value));
    items.emplace_back(value::QuorvaObject::try_from(std::move(m)));
  }
  out.attributes = value::QuorvaValue(value::QuorvaArray::try_from(std::move(items)));
  out.version =
      value::QuorvaValue::string(std::string(events::log_streaming::to_string(version)));
  out.ingest_url = ingest_url ? value::QuorvaValue::string(*ingest_url) : value::QuorvaValue();
  out.topics = topics;
  return out;
}

std::string AxiomConfig::display() const {
  return fmt::format("AxiomConfig {{ version:{} ... }}",
                     events::log_streaming::debug_name(version));
}

}  // namespace quorva::model::log_sinks
