#include "local_backend/deploy_config2/report.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <utility>

#include "base/error/error.h"
#include "value/base64.h"

namespace quorva::local_backend::deploy_config2 {

namespace {

// The bytes of `text`, which must be exactly `n` of them.
std::vector<uint8_t> decode_bytes(std::string_view field, std::string_view text, size_t n) {
  std::vector<uint8_t> bytes;
  try {
    bytes = value::base64::decode_urlsafe(text);
  } catch (errors::Error& e) {
    e.context(fmt::format("Invalid base64 in `{}`", field));
    throw;
  }
  if (bytes.size() != n) {
    throw errors::Error(
        fmt::format("`{}` must decode to {} bytes, found {}", field, n, bytes.size()));
  }
  return bytes;
}

uint64_t little_endian(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint64_t decode_u64(std::string_view field, std::string_view text) {
  return little_endian(decode_bytes(field, text, 8).data());
}

std::vector<std::pair<std::string, std::string>> pairs(
    const std::map<std::string, std::string>& properties) {
  return {properties.begin(), properties.end()};
}

}  // namespace

common::tracing::SpanRecord SerializedCompletedSpan::to_span_record() const {
  common::tracing::SpanRecord out;
  const std::vector<uint8_t> trace = decode_bytes("traceId", trace_id, 16);
  out.trace_id.low = little_endian(trace.data());
  out.trace_id.high = little_endian(trace.data() + 8);
  out.parent_span_id = decode_u64("parentId", parent_id);
  out.span_id = decode_u64("spanId", span_id);
  out.begin_unix = std::chrono::nanoseconds(decode_u64("beginTimeUnixNs", begin_time_unix_ns));
  out.duration = std::chrono::nanoseconds(decode_u64("durationNs", duration_ns));
  out.properties = pairs(properties);
  out.events.reserve(events.size());
  for (const SerializedEventRecord& e : events) {
    common::tracing::SpanEvent event;
    event.at_unix = std::chrono::nanoseconds(decode_u64("timestampUnixNs", e.timestamp_unix_ns));
    event.properties = pairs(e.properties);
    event.name = e.name;
    out.events.push_back(std::move(event));
  }
  out.name = name;
  return out;
}

std::vector<common::tracing::SpanRecord> convert_spans(
    const std::vector<SerializedCompletedSpan>& spans) {
  std::vector<common::tracing::SpanRecord> out;
  out.reserve(spans.size());
  for (const SerializedCompletedSpan& span : spans) out.push_back(span.to_span_record());
  return out;
}

std::string describe_spans(const std::vector<common::tracing::SpanRecord>& spans) {
  std::string out = "[";
  for (size_t i = 0; i < spans.size(); ++i) {
    const common::tracing::SpanRecord& s = spans[i];
    if (i > 0) out += ", ";
    out += fmt::format("{{name: {:?}, trace_id: {:016x}{:016x}, span_id: {:016x}, parent_id: {:016x}, "
                       "begin_unix_ns: {}, duration_ns: {}, properties: [",
                       s.name, s.trace_id.high, s.trace_id.low, s.span_id, s.parent_span_id,
                       s.begin_unix.count(), s.duration.count());
    for (size_t j = 0; j < s.properties.size(); ++j) {
      if (j > 0) out += ", ";
      out += fmt::format("({:?}, {:?})", s.properties[j].first, s.properties[j].second);
    }
    out += "], events: [";
    for (size_t j = 0; j < s.events.size(); ++j) {
      if (j > 0) out += ", ";
      out += fmt::format("{{name: {:?}, at_unix_ns: {}, properties: {}}}", s.events[j].name,
                         s.events[j].at_unix.count(), s.events[j].properties.size());
    }
    out += "]}";
  }
  out += "]";
  return out;
}

}  // namespace quorva::local_backend::deploy_config2
