#include "model/log_sinks/types/shown_url.h"

#include <algorithm>
#include <array>

namespace quorva::model::log_sinks {

namespace {

constexpr std::string_view kHidden = "***";

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool ends_url(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == '`' || c == '(' || c == ')';
}

bool names_a_credential(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kWords = {
      "key", "token", "secret", "pass", "pwd", "sig", "auth", "credential", "code", "session"};
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view word : kWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// "a=1&api_key=***": the parameters of a query or fragment, credentials hidden.
std::string redact_parameters(std::string_view params) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t amp = params.find('&', start);
    std::string_view piece =
        params.substr(start, amp == std::string_view::npos ? amp : amp - start);
    const size_t eq = piece.find('=');
    if (eq != std::string_view::npos && names_a_credential(piece.substr(0, eq))) {
      out.append(piece.substr(0, eq + 1));
      out.append(kHidden);
    } else {
      out.append(piece);
    }
    if (amp == std::string_view::npos) return out;
    out.push_back('&');
    start = amp + 1;
  }
}

}  // namespace

std::string redact_url(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const size_t authority = scheme_end + 3;
  const size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  std::string out(url.substr(0, authority));
  const size_t at = url.substr(authority, authority_end - authority).rfind('@');
  if (at != std::string_view::npos) {
    out.append(kHidden);
    out.append(url.substr(authority + at, authority_end - authority - at));
  } else {
    out.append(url.substr(authority, authority_end - authority));
  }
  std::string_view rest = url.substr(authority_end);
  const size_t hash = rest.find('#');
  std::string_view before_fragment = rest.substr(0, hash);
  const size_t question = before_fragment.find('?');
  out.append(before_fragment.substr(0, question));
  if (question != std::string_view::npos) {
    out.push_back('?');
    out.append(redact_parameters(before_fragment.substr(question + 1)));
  }
  if (hash != std::string_view::npos) {
    out.push_back('#');
    out.append(redact_parameters(rest.substr(hash + 1)));
  }
  return out;
}

std::string redact_urls_in(std::string_view text) {
  std::string out;
  size_t copied = 0;
  size_t search = 0;
  while (true) {
    const size_t mark = text.find("://", search);
    if (mark == std::string_view::npos) break;
    size_t begin = mark;
    while (begin > copied && is_scheme_char(text[begin - 1])) --begin;
    size_t end = mark + 3;
    while (end < text.size() && !ends_url(text[end])) ++end;
    if (begin == mark) {
      search = mark + 3;
      continue;
    }
    out.append(text.substr(copied, begin - copied));
    out.append(redact_url(text.substr(begin, end - begin)));
    copied = end;
    search = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace quorva::model::log_sinks
