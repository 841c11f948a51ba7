#include "mysql/dialect.h"

#include <fmt/format.h>

#include <charconv>

#include "base/error/error.h"

namespace quorva::mysql {

namespace {

constexpr std::string_view kMySqlCollation = "utf8mb4_0900_bin";
constexpr std::string_view kMySqlShare = "FOR SHARE";

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// The leading "major.minor" of a version text; none when it does not start with digits.
bool leading_version(std::string_view text, int& major, int& minor) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, major);
  if (ec != std::errc() || p == end || *p != '.') return false;
  auto [q, ec2] = std::from_chars(p + 1, end, minor);
  return ec2 == std::errc();
}

}  // namespace

Dialect dialect_from_server_info(std::string_view info) {
  const bool maria = info.find("MariaDB") != std::string_view::npos;
  int major = 0, minor = 0;
  std::string_view v = info;
  // Old MariaDB servers behind a replication-compatible prefix: "5.5.5-10.11.6-MariaDB".
  if (maria && v.rfind("5.5.5-", 0) == 0) v.remove_prefix(6);
  bool ok = leading_version(v, major, minor);
  if (ok) {
    ok = maria ? (major > 10 || (major == 10 && minor >= 11)) : major >= 8;
  }
  if (!ok) throw errors::Error(fmt::format("unsupported MySQL server version {}", info));
  return maria ? Dialect::MariaDb : Dialect::MySql;
}

std::string_view binary_collation(Dialect d) {
  return d == Dialect::MariaDb ? "utf8mb4_nopad_bin" : kMySqlCollation;
}

std::string_view share_lock(Dialect d) {
  return d == Dialect::MariaDb ? "LOCK IN SHARE MODE" : kMySqlShare;
}

std::string dialect_statement(Dialect d, std::string_view text) {
  std::string out(text);
  if (d == Dialect::MySql) return out;
  replace_all(out, kMySqlCollation, binary_collation(d));
  if (out.size() >= kMySqlShare.size() &&
      std::string_view(out).substr(out.size() - kMySqlShare.size()) == kMySqlShare) {
    out.replace(out.size() - kMySqlShare.size(), kMySqlShare.size(), share_lock(d));
  }
  return out;
}

}  // namespace quorva::mysql
