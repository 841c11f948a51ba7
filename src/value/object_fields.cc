#include "value/object_fields.h"

#include <fmt/format.h>

#include "base/error/error.h"

namespace quorva::value {

std::optional<QuorvaValue> remove_field(FieldMap& fields, std::string_view name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  QuorvaValue v = std::move(it->second);
  fields.erase(it);
  return v;
}

namespace {

std::optional<QuorvaValue> take(FieldMap& fields, std::string_view name) {
  return remove_field(fields, name);
}

[[noreturn]] void wrong(std::string_view expected, std::string_view name,
                        const std::optional<QuorvaValue>& got) {
  std::string got_text = got ? "Some(" + got->debug_string() + ")" : "None";
  throw errors::Error(fmt::format("expected {} for {}, got {}", expected, name, got_text));
}

}  // namespace

std::vector<QuorvaValue> remove_vec(FieldMap& fields, std::string_view name) {
  auto v = take(fields, name);
  if (v) {
    if (const QuorvaArray* a = v->as_array()) return QuorvaArray(*a).into_vec();
  }
  wrong("array", name, v);
}

int64_t remove_int64(FieldMap& fields, std::string_view name) {
  auto v = take(fields, name);
  if (v) {
    if (auto i = v->as_int64()) return *i;
  }
  wrong("int", name, v);
}

std::string remove_string(FieldMap& fields, std::string_view name) {
  auto v = take(fields, name);
  if (v) {
    if (const QuorvaString* s = v->as_string()) return s->to_string();
  }
  wrong("string", name, v);
}

bool remove_boolean(FieldMap& fields, std::string_view name) {
  auto v = take(fields, name);
  if (v) {
    if (auto b = v->as_boolean()) return *b;
  }
  wrong("boolean", name, v);
}

std::vector<std::string> remove_vec_of_strings(FieldMap& fields, std::string_view name) {
  std::vector<QuorvaValue> elements = remove_vec(fields, name);
  std::vector<std::string> out;
  out.reserve(elements.size());
  for (const auto& e : elements) {
    const QuorvaString* s = e.as_string();
    if (s == nullptr) {
      throw errors::Error(
          fmt::format("expected string in array at {}, got {}", name, e.debug_string()));
    }
    out.push_back(s->to_string());
  }
  return out;
}

std::optional<std::string> remove_nullable_string(FieldMap& fields, std::string_view name) {
  auto v = take(fields, name);
  if (!v || v->is_null()) return std::nullopt;
  if (const QuorvaString* s = v->as_string()) return s->to_string();
  wrong("string", name, v);
}

}  // namespace quorva::value
