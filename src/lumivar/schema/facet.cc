#include "lumivar/schema/facet.h"

namespace quorva::lumivar {

Facet Facet::from_segments(std::initializer_list<std::string_view> segments) {
  Facet f;
  bool first = true;
  for (std::string_view s : segments) {
    if (!first) f.encoded.push_back('\0');
    f.encoded.append(s);
    first = false;
  }
  return f;
}

std::string Facet::display() const {
  if (encoded.empty()) return "/";
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t end = encoded.find('\0', start);
    const std::string_view seg = std::string_view(encoded).substr(start, end == std::string::npos ? std::string::npos : end - start);
    out.push_back('/');
    for (char c : seg) {
      if (c == '\\' || c == '/') {
        out += "\\/";
      } else {
        out.push_back(c);
      }
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace quorva::lumivar
