#include "lumivar/core/pretty_json.h"

namespace quorva::lumivar {

namespace {

void write(std::string& out, const json::Value& v, size_t indent) {
  switch (v.kind()) {
    case json::Kind::kArray: {
      const auto& a = v.as_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (size_t i = 0; i < a.size(); ++i) {
        out.append(indent + 2, ' ');
        write(out, a[i], indent + 2);
        out += i + 1 < a.size() ? ",\n" : "\n";
      }
      out.append(indent, ' ');
      out += "]";
      return;
    }
    case json::Kind::kObject: {
      const auto& o = v.as_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      for (size_t i = 0; i < o.size(); ++i) {
        out.append(indent + 2, ' ');
        json::write_string(out, o[i].key);
        out += ": ";
        write(out, o[i].value, indent + 2);
        out += i + 1 < o.size() ? ",\n" : "\n";
      }
      out.append(indent, ' ');
      out += "}";
      return;
    }
    default:
      out += json::to_string(v);
  }
}

}  // namespace

std::string to_pretty_json(const json::Value& v) {
  std::string out;
  write(out, v, 0);
  return out;
}

}  // namespace quorva::lumivar
