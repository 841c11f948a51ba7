#include "common/http/transfer_encoding.h"

#include <boost/beast/core/string.hpp>
#include <string_view>
#include <vector>

namespace quorva::common::http {

namespace {

bool is_ows(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

// RFC 9110 tchar.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

struct Coding {
  std::string_view name;
  bool has_parameters = false;
};

}  // namespace

std::optional<Status> transfer_encoding_refusal(const Fields& headers, unsigned version) {
  auto [begin, end] = headers.equal_range(Field::transfer_encoding);
  if (begin == end) return std::nullopt;
  if (version < 11) return Status::bad_request;
  if (headers.find(Field::content_length) != headers.end()) return Status::bad_request;

  // Every field line together forms one list; empty list elements are allowed and skipped.
  std::vector<Coding> codings;
  for (auto it = begin; it != end; ++it) {
    std::string_view rest = it->value();
    while (true) {
      const size_t comma = rest.find(',');
      const std::string_view element = trim(rest.substr(0, comma));
      if (!element.empty()) {
        const size_t semi = element.find(';');
        const std::string_view name = trim(element.substr(0, semi));
        if (!is_token(name)) return Status::bad_request;
        codings.push_back(Coding{name, semi != std::string_view::npos});
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (codings.empty()) return Status::bad_request;

  auto is_chunked = [](const Coding& c) { return boost::beast::iequals(c.name, "chunked"); };
  const Coding& last = codings.back();
  // Chunked takes no parameters; with them it is not the coding the body parser applies.
  if (!is_chunked(last) || last.has_parameters) return Status::bad_request;
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    if (is_chunked(codings[i])) return Status::bad_request;
  }
  if (codings.size() > 1) return Status::not_implemented;
  return std::nullopt;
}

}  // namespace quorva::common::http
