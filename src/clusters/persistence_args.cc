#include "clusters/persistence_args.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/text/quote.h"
#include "base/url/url.h"

namespace quorva::clusters {

namespace {

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void append_percent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// The database name as one path segment. Instance names are plain identifiers in practice; any
// other byte is percent-encoded so that a name can never add segments, a query or a fragment to
// the connection URL. A name that the URL would read as no segment at all ("", ".", "..") would
// silently connect to the server's default database: it is refused.
std::string encode_path_segment(std::string_view name) {
  if (name.empty() || name == "." || name == "..") {
    throw errors::Error(fmt::format("invalid database name {}", text::debug_quote(name)));
  }
  std::string out;
  for (unsigned char c : name) {
    if (is_ascii_alnum(c) || c == '-' || c == '_' || c == '~' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      append_percent(out, c);
    }
  }
  return out;
}

// The parts of a URL that the functions below rebuild it from.
struct UrlParts {
  std::string scheme;
  std::string username;
  std::string password;
  std::string host;
  std::optional<uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  bool has_host = false;

  explicit UrlParts(const url::Url& u)
      : scheme(u.scheme()),
        username(u.username()),
        password(u.password()),
        host(u.host()),
        port(u.port()),
        path(u.path()),
        has_host(u.has_host()) {
    if (auto q = u.query()) query = std::string(*q);
    if (auto f = u.fragment()) fragment = std::string(*f);
  }

  std::string serialize(std::string_view shown_password) const {
    std::string out = scheme + ":";
    if (has_host) {
      out += "//";
      if (!username.empty() || !shown_password.empty()) {
        out += username;
        if (!shown_password.empty()) {
          out += ":";
          out += shown_password;
        }
        out += "@";
      }
      out += host;
      if (port) out += ":" + std::to_string(*port);
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
  }

  url::Url build() const {
    auto parsed = url::Url::parse(serialize(password));
    // Every part came from a parsed URL and the added ones are encoded: a failure here is a bug,
    // reported without the URL, which may hold a password.
    if (!parsed) throw errors::Error("failed to rebuild the cluster url");
    return std::move(*parsed);
  }

  void append_query_pair(std::string_view key, std::string_view value) {
    std::string pair = url::form_encode(key) + "=" + url::form_encode(value);
    if (!query) {
      query = std::move(pair);
    } else {
      if (!query->empty()) *query += "&";
      *query += pair;
    }
  }
};

std::string dashes_to_underscores(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

void add_mysql_ssl(UrlParts& parts, bool require_ssl) {
  if (!require_ssl) return;
  parts.append_query_pair("require_ssl", "true");
  parts.append_query_pair("verify_ca", "true");
}

}  // namespace

PersistenceArgs persistence_args_from_cluster_url(std::string_view instance_name,
                                                  url::Url cluster_url, DbDriverTag driver,
                                                  bool require_ssl, bool require_leader) {
  if (cluster_url.username().empty()) throw errors::Error("cluster url username must be set");
  UrlParts parts(cluster_url);
  switch (driver.kind()) {
    case DbDriverTag::Kind::Sqlite:
      throw errors::Error("no url for sqlite");
    case DbDriverTag::Kind::Postgres: {
      std::string db_name = dashes_to_underscores(instance_name);
      if (!parts.path.empty() && parts.path != "/") {
        throw errors::Error(fmt::format("cluster url already contains db name: {}", parts.path));
      }
      parts.path = "/" + encode_path_segment(db_name);
      if (require_ssl) parts.append_query_pair("sslmode", "require");
      if (require_leader) parts.append_query_pair("target_session_attrs", "read-write");
      return PostgresArgs{parts.build(), std::nullopt};
    }
    case DbDriverTag::Kind::MySql: {
      add_mysql_ssl(parts, require_ssl);
      return MySqlArgs{parts.build(), dashes_to_underscores(instance_name), false, require_leader};
    }
    case DbDriverTag::Kind::MySqlMultitenant: {
      add_mysql_ssl(parts, require_ssl);
      std::string_view path = parts.path;
      size_t first = path.find_first_not_of('/');
      std::string db_name = first == std::string_view::npos ? "" : std::string(path.substr(first));
      if (db_name.empty()) {
        throw errors::Error("cluster url must contain db name to use multitenant mysql driver");
      }
      return MySqlArgs{parts.build(), std::move(db_name), true, require_leader};
    }
  }
  throw errors::Error("unknown database driver");
}

std::string redacted_url(const url::Url& url) {
  UrlParts parts(url);
  return parts.serialize(parts.password.empty() ? "" : "***");
}

std::string debug_string(const PersistenceArgs& args) {
  if (const auto* pg = std::get_if<PostgresArgs>(&args)) {
    return fmt::format("PostgresArgs {{ url: {}, schema: {} }}", redacted_url(pg->url),
                       pg->schema ? "Some(" + text::debug_quote(*pg->schema) + ")" : "None");
  }
  const auto& my = std::get<MySqlArgs>(args);
  return fmt::format("MySqlArgs {{ url: {}, db_name: {}, multitenant: {}, require_leader: {} }}",
                     redacted_url(my.url), text::debug_quote(my.db_name), my.multitenant,
                     my.require_leader);
}

}  // namespace quorva::clusters
