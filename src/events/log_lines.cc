#include "events/log_lines.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <utility>

#include "base/error/error.h"
#include "base/json/record.h"
#include "base/text/utf8.h"
#include "value/object_fields.h"

namespace quorva::events::log_lines {

namespace {

using common::components::CanonicalizedComponentFunctionPath;
using common::components::ComponentPath;
using value::FieldMap;
using value::FieldName;
using value::QuorvaValue;

constexpr std::array<std::string_view, 5> kLevelNames = {"DEBUG", "ERROR", "WARN", "INFO", "LOG"};
constexpr std::string_view kTruncatedSuffix = " (truncated due to length)";
constexpr std::string_view kIntegerConversion = "out of range integral type conversion attempted";

Messages make_messages(std::vector<std::string> messages) { return Messages(std::move(messages)); }

uint64_t ms_since_epoch(runtime::UnixTimestamp t) { return t.as_ms_since_epoch(); }

runtime::UnixTimestamp from_ms(uint64_t ms) {
  return runtime::UnixTimestamp::from_parts(ms / 1000, static_cast<uint32_t>(ms % 1000) * 1000000);
}

QuorvaValue string_array(const std::vector<std::string>& items) {
  std::vector<QuorvaValue> out;
  out.reserve(items.size());
  for (const auto& s : items) out.push_back(QuorvaValue::string(s));
  return QuorvaValue::array(std::move(out));
}

void put(FieldMap& fields, std::string_view name, QuorvaValue v) {
  fields.insert_or_assign(FieldName::from_str(name), std::move(v));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Levels

std::string_view to_string(LogLevel level) { return kLevelNames[static_cast<size_t>(level)]; }

LogLevel log_level_from_str(std::string_view text) {
  for (size_t i = 0; i < kLevelNames.size(); ++i) {
    if (kLevelNames[i] == text) return static_cast<LogLevel>(i);
  }
  throw errors::Error("Unknown log level");
}

QuorvaValue SystemLogMetadata::to_value() const {
  FieldMap fields;
  put(fields, "code", QuorvaValue::string(code));
  return QuorvaValue::object(std::move(fields));
}

// ---------------------------------------------------------------------------------------------
// Structured lines

LogLineStructured LogLineStructured::new_developer_log_line(LogLevel level,
                                                            std::vector<std::string> messages,
                                                            runtime::UnixTimestamp timestamp) {
  // The joined length is the sum of (length + 1) minus one separator.
  uint64_t total = 0;
  for (const auto& m : messages) total += m.size() + 1;
  bool truncated = false;
  if (total > kLogLineMaxBytes + 1) {
    truncated = true;
    size_t used = 0;
    size_t kept = 0;
    for (; kept < messages.size(); ++kept) {
      std::string& m = messages[kept];
      size_t remaining = used >= kLogLineMaxBytes ? 0 : kLogLineMaxBytes - used;
      if (m.size() <= remaining) {
        used += m.size() + 1;
        continue;
      }
      // The cut prefix (possibly empty) is the last message kept.
      m.resize(text::utf8_prefix(m, remaining).size());
      ++kept;
      break;
    }
    messages.resize(kept);
  }
  LogLineStructured line;
  line.messages = make_messages(std::move(messages));
  line.timestamp = timestamp;
  line.is_truncated = truncated;
  line.level = level;
  return line;
}

LogLineStructured LogLineStructured::new_system_log_line(LogLevel level,
                                                         std::vector<std::string> messages,
                                                         runtime::UnixTimestamp timestamp,
                                                         SystemLogMetadata metadata) {
  LogLineStructured line;
  line.messages = make_messages(std::move(messages));
  line.system_metadata = std::move(metadata);
  line.timestamp = timestamp;
  line.is_truncated = false;
  line.level = level;
  return line;
}

std::string LogLineStructured::joined_messages() const {
  std::string out;
  bool first = true;
  for (const auto& m : messages) {
    if (!first) out.push_back(' ');
    first = false;
    out += m;
  }
  return out;
}

std::string LogLineStructured::to_pretty_string() const {
  std::string out = fmt::format("[{}] {}", to_string(level), joined_messages());
  if (is_truncated) out += kTruncatedSuffix;
  return out;
}

json::Value LogLineStructured::to_json(const CanonicalizedComponentFunctionPath* path,
                                       bool structured, bool include_system_metadata) const {
  if (!structured) return json::Value(to_pretty_string());
  json::Object o;
  json::Array msgs;
  msgs.reserve(messages.size());
  for (const auto& m : messages) msgs.emplace_back(m);
  o.push_back("messages", std::move(msgs));
  o.push_back("isTruncated", is_truncated);
  o.push_back("timestamp", ms_since_epoch(timestamp));
  o.push_back("level", to_string(level));
  if (system_metadata && include_system_metadata) {
    o.push_back("systemMetadata", json::Object{{"code", system_metadata->code}});
  } else {
    o.push_back("systemMetadata", nullptr);
  }
  if (path != nullptr) {
    o.push_back("componentPath", path->component.to_string());
    o.push_back("udfPath", path->udf_path.to_string());
  }
  return json::Value(std::move(o));
}

LogLineStructured LogLineStructured::from_json(json::Value value) {
  LogLineJson j = LogLineJson::from_json(value);
  if (j.component_path || j.udf_path) throw errors::Error("SubFunction not supported");
  LogLineStructured line;
  line.messages = make_messages(std::move(j.messages));
  if (j.system_metadata)
    line.system_metadata = SystemLogMetadata{std::move(j.system_metadata->code)};
  line.timestamp = from_ms(j.timestamp);
  line.is_truncated = j.is_truncated;
  line.level = j.level;
  return line;
}

uint64_t LogLineStructured::heap_size() const {
  return value::heap_detail::add(messages.heap_size(), value::heap_size_of(system_metadata));
}

// ---------------------------------------------------------------------------------------------
// Lists

struct LogLines::Impl {
  value::WithHeapSize<std::vector<LogLine>> lines;
};

LogLines::LogLines() : impl_(std::make_unique<Impl>()) {}
LogLines::LogLines(std::vector<LogLine> lines)
    : impl_(std::make_unique<Impl>(
          Impl{value::WithHeapSize<std::vector<LogLine>>(std::move(lines))})) {}
// The copy recounts the heap size from the copied lines.
LogLines::LogLines(const LogLines& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
LogLines& LogLines::operator=(const LogLines& other) {
  if (this != &other) impl_ = std::make_unique<Impl>(*other.impl_);
  return *this;
}
// A moved-from list is left empty, never without its state.
LogLines::LogLines(LogLines&& other) noexcept
    : impl_(std::exchange(other.impl_, std::make_unique<Impl>())) {}
LogLines& LogLines::operator=(LogLines&& other) noexcept {
  if (this != &other) std::swap(impl_, other.impl_);
  return *this;
}
LogLines::~LogLines() = default;

void LogLines::push(LogLine line) { impl_->lines.push(std::move(line)); }
const std::vector<LogLine>& LogLines::lines() const { return impl_->lines.get(); }
bool LogLines::empty() const { return impl_->lines.empty(); }

size_t LogLines::len() const {
  size_t n = 0;
  for (const auto& line : lines()) {
    if (const auto* sub = line.sub_function()) {
      n += sub->log_lines.len();
    } else {
      ++n;
    }
  }
  return n;
}

LogLines LogLines::truncated(size_t n) && {
  LogLines out;
  size_t remaining = n;
  std::vector<LogLine> taken = std::move(impl_->lines).into_inner();
  impl_->lines = {};
  for (auto& line : taken) {
    if (remaining == 0) break;
    if (line.sub_function() != nullptr) {
      SubFunctionLogLines sub = std::get<SubFunctionLogLines>(std::move(line).into_variant());
      LogLines nested = std::move(sub.log_lines).truncated(remaining);
      remaining -= nested.len();
      out.push(SubFunctionLogLines{std::move(sub.path), std::move(nested)});
    } else {
      out.push(std::move(line));
      --remaining;
    }
  }
  return out;
}

std::vector<json::Value> LogLines::to_jsons(bool structured, bool include_system_metadata) const {
  std::vector<json::Value> out;
  for (const auto& line : lines()) {
    auto part = line.to_jsons(nullptr, structured, include_system_metadata);
    for (auto& v : part) out.push_back(std::move(v));
  }
  return out;
}

uint64_t LogLines::heap_size() const { return impl_->lines.heap_size(); }

bool operator==(const LogLines& a, const LogLines& b) { return a.lines() == b.lines(); }

// ---------------------------------------------------------------------------------------------
// Lines

std::vector<std::string> LogLine::to_pretty_strings() const {
  if (const auto* s = structured()) return {s->to_pretty_string()};
  std::vector<std::string> out;
  for (const auto& nested : sub_function()->log_lines.lines()) {
    for (auto& p : nested.to_pretty_strings()) out.push_back(std::move(p));
  }
  return out;
}

std::vector<json::Value> LogLine::to_jsons(const CanonicalizedComponentFunctionPath* path,
                                           bool structured_form,
                                           bool include_system_metadata) const {
  if (!structured_form) {
    std::vector<json::Value> out;
    for (auto& p : to_pretty_strings()) out.emplace_back(std::move(p));
    return out;
  }
  if (const auto* s = structured()) {
    std::vector<json::Value> out;
    out.push_back(s->to_json(path, true, include_system_metadata));
    return out;
  }
  const SubFunctionLogLines& sub = *sub_function();
  std::vector<json::Value> out;
  for (const auto& nested : sub.log_lines.lines()) {
    for (auto& v : nested.to_jsons(&sub.path, true, include_system_metadata)) {
      out.push_back(std::move(v));
    }
  }
  return out;
}

QuorvaValue LogLine::to_value() const {
  FieldMap fields;
  if (const auto* s = structured()) {
    uint64_t ms = ms_since_epoch(s->timestamp);
    if (ms > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      throw errors::Error(std::string(kIntegerConversion));
    }
    put(fields, "messages", string_array(s->messages.get()));
    put(fields, "level", QuorvaValue::string(to_string(s->level)));
    put(fields, "is_truncated", QuorvaValue::boolean(s->is_truncated));
    put(fields, "timestamp", QuorvaValue::int64(static_cast<int64_t>(ms)));
    put(fields, "system_metadata",
        s->system_metadata ? s->system_metadata->to_value() : QuorvaValue::null());
    return QuorvaValue::object(std::move(fields));
  }
  const SubFunctionLogLines& sub = *sub_function();
  std::vector<QuorvaValue> nested;
  nested.reserve(sub.log_lines.lines().size());
  for (const auto& line : sub.log_lines.lines()) nested.push_back(line.to_value());
  put(fields, "kind", QuorvaValue::string("SubFunction"));
  put(fields, "component", QuorvaValue::string(sub.path.component.to_string()));
  put(fields, "udf_path", QuorvaValue::string(sub.path.udf_path.to_string()));
  put(fields, "log_lines", QuorvaValue::array(std::move(nested)));
  return QuorvaValue::object(std::move(fields));
}

LogLine LogLine::from_value(const QuorvaValue& v) {
  const value::QuorvaObject* obj = v.as_object();
  if (obj == nullptr) throw errors::Error("Invalid value type for log line");
  FieldMap fields = value::QuorvaObject(*obj).into_map();
  std::optional<std::string> kind = value::remove_nullable_string(fields, "kind");
  if (kind) {
    if (*kind != "SubFunction") throw errors::Error("unrecognized kind of log line");
    std::string component = value::remove_string(fields, "component");
    std::string udf_path = value::remove_string(fields, "udf_path");
    std::vector<QuorvaValue> stored = value::remove_vec(fields, "log_lines");
    CanonicalizedComponentFunctionPath path{
        component.empty() ? ComponentPath::root() : ComponentPath::from_str(component),
        sync_types::CanonicalizedUdfPath::from_str(udf_path)};
    std::vector<LogLine> nested;
    nested.reserve(stored.size());
    for (const auto& s : stored) nested.push_back(from_value(s));
    return SubFunctionLogLines{std::move(path), LogLines(std::move(nested))};
  }
  std::vector<std::string> messages = value::remove_vec_of_strings(fields, "messages");
  bool is_truncated = value::remove_boolean(fields, "is_truncated");
  std::string level = value::remove_string(fields, "level");
  int64_t timestamp = value::remove_int64(fields, "timestamp");
  std::optional<SystemLogMetadata> metadata = remove_nullable_object(fields, "system_metadata");
  LogLevel parsed_level = log_level_from_str(level);
  if (timestamp < 0) throw errors::Error(std::string(kIntegerConversion));
  LogLineStructured line;
  line.messages = make_messages(std::move(messages));
  line.system_metadata = std::move(metadata);
  line.timestamp = from_ms(static_cast<uint64_t>(timestamp));
  line.is_truncated = is_truncated;
  line.level = parsed_level;
  return line;
}

uint64_t LogLine::heap_size() const {
  if (const auto* s = structured()) return s->heap_size();
  const SubFunctionLogLines& sub = *sub_function();
  return value::heap_detail::add(sub.path.heap_size(), sub.log_lines.heap_size());
}

std::optional<SystemLogMetadata> remove_nullable_object(FieldMap& fields, std::string_view key) {
  auto it = fields.find(key);
  if (it == fields.end()) return std::nullopt;
  QuorvaValue v = std::move(it->second);
  fields.erase(it);
  if (v.is_null()) return std::nullopt;
  if (const value::QuorvaObject* o = v.as_object()) {
    FieldMap inner = value::QuorvaObject(*o).into_map();
    return SystemLogMetadata{value::remove_string(inner, "code")};
  }
  throw errors::Error(
      fmt::format("expected object or null for {}, got Some({})", key, v.debug_string()));
}

// ---------------------------------------------------------------------------------------------
// The JSON record

namespace {

constexpr std::array<std::string_view, 7> kLineFields = {
    "messages", "isTruncated", "timestamp", "level", "systemMetadata", "componentPath", "udfPath"};

[[noreturn]] void wrong_type(const json::Value& v, std::string_view expected) {
  json::fail_data(json::invalid_type(json::describe(v), expected));
}

std::string read_string(const json::Value& v) {
  if (!v.is_string()) wrong_type(v, "a string");
  return v.as_string();
}

std::optional<std::string> read_optional_string(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  return read_string(v);
}

uint64_t read_u64(const json::Value& v) {
  if (!v.is_number()) wrong_type(v, "u64");
  const json::Number& n = v.as_number();
  if (n.kind() == json::NumberKind::kFloat) wrong_type(v, "u64");
  if (n.kind() == json::NumberKind::kSigned) {
    json::fail_data(json::invalid_value(json::describe(v), "u64"));
  }
  return *n.as_u64();
}

LogLevel read_level(const json::Value& v) {
  std::string s = read_string(v);
  for (size_t i = 0; i < kLevelNames.size(); ++i) {
    if (kLevelNames[i] == s) return static_cast<LogLevel>(i);
  }
  json::fail_data(json::unknown_variant(s, json::expected_names(std::span<const std::string_view>(
                                               kLevelNames.data(), kLevelNames.size()))));
}

// The index of `key` among `fields`, or none for an undeclared member.
template <size_t N>
std::optional<size_t> field_index(const std::array<std::string_view, N>& fields,
                                  std::string_view key) {
  for (size_t i = 0; i < N; ++i) {
    if (fields[i] == key) return i;
  }
  return std::nullopt;
}

}  // namespace

SystemLogMetadataJson SystemLogMetadataJson::from_json(const json::Value& value) {
  if (!value.is_object()) wrong_type(value, "struct SystemLogMetadataJson");
  std::optional<std::string> code;
  for (const auto& m : value.as_object()) {
    if (m.key != "code") continue;
    if (code) json::fail_data(json::duplicate_field("code"));
    code = read_string(m.value);
  }
  if (!code) json::fail_data(json::missing_field("code"));
  return SystemLogMetadataJson{std::move(*code)};
}

LogLineJson LogLineJson::from_json(const json::Value& value) {
  if (!value.is_object()) wrong_type(value, "struct LogLineJson");
  LogLineJson out;
  std::array<bool, kLineFields.size()> seen{};
  for (const auto& m : value.as_object()) {
    auto f = field_index(kLineFields, m.key);
    if (!f) continue;
    if (seen[*f]) json::fail_data(json::duplicate_field(m.key));
    seen[*f] = true;
    const json::Value& v = m.value;
    switch (*f) {
      case 0: {
        if (!v.is_array()) wrong_type(v, "a sequence");
        out.messages.clear();
        out.messages.reserve(v.as_array().size());
        for (const auto& e : v.as_array()) out.messages.push_back(read_string(e));
        break;
      }
      case 1:
        if (!v.is_bool()) wrong_type(v, "a boolean");
        out.is_truncated = v.as_bool();
        break;
      case 2:
        out.timestamp = read_u64(v);
        break;
      case 3:
        out.level = read_level(v);
        break;
      case 4:
        if (v.is_null()) {
          out.system_metadata.reset();
        } else {
          out.system_metadata = SystemLogMetadataJson::from_json(v);
        }
        break;
      case 5:
        out.component_path = read_optional_string(v);
        break;
      case 6:
        out.udf_path = read_optional_string(v);
        break;
    }
  }
  for (size_t i = 0; i < 4; ++i) {
    if (!seen[i]) json::fail_data(json::missing_field(kLineFields[i]));
  }
  return out;
}

}  // namespace quorva::events::log_lines
