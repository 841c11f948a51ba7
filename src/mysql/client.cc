#include "mysql/client.h"

#include <errmsg.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace quorva::mysql {

namespace {

bool is_integer_type(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

errors::Error make_error(unsigned code, const char* state, const char* message) {
  std::string s = state ? state : "";
  std::string msg = message ? message : "";
  if ((code >= 2000 && code < 3000) || code >= 5000) {
    return errors::Error(MySqlError::client(code, std::move(s), std::move(msg)));
  }
  return errors::Error(MySqlError::server(code, std::move(s), std::move(msg)));
}

errors::Error stmt_error(MYSQL_STMT* stmt) {
  return make_error(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

uint64_t affected(my_ulonglong n) { return n == static_cast<my_ulonglong>(-1) ? 0 : n; }

Value text_value(const char* data, unsigned long len, const MYSQL_FIELD& field) {
  if (!data) return Null{};
  if (is_integer_type(field.type)) {
    const char* end = data + len;
    if (field.flags & UNSIGNED_FLAG) {
      uint64_t u = 0;
      auto [p, ec] = std::from_chars(data, end, u);
      if (ec == std::errc() && p == end) return u;
    } else {
      int64_t i = 0;
      auto [p, ec] = std::from_chars(data, end, i);
      if (ec == std::errc() && p == end) return i;
    }
  }
  return std::string(data, len);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ConnectOptions::query_pairs(const url::Url& url) {
  std::vector<std::pair<std::string, std::string>> out;
  auto query = url.query();
  if (!query) return out;
  std::string_view q = *query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    out.emplace_back(
        url::form_decode(pair.substr(0, eq)),
        eq == std::string_view::npos ? std::string() : url::form_decode(pair.substr(eq + 1)));
  }
  return out;
}

ConnectOptions ConnectOptions::from_url(const url::Url& url) {
  ConnectOptions o;
  o.user = url::percent_decode(url.username());
  o.password = url::percent_decode(url.password());
  o.host = std::string(url.host());
  if (o.host.size() >= 2 && o.host.front() == '[' && o.host.back() == ']') {
    o.host = o.host.substr(1, o.host.size() - 2);
  }
  if (url.port()) o.port = *url.port();
  auto flag = [](const std::string& key, const std::string& v) {
    if (v == "true") return true;
    if (v == "false") return false;
    throw errors::Error(fmt::format("invalid value of MySQL URL parameter {}", key));
  };
  for (auto& [key, value] : query_pairs(url)) {
    if (key == "socket") {
      o.socket = value;
    } else if (key == "require_ssl") {
      o.require_ssl = flag(key, value);
    } else if (key == "verify_ca") {
      o.verify_ca = flag(key, value);
    } else if (key == "stmt_cache_size") {
      size_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || p != value.data() + value.size()) {
        throw errors::Error("invalid value of MySQL URL parameter stmt_cache_size");
      }
      o.stmt_cache_size = n;
    } else {
      throw errors::Error(fmt::format("unknown MySQL URL parameter {}", key));
    }
  }
  return o;
}

std::unique_ptr<RawConn> RawConn::connect(const ConnectOptions& o, unsigned timeout_secs) {
  MYSQL* conn = mysql_init(nullptr);
  if (!conn) throw errors::Error(MySqlError::driver("out of memory opening a connection", false));
  unsigned timeout = timeout_secs == 0 ? 1 : timeout_secs;
  mysql_optionsv(conn, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_optionsv(conn, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  my_bool on = 1, off = 0;
  if (o.require_ssl) mysql_optionsv(conn, MYSQL_OPT_SSL_ENFORCE, &on);
  mysql_optionsv(conn, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, o.verify_ca ? &on : &off);
  if (o.ca_file) mysql_optionsv(conn, MYSQL_OPT_SSL_CA, o.ca_file->c_str());
  const char* host = o.socket ? "localhost" : (o.host.empty() ? "127.0.0.1" : o.host.c_str());
  if (!mysql_real_connect(conn, host, o.user.c_str(), o.password.c_str(), nullptr, o.port,
                          o.socket ? o.socket->c_str() : nullptr, 0)) {
    errors::Error e = make_error(mysql_errno(conn), mysql_sqlstate(conn), mysql_error(conn));
    mysql_close(conn);
    throw e;
  }
  auto out = std::unique_ptr<RawConn>(new RawConn(conn, o.stmt_cache_size));
  out->fd_ = static_cast<int>(mysql_get_socket(conn));
  return out;
}

RawConn::~RawConn() {
  for (auto& [text, stmt] : stmts_) mysql_stmt_close(stmt);
  mysql_close(conn_);
}

std::string RawConn::server_info() const {
  const char* s = mysql_get_server_info(conn_);
  return s ? s : "";
}

void RawConn::abort_io() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

errors::Error RawConn::conn_error() const {
  return make_error(mysql_errno(conn_), mysql_sqlstate(conn_), mysql_error(conn_));
}

StatementResult RawConn::run(const std::string& text, const Params* params, Want want,
                             const std::function<void()>& on_row) {
  if (params) return run_prepared(text, *params, want, on_row);
  return run_text(text, want, on_row);
}

StatementResult RawConn::run_text(const std::string& text, Want want,
                                  const std::function<void()>& on_row) {
  StatementResult out;
  if (mysql_real_query(conn_, text.data(), text.size()) != 0) throw conn_error();
  while (true) {
    if (mysql_field_count(conn_) > 0) {
      MYSQL_RES* res = mysql_use_result(conn_);
      if (!res) throw conn_error();
      const unsigned cols = mysql_num_fields(res);
      MYSQL_FIELD* fields = mysql_fetch_fields(res);
      while (want != Want::None && !(want == Want::First && !out.rows.empty())) {
        MYSQL_ROW row = mysql_fetch_row(res);
        if (!row) {
          if (mysql_errno(conn_) != 0) {
            errors::Error e = conn_error();
            mysql_free_result(res);
            if (out.rows.empty()) throw e;
            out.error = std::move(e);
            return out;
          }
          break;
        }
        unsigned long* lengths = mysql_fetch_lengths(res);
        Row r;
        r.reserve(cols);
        for (unsigned i = 0; i < cols; ++i) r.push_back(text_value(row[i], lengths[i], fields[i]));
        out.rows.push_back(std::move(r));
        if (on_row) on_row();
      }
      mysql_free_result(res);  // reads and drops what is left of the result
      if (mysql_errno(conn_) != 0) throw conn_error();
    } else {
      out.affected = affected(mysql_affected_rows(conn_));
    }
    if (!mysql_more_results(conn_)) break;
    int next = mysql_next_result(conn_);
    if (next > 0) throw conn_error();
    if (next < 0) break;
  }
  return out;
}

MYSQL_STMT* RawConn::prepared(const std::string& text) {
  if (auto it = index_.find(text); it != index_.end()) {
    stmts_.splice(stmts_.begin(), stmts_, it->second);
    return it->second->second;
  }
  MYSQL_STMT* stmt = mysql_stmt_init(conn_);
  if (!stmt) throw conn_error();
  if (mysql_stmt_prepare(stmt, text.data(), text.size()) != 0) {
    errors::Error e = stmt_error(stmt);
    mysql_stmt_close(stmt);
    throw e;
  }
  if (stmt_cache_size_ == 0) {
    // Not cached: kept as the one uncached statement until the next call.
    stmts_.emplace_back(std::string(), stmt);
    return stmt;
  }
  stmts_.emplace_front(text, stmt);
  index_[text] = stmts_.begin();
  while (index_.size() > stmt_cache_size_) {
    auto& last = stmts_.back();
    index_.erase(last.first);
    mysql_stmt_close(last.second);
    stmts_.pop_back();
  }
  return stmt;
}

StatementResult RawConn::run_prepared(const std::string& text, const Params& params, Want want,
                                      const std::function<void()>& on_row) {
  // An uncached statement of the previous call is closed now.
  if (stmt_cache_size_ == 0) {
    for (auto& [t, s] : stmts_) mysql_stmt_close(s);
    stmts_.clear();
  }
  MYSQL_STMT* stmt = prepared(text);
  const unsigned long expected = mysql_stmt_param_count(stmt);
  if (expected != params.size()) {
    throw errors::Error(MySqlError::driver(
        fmt::format("statement takes {} parameters but {} were given", expected, params.size()),
        false));
  }
  std::vector<MYSQL_BIND> binds(params.size());
  std::vector<my_bool> nulls(params.size(), 0);
  std::vector<unsigned long> lengths(params.size(), 0);
  for (size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof(b));
    const Value& v = params[i];
    if (std::holds_alternative<Null>(v)) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (auto* s = std::get_if<int64_t>(&v)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<int64_t*>(s);
    } else if (auto* u = std::get_if<uint64_t>(&v)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<uint64_t*>(u);
      b.is_unsigned = 1;
    } else if (auto* str = std::get_if<std::string>(&v)) {
      b.buffer_type = MYSQL_TYPE_BLOB;
      b.buffer = const_cast<char*>(str->data());
      lengths[i] = str->size();
      b.buffer_length = str->size();
      b.length = &lengths[i];
    } else {
      throw errors::Error("unsupported MySQL parameter kind");
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) throw stmt_error(stmt);
  if (mysql_stmt_execute(stmt) != 0) throw stmt_error(stmt);
  StatementResult out;
  const unsigned cols = mysql_stmt_field_count(stmt);
  if (cols == 0) {
    out.affected = affected(mysql_stmt_affected_rows(stmt));
    return out;
  }
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (!meta) throw stmt_error(stmt);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  std::vector<MYSQL_BIND> res(cols);
  std::vector<int64_t> ints(cols, 0);
  std::vector<unsigned long> lens(cols, 0);
  std::vector<my_bool> is_null(cols, 0);
  std::vector<bool> integer(cols, false);
  for (unsigned i = 0; i < cols; ++i) {
    MYSQL_BIND& b = res[i];
    std::memset(&b, 0, sizeof(b));
    integer[i] = is_integer_type(fields[i].type);
    b.is_null = &is_null[i];
    b.length = &lens[i];
    if (integer[i]) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints[i];
      b.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) ? 1 : 0;
    } else {
      b.buffer_type = MYSQL_TYPE_BLOB;
      b.buffer = nullptr;
      b.buffer_length = 0;
    }
  }
  mysql_free_result(meta);
  if (mysql_stmt_bind_result(stmt, res.data()) != 0) throw stmt_error(stmt);
  while (want != Want::None && !(want == Want::First && !out.rows.empty())) {
    int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) {
      errors::Error e = stmt_error(stmt);
      mysql_stmt_free_result(stmt);
      if (out.rows.empty()) throw e;
      out.error = std::move(e);
      return out;
    }
    Row r;
    r.reserve(cols);
    for (unsigned i = 0; i < cols; ++i) {
      if (is_null[i]) {
        r.emplace_back(Null{});
      } else if (integer[i]) {
        if (res[i].is_unsigned) {
          r.emplace_back(static_cast<uint64_t>(ints[i]));
        } else {
          r.emplace_back(ints[i]);
        }
      } else {
        std::string s(lens[i], '\0');
        if (lens[i] > 0) {
          MYSQL_BIND col;
          std::memset(&col, 0, sizeof(col));
          unsigned long got = 0;
          col.buffer_type = MYSQL_TYPE_BLOB;
          col.buffer = s.data();
          col.buffer_length = s.size();
          col.length = &got;
          if (mysql_stmt_fetch_column(stmt, &col, i, 0) != 0) throw stmt_error(stmt);
        }
        r.emplace_back(std::move(s));
      }
    }
    out.rows.push_back(std::move(r));
    if (on_row) on_row();
  }
  if (mysql_stmt_free_result(stmt) != 0) throw stmt_error(stmt);
  return out;
}

void RawConn::execute_many(const std::string& text) {
  if (mysql_set_server_option(conn_, MYSQL_OPTION_MULTI_STATEMENTS_ON) != 0) throw conn_error();
  std::optional<errors::Error> failure;
  if (mysql_real_query(conn_, text.data(), text.size()) != 0) {
    failure = conn_error();
  } else {
    while (true) {
      if (MYSQL_RES* res = mysql_store_result(conn_)) mysql_free_result(res);
      if (mysql_errno(conn_) != 0) {
        failure = conn_error();
        break;
      }
      int next = mysql_next_result(conn_);
      if (next > 0) {
        failure = conn_error();
        break;
      }
      if (next < 0) break;
    }
  }
  if (mysql_set_server_option(conn_, MYSQL_OPTION_MULTI_STATEMENTS_OFF) != 0 && !failure) {
    failure = conn_error();
  }
  if (failure) throw std::move(*failure);
}

}  // namespace quorva::mysql
