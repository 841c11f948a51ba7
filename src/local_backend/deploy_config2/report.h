#pragma once
// The trace spans that the push tool recorded during a push, as it reports them when the push is
// over, and their conversion into the server's finished-span records.
//
// Ids and times travel as URL-safe base64 of the number's bytes, least significant byte first:
// the trace id 16 bytes, every other number 8. Properties are objects of texts, turned into
// pairs in ascending key order (a key given twice keeps its last value). Reading follows the
// push records' rules: unknown keys skipped, a key given twice or a missing one refused.
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <map>

#include "base/json/json.h"
#include "base/json/record.h"
#include "common/tracing/span.h"
#include "value/json_text_serde.h"
#include "value/record.h"

namespace quorva::local_backend::deploy_config2 {

struct SerializedEventRecord {
  std::string name;
  std::string timestamp_unix_ns;
  std::map<std::string, std::string> properties;

  static constexpr std::string_view kRecordName = "SerializedEventRecord";
  static constexpr auto record_fields() {
    using S = SerializedEventRecord;
    return std::tuple(value::field("name", &S::name),
                      value::field("timestampUnixNs", &S::timestamp_unix_ns),
                      value::field("properties", &S::properties));
  }
};

struct SerializedCompletedSpan {
  std::string trace_id;
  std::string parent_id;
  std::string span_id;
  std::string begin_time_unix_ns;
  std::string duration_ns;
  std::string name;
  std::map<std::string, std::string> properties;
  std::vector<SerializedEventRecord> events;

  static constexpr std::string_view kRecordName = "SerializedCompletedSpan";
  static constexpr auto record_fields() {
    using S = SerializedCompletedSpan;
    return std::tuple(value::field("traceId", &S::trace_id),
                      value::field("parentId", &S::parent_id), value::field("spanId", &S::span_id),
                      value::field("beginTimeUnixNs", &S::begin_time_unix_ns),
                      value::field("durationNs", &S::duration_ns), value::field("name", &S::name),
                      value::field("properties", &S::properties),
                      value::field("events", &S::events));
  }

  // Decodes the trace id, then parent id, span id, begin time and duration, then the properties
  // and each event in order; the first undecodable field fails with an error that has no code
  // (the caller answers it as an internal error).
  common::tracing::SpanRecord to_span_record() const;
};

struct ReportPushCompletedRequest {
  std::string admin_key;
  std::vector<SerializedCompletedSpan> spans;

  static constexpr std::string_view kRecordName = "ReportPushCompletedRequest";
  static constexpr auto record_fields() {
    using S = ReportPushCompletedRequest;
    return std::tuple(value::field("adminKey", &S::admin_key), value::field("spans", &S::spans));
  }
  static ReportPushCompletedRequest read(json::Reader& r, const json::PathStep& step) {
    return value::read_json<ReportPushCompletedRequest>(r, step);
  }
};

// Every span converted in order; the first failure fails the whole list.
std::vector<common::tracing::SpanRecord> convert_spans(
    const std::vector<SerializedCompletedSpan>& spans);

// The log text of converted spans: one entry per span with its ids in hexadecimal, name,
// begin, duration, properties and events.
std::string describe_spans(const std::vector<common::tracing::SpanRecord>& spans);

}  // namespace quorva::local_backend::deploy_config2
