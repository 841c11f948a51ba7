#include "errors/occ_info.h"

namespace quorva::errors {
namespace {

json::Value text_or_null(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}

void write_text_or_null(json::Writer& w, const std::optional<std::string>& s) {
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}

}  // namespace

void OccInfo::write_json(json::Writer& w) const {
  w.begin_object();
  w.key("table_name");
  write_text_or_null(w, table_name);
  w.key("document_id");
  write_text_or_null(w, document_id);
  w.key("write_source");
  write_text_or_null(w, write_source);
  w.key("component_path");
  write_text_or_null(w, component_path);
  w.key("retry_count");
  if (retry_count) {
    w.uint64(*retry_count);
  } else {
    w.null();
  }
  w.end_object();
}

std::string OccInfo::to_json_string() const {
  std::string out;
  json::Writer w(out);
  write_json(w);
  return out;
}

json::Value OccInfo::to_json_value() const {
  json::Object o;
  o.reserve(5);
  o.push_back("table_name", text_or_null(table_name));
  o.push_back("document_id", text_or_null(document_id));
  o.push_back("write_source", text_or_null(write_source));
  o.push_back("component_path", text_or_null(component_path));
  o.push_back("retry_count", retry_count ? json::Value(*retry_count) : json::Value(nullptr));
  return json::Value(std::move(o));
}

}  // namespace quorva::errors
