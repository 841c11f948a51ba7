#include "model/cron_jobs/job_logs.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <utility>

#include "base/text/quote.h"
#include "value/value_json.h"

namespace quorva::model::cron_jobs {

namespace {

using value::FieldName;
using value::PendingFieldMap;
using value::PendingValue;
using value::QuorvaObject;
using value::QuorvaValue;

// The fields of an object, taken out one at a time; a message lists those still left.
class FieldTaker {
 public:
  explicit FieldTaker(const QuorvaObject& object) {
    for (const auto& [name, v] : object) fields_.emplace(std::string(name.as_str()), v);
  }
  std::optional<QuorvaValue> take(const std::string& name) {
    auto it = fields_.find(name);
    if (it == fields_.end()) return std::nullopt;
    QuorvaValue v = std::move(it->second);
    fields_.erase(it);
    return v;
  }
  // The debug form of the fields not yet taken out: {"name": Value, ...}.
  std::string remaining() const {
    std::string out = "{";
    bool first = true;
    for (const auto& [name, v] : fields_) {
      if (!first) out += ", ";
      first = false;
      out += text::debug_quote(name);
      out += ": ";
      v.append_debug(out);
    }
    return out + "}";
  }
  [[noreturn]] void fail(std::string_view field, std::string_view record) const {
    throw errors::Error(
        fmt::format("Missing or invalid `{}` field for {}: {}", field, record, remaining()));
  }
  // The field as a String, else the missing-or-invalid failure.
  std::string string(const std::string& name, std::string_view record) {
    std::optional<QuorvaValue> v = take(name);
    if (!v || v->as_string() == nullptr) fail(name, record);
    return std::string(v->as_string()->as_str());
  }
  QuorvaObject object(const std::string& name, std::string_view record) {
    std::optional<QuorvaValue> v = take(name);
    if (!v || v->as_object() == nullptr) fail(name, record);
    return *v->as_object();
  }

