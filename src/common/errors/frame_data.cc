#include "common/errors/frame_data.h"

#include <fmt/format.h>

#include <limits>

#include "base/json/record.h"

namespace quorva::errors {

namespace {

// The keys of the input forms, in declared order (also the order of the array form).
constexpr std::string_view kKeys[] = {
    "typeName",   "functionName", "methodName", "fileName",      "lineNumber",
    "columnNumber", "evalOrigin", "isToplevel", "isEval",        "isNative",
    "isConstructor", "isAsync",   "isPromiseAll", "promiseIndex",
};
constexpr size_t kFieldCount = std::size(kKeys);
// The plain flags, in the order in which a missing one is reported.
constexpr size_t kFlagFields[] = {8, 9, 10, 11, 12};
constexpr std::string_view kStructName = "struct FrameData";
constexpr std::string_view kArrayExpected = "struct FrameData with 14 elements";

enum class FieldType { text, number, optional_flag, flag };

FieldType field_type(size_t field) {
  switch (field) {
    case 4: case 5: case 13: return FieldType::number;
    case 7: return FieldType::optional_flag;
    case 8: case 9: case 10: case 11: case 12: return FieldType::flag;
    default: return FieldType::text;
  }
}

std::optional<std::string>& text_field(FrameData& f, size_t field) {
  switch (field) {
    case 0: return f.type_name;
    case 1: return f.function_name;
    case 2: return f.method_name;
    case 3: return f.file_name;
    default: return f.eval_origin;
  }
}

std::optional<uint32_t>& number_field(FrameData& f, size_t field) {
  switch (field) {
    case 4: return f.line_number;
    case 5: return f.column_number;
    default: return f.promise_index;
  }
}

bool& flag_field(FrameData& f, size_t field) {
  switch (field) {
    case 8: return f.is_eval;
    case 9: return f.is_native;
    case 10: return f.is_constructor;
    case 11: return f.is_async;
    default: return f.is_promise_all;
  }
}

// ---- From JSON text, through the pull reader.

void read_field(json::Reader& r, FrameData& f, size_t field) {
  switch (field_type(field)) {
    case FieldType::text:
      if (json::read_null_if_present(r)) {
        text_field(f, field).reset();
      } else {
        text_field(f, field) = json::read_string(r);
      }
      break;
    case FieldType::number:
      if (json::read_null_if_present(r)) {
        number_field(f, field).reset();
      } else {
        number_field(f, field) = json::read_int<uint32_t>(r, "u32");
      }
      break;
    case FieldType::optional_flag:
      if (json::read_null_if_present(r)) {
        f.is_top_level.reset();
      } else {
        f.is_top_level = json::read_bool(r);
      }
      break;
    case FieldType::flag:
      flag_field(f, field) = json::read_bool(r);
      break;
  }
}

FrameData read_frame(json::Reader& r) {
  FrameData frame;
  if (r.peek() == json::Kind::kArray) {
    // The positional form: the fourteen fields in declared order.
    r.begin_array();
    for (size_t i = 0; i < kFieldCount; ++i) {
      if (!r.next_element()) r.fail_data(json::invalid_length(i, kArrayExpected));
      read_field(r, frame, i);
    }
    if (r.next_element()) r.fail_syntax("trailing characters");
    return frame;
  }
  json::expect_object(r, kStructName);
  json::StructReader s(r, kKeys);
  while (auto field = s.next()) read_field(r, frame, *field);
  for (size_t flag : kFlagFields) s.require(flag);
  return frame;
}

// ---- From an already parsed document.

void value_field(const json::Value& v, FrameData& f, size_t field) {
  switch (field_type(field)) {
    case FieldType::text:
      if (v.is_null()) {
        text_field(f, field).reset();
      } else if (v.is_string()) {
        text_field(f, field) = v.as_string();
      } else {
        json::fail_data(json::invalid_type(json::describe(v), "a string"));
      }
      break;
    case FieldType::number: {
      if (v.is_null()) {
        number_field(f, field).reset();
        break;
      }
      if (!v.is_number() || !v.as_number().is_integer()) {
        json::fail_data(json::invalid_type(json::describe(v), "u32"));
      }
      auto n = v.as_number().as_u64();
      if (!n || *n > std::numeric_limits<uint32_t>::max()) {
        json::fail_data(json::invalid_value(json::describe(v), "u32"));
      }
      number_field(f, field) = static_cast<uint32_t>(*n);
      break;
    }
    case FieldType::optional_flag:
      if (v.is_null()) {
        f.is_top_level.reset();
      } else if (v.is_bool()) {
        f.is_top_level = v.as_bool();
      } else {
        json::fail_data(json::invalid_type(json::describe(v), "a boolean"));
      }
      break;
    case FieldType::flag:
      if (!v.is_bool()) json::fail_data(json::invalid_type(json::describe(v), "a boolean"));
      flag_field(f, field) = v.as_bool();
      break;
  }
}

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    out += "Some(";
    json::write_string(out, *text);
    out += ")";
  } else {
    out += "None";
  }
}

template <typename T>
void append_optional(std::string& out, const std::optional<T>& v) {
  if (v) {
    out += fmt::format("Some({})", *v);
  } else {
    out += "None";
  }
}

size_t text_heap(const std::optional<std::string>& s) {
  // Short texts live inside the string object itself and hold no heap memory.
  static const size_t kInline = std::string().capacity();
  return s && s->capacity() > kInline ? s->capacity() : 0;
}

}  // namespace

