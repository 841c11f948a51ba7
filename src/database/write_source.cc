#include "database/write_source.h"

#include <fmt/format.h>

#include <cstring>

namespace quorva::database {

namespace {

std::string udf_display_name(const common::functions::UdfIdentifier& udf) {
  auto [component, path] = udf.into_component_and_udf_path();
  if (component) return fmt::format("{}/{}", *component, path);
  return path;
}

std::string quoted(const char* text) {
  std::string out = "\"";
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '"' || *p == '\\') out += '\\';
    out += *p;
  }
  return out + "\"";
}

}  // namespace

std::string WriteSource::display_name() const {
  if (const auto* u = std::get_if<Udf>(&v_)) return udf_display_name(*u->udf);
  if (const auto* s = std::get_if<SystemUdf>(&v_)) return udf_display_name(*s->udf);
  return std::get<System>(v_).name;
}

std::string WriteSource::debug_string() const {
  if (const auto* u = std::get_if<Udf>(&v_)) return "Udf(" + u->udf->to_string() + ")";
  if (const auto* s = std::get_if<SystemUdf>(&v_)) return "SystemUdf(" + s->udf->to_string() + ")";
  return "System(" + quoted(std::get<System>(v_).name) + ")";
}

uint64_t WriteSource::heap_size() const {
  return std::holds_alternative<System>(v_) ? 0 : sizeof(UdfPtr);
}

bool operator==(const WriteSource& a, const WriteSource& b) {
  if (a.v_.index() != b.v_.index()) return false;
  if (const auto* s = std::get_if<WriteSource::System>(&a.v_)) {
    return std::strcmp(s->name, std::get<WriteSource::System>(b.v_).name) == 0;
  }
  auto udf_of = [](const auto& v) -> const WriteSource::UdfPtr& {
    if (const auto* u = std::get_if<WriteSource::Udf>(&v)) return u->udf;
    return std::get<WriteSource::SystemUdf>(v).udf;
  };
  const auto& ua = udf_of(a.v_);
  const auto& ub = udf_of(b.v_);
  return ua == ub || (ua && ub && *ua == *ub);
}

}  // namespace quorva::database