 private:
  std::map<std::string, QuorvaValue> fields_;
};

PendingFieldMap::value_type entry(std::string_view name, PendingValue v) {
  return {FieldName::from_str(name), std::move(v)};
}

}  // namespace

// ---- Writers -------------------------------------------------------------------------------

PendingValue CronJobResult::to_pending() const {
  if (const auto* t = std::get_if<CronResultTruncated>(this)) {
    PendingFieldMap fields{entry("type", PendingValue::string("truncated")),
                           entry("truncated_log", PendingValue::string(t->truncated_log))};
    return PendingValue::object(std::move(fields));
  }
  const PendingValue& v = std::get<CronResultDefault>(*this).value;
  PendingFieldMap fields{entry("type", PendingValue::string("default"))};
  if (const QuorvaValue* resolved = v.as_resolved()) {
    fields.insert(entry("value", PendingValue::string(value::json_serialize(*resolved))));
  } else {
    fields.insert(entry("value", v));
  }
  return PendingValue::object(std::move(fields));
}

PendingValue CronJobStatus::to_pending() const {
  PendingFieldMap fields;
  if (const auto* s = std::get_if<CronStatusSuccess>(this)) {
    fields.insert(entry("type", PendingValue::string("success")));
    fields.insert(entry("result", s->result.to_pending()));
  } else if (const auto* e = std::get_if<CronStatusErr>(this)) {
    fields.insert(entry("type", PendingValue::string("err")));
    fields.insert(entry("error", PendingValue::string(e->error)));
  } else {
    fields.insert(entry("type", PendingValue::string("canceled")));
    fields.insert(entry("num_canceled", QuorvaValue::int64(std::get<CronStatusCanceled>(*this).num_canceled)));
  }
  return PendingValue::object(std::move(fields));
}

QuorvaObject CronJobLogLines::to_object() const {
  std::vector<QuorvaValue> lines;
  lines.reserve(log_lines.size());
  for (const std::string& line : log_lines) lines.push_back(QuorvaValue::string(line));
  value::FieldMap fields;
  fields.emplace(FieldName::from_str("logLines"), QuorvaValue::array(std::move(lines)));
  fields.emplace(FieldName::from_str("isTruncated"), QuorvaValue::boolean(is_truncated));
  return QuorvaObject::try_from(std::move(fields));
}

PendingValue CronJobLog::to_pending() const {
  std::vector<uint8_t> args(udf_args.get().begin(), udf_args.get().end());
  PendingFieldMap fields{
      entry("name", PendingValue::string(name.as_str())),
      entry("ts", QuorvaValue::int64(static_cast<int64_t>(ts.nanos()))),
      entry("udfPath", PendingValue::string(udf_path.to_string())),
      entry("udfArgs", PendingValue::bytes(std::move(args))),
      entry("status", status.to_pending()),
      entry("logLines", QuorvaValue(log_lines.to_object())),
      entry("executionTime", QuorvaValue::float64(execution_time)),
  };
  return PendingValue::object(std::move(fields));
}

// ---- Readers -------------------------------------------------------------------------------

CronJobResult CronJobResult::from_object(const QuorvaObject& object) {
  constexpr std::string_view kRecord = "CronJobResult";
  FieldTaker f(object);
  const std::string type = f.string("type", kRecord);
  if (type == "default") {
    std::optional<QuorvaValue> v = f.take("value");
    if (!v) {
      throw errors::Error(fmt::format("Missing `value` field for CronJobResult: {}", f.remaining()));
    }
    if (const value::QuorvaString* text = v->as_string()) {
      return CronResultDefault{PendingValue(value::json_deserialize(text->as_str()))};
    }
    return CronResultDefault{PendingValue(std::move(*v))};
  }
  if (type == "truncated") return CronResultTruncated{f.string("truncated_log", kRecord)};
  throw errors::Error(fmt::format("Invalid CronJobResult `type`: {}", type));
}

CronJobStatus CronJobStatus::from_object(const QuorvaObject& object) {
  constexpr std::string_view kRecord = "CronJobStatus";
  FieldTaker f(object);
  const std::string type = f.string("type", kRecord);
  if (type == "success") {
    std::optional<QuorvaValue> result = f.take("result");
    if (!result || result->as_object() == nullptr) {
      throw errors::Error(fmt::format(
          "Missing or invalid `result` field for CronJobStatus: {}", f.remaining()));
    }
    return CronStatusSuccess{CronJobResult::from_object(*result->as_object())};
  }
  if (type == "err") return CronStatusErr{f.string("error", kRecord)};
  if (type == "canceled") {
    std::optional<QuorvaValue> n = f.take("num_canceled");
    if (!n || !n->as_int64()) f.fail("num_canceled", kRecord);
    return CronStatusCanceled{*n->as_int64()};
  }
  throw errors::Error(fmt::format("Invalid CronJobStatus `type`: {}", type));
}

CronJobLogLines CronJobLogLines::from_object(const QuorvaObject& object) {
  constexpr std::string_view kRecord = "CronJobLogLines";
  FieldTaker f(object);
  std::optional<QuorvaValue> lines = f.take("logLines");
  if (!lines || lines->as_array() == nullptr) f.fail("logLines", kRecord);
  CronJobLogLines out;
  for (const QuorvaValue& line : lines->as_array()->elements()) out.log_lines.push_back(line.into_string());
  std::optional<QuorvaValue> truncated = f.take("isTruncated");
  if (!truncated || !truncated->as_boolean()) f.fail("isTruncated", kRecord);
  out.is_truncated = *truncated->as_boolean();
  return out;
}

CronJobLog CronJobLog::from_object(QuorvaObject object) {
  constexpr std::string_view kRecord = "CronJobLog";
  FieldTaker f(object);
  std::optional<QuorvaValue> name = f.take("name");
  if (!name || name->as_string() == nullptr) f.fail("name", kRecord);
  CronIdentifier id = CronIdentifier::from_str(name->as_string()->as_str());

  std::optional<QuorvaValue> ts = f.take("ts");
  if (!ts || !ts->as_int64() || *ts->as_int64() < 0) f.fail("ts", kRecord);
  const sync_types::Timestamp at = sync_types::Timestamp::from_i64(*ts->as_int64());

  std::optional<QuorvaValue> path = f.take("udfPath");
  if (!path || path->as_string() == nullptr) f.fail("udfPath", kRecord);
  const std::string path_text(path->as_string()->as_str());
  std::optional<sync_types::CanonicalizedUdfPath> udf_path;
  try {
    udf_path.emplace(sync_types::CanonicalizedUdfPath::from_str(path_text));
  } catch (errors::Error& e) {
    throw std::move(e).context(fmt::format("Failed to deserialize udf_path {}", path_text));
  }

  std::optional<QuorvaValue> args = f.take("udfArgs");
  if (!args || args->as_bytes() == nullptr) f.fail("udfArgs", kRecord);
  std::span<const uint8_t> arg_bytes = args->as_bytes()->as_span();
  sync_types::SerializedArgs udf_args = sync_types::SerializedArgs::from_slice(
      std::string_view(reinterpret_cast<const char*>(arg_bytes.data()), arg_bytes.size()));

  std::optional<QuorvaValue> status = f.take("status");
  if (!status || status->as_object() == nullptr) f.fail("status", kRecord);
  CronJobStatus read_status = CronJobStatus::from_object(*status->as_object());

  std::optional<QuorvaValue> lines = f.take("logLines");
  if (!lines || lines->as_object() == nullptr) f.fail("logLines", kRecord);
  CronJobLogLines read_lines = CronJobLogLines::from_object(*lines->as_object());

  std::optional<QuorvaValue> time = f.take("executionTime");
  if (!time || !time->as_float64()) f.fail("executionTime", kRecord);

  return CronJobLog{std::move(id),          at,
                    std::move(*udf_path),   std::move(udf_args),
                    std::move(read_status), std::move(read_lines),
                    *time->as_float64()};
}

}  // namespace quorva::model::cron_jobs