void format_location(const FrameData& f, std::string& out) {
  if (f.is_native) {
    out += "native";
    return;
  }
  if (f.file_name) {
    out += *f.file_name;
  } else {
    if (f.is_eval && f.eval_origin) {
      out += *f.eval_origin;
      out += ", ";
    }
    out += "<anonymous>";
  }
  if (f.line_number) {
    out += fmt::format(":{}", *f.line_number);
    if (f.column_number) out += fmt::format(":{}", *f.column_number);
  }
}

void FrameData::format(std::string& out) const {
  out += "    at ";
  if (is_async) out += "async ";
  if (is_promise_all && promise_index) out += fmt::format("Promise.all (index {})", *promise_index);
  auto located = [&] {
    out += " (";
    format_location(*this, out);
    out += ")";
  };
  if (is_constructor) {
    out += "new ";
    out += function_name ? *function_name : "<anonymous>";
    located();
  } else if (is_top_level == true) {
    if (function_name) {
      out += *function_name;
      located();
    } else {
      format_location(*this, out);
    }
  } else {
    if (function_name) {
      if (type_name && function_name->starts_with(*type_name)) {
        out += *type_name;
        out += ".";
      }
      out += *function_name;
      if (method_name && function_name->ends_with(*method_name)) {
        out += fmt::format(" [as {}]", *method_name);
      }
    } else {
      if (type_name) {
        out += *type_name;
        out += ".";
      }
      out += method_name ? *method_name : "<anonymous>";
    }
    located();
  }
}

std::string FrameData::to_string() const {
  std::string out;
  format(out);
  return out;
}

std::string FrameData::debug_string() const {
  std::string out = "FrameData { typeName: ";
  append_optional_text(out, type_name);
  out += ", functionName: ";
  append_optional_text(out, function_name);
  out += ", methodName: ";
  append_optional_text(out, method_name);
  out += ", fileName: ";
  append_optional_text(out, file_name);
  out += ", lineNumber: ";
  append_optional(out, line_number);
  out += ", columnNumber: ";
  append_optional(out, column_number);
  out += ", evalOrigin: ";
  append_optional_text(out, eval_origin);
  out += ", isTopLevel: ";
  append_optional(out, is_top_level);
  out += fmt::format(
      ", isEval: {}, isNative: {}, isConstructor: {}, isAsync: {}, isPromiseAll: {}, "
      "promiseIndex: ",
      is_eval, is_native, is_constructor, is_async, is_promise_all);
  append_optional(out, promise_index);
  out += " }";
  return out;
}

bool FrameData::is_omittable_internal_frame() const {
  if (!file_name) return false;
  return file_name->find("udf-runtime/src") != std::string::npos ||
         file_name->find("quorva/src/server/impl") != std::string::npos;
}

size_t FrameData::heap_size() const {
  return text_heap(type_name) + text_heap(function_name) + text_heap(method_name) +
         text_heap(file_name) + text_heap(eval_origin);
}

std::vector<FrameData> frames_from_json(std::string_view text) {
  json::Reader r(text);
  json::expect_array(r, "a sequence");
  std::vector<FrameData> frames;
  while (r.next_element()) frames.push_back(read_frame(r));
  r.finish();
  return frames;
}

FrameData frame_from_json_value(const json::Value& v) {
  FrameData frame;
  if (v.is_array()) {
    const auto& elements = v.as_array();
    if (elements.size() < kFieldCount) {
      json::fail_data(json::invalid_length(elements.size(), kArrayExpected));
    }
    if (elements.size() > kFieldCount) {
      json::fail_data(json::invalid_length(elements.size(), "fewer elements in array"));
    }
    for (size_t i = 0; i < kFieldCount; ++i) value_field(elements[i], frame, i);
    return frame;
  }
  if (!v.is_object()) json::fail_data(json::invalid_type(json::describe(v), kStructName));
  bool seen[kFieldCount] = {};
  for (const auto& member : v.as_object()) {
    size_t field = 0;
    while (field < kFieldCount && kKeys[field] != member.key) ++field;
    if (field == kFieldCount) continue;
    if (seen[field]) json::fail_data(json::duplicate_field(member.key));
    seen[field] = true;
    value_field(member.value, frame, field);
  }
  for (size_t flag : kFlagFields) {
    if (!seen[flag]) json::fail_data(json::missing_field(kKeys[flag]));
  }
  return frame;
}

std::vector<FrameData> frames_from_json_value(const json::Value& list) {
  if (!list.is_array()) json::fail_data(json::invalid_type(json::describe(list), "a sequence"));
  std::vector<FrameData> frames;
  frames.reserve(list.as_array().size());
  for (const auto& v : list.as_array()) frames.push_back(frame_from_json_value(v));
  return frames;
}

sentry::Frame to_sentry_frame(FrameData frame) {
  sentry::Frame out;
  if (frame.function_name) {
    out.function = std::move(frame.function_name);
  } else if (frame.method_name) {
    out.function = std::move(frame.method_name);
  } else {
    out.function = "<anonymous>";
  }
  out.in_app = frame.file_name && frame.file_name->find("node_modules") == std::string::npos;
  out.filename = std::move(frame.file_name);
  if (frame.line_number) out.lineno = *frame.line_number;
  if (frame.column_number) out.colno = *frame.column_number;
  return out;
}

}  // namespace quorva::errors
