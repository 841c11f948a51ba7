#include "mysql/statement_text.h"

#include <fmt/format.h>

#include <algorithm>

#include "mysql/metrics.h"

namespace quorva::mysql {

namespace {

constexpr std::string_view kDbName = "@db_name";

std::string param_text(const Value& v) {
  struct Visitor {
    std::string operator()(const Null&) const { return "NULL"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(const std::string& s) const {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string out;
      out.reserve(s.size() * 2 + 3);
      out += "x'";
      for (unsigned char c : s) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
      out += '\'';
      return out;
    }
    std::string operator()(const FloatValue&) const {
      throw errors::Error("Float MySQL argument not supported");
    }
    std::string operator()(const DoubleValue&) const {
      throw errors::Error("Double MySQL argument not supported");
    }
    std::string operator()(const DateValue&) const {
      throw errors::Error("Date MySQL argument not supported");
    }
    std::string operator()(const TimeValue&) const {
      throw errors::Error("Time MySQL argument not supported");
    }
  };
  return std::visit(Visitor{}, v);
}

std::string build(std::string_view text, const MySQLRawStatementFormat& format,
                  const MySQLFormatArguments& args) {
  size_t total = text.size();
  for (const auto& p : args.params) total += p.size();
  total += format.placeholders.size() * args.quoted_db_name.size();
  std::string out;
  out.reserve(total);
  size_t at = 0;
  size_t next_param = 0;
  for (const auto& ph : format.placeholders) {
    out.append(text.substr(at, ph.pos - at));
    if (ph.db_name) {
      out += args.quoted_db_name;
      at = ph.pos + kDbName.size();
    } else {
      if (next_param >= args.params.size()) {
        throw errors::Error(
            fmt::format("failed to format statement: missing argument: {}", next_param));
      }
      out += args.params[next_param++];
      at = ph.pos + 1;
    }
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

MySQLRawStatementFormat MySQLRawStatementFormat::parse(std::string_view text, bool with_params) {
  MySQLRawStatementFormat out;
  for (size_t at = text.find(kDbName); at != std::string_view::npos;
       at = text.find(kDbName, at + kDbName.size())) {
    out.placeholders.push_back({at, true});
  }
  if (with_params) {
    for (size_t at = text.find('?'); at != std::string_view::npos; at = text.find('?', at + 1)) {
      out.placeholders.push_back({at, false});
    }
  }
  std::stable_sort(out.placeholders.begin(), out.placeholders.end(),
                   [](const Placeholder& a, const Placeholder& b) { return a.pos < b.pos; });
  return out;
}

std::string quote_db_name(std::string_view db_name) {
  std::string out = "`";
  for (char c : db_name) {
    out += c;
    if (c == '`') out += '`';
  }
  out += '`';
  return out;
}

std::string format_mysql_text_protocol(std::string_view db_name, std::string_view statement,
                                       Params params,
                                       const std::vector<metrics::MetricLabel>& labels) {
  MySQLFormatArguments args;
  args.quoted_db_name = quote_db_name(db_name);
  args.params.reserve(params.size());
  for (const auto& p : params) args.params.push_back(param_text(p));
  auto format = MySQLRawStatementFormat::parse(statement, true);
  std::string out = build(statement, format, args);
  if (out.size() > kLargeStatementBytes) log_large_statement(labels);
  return out;
}

std::string format_mysql_binary_protocol(std::string_view db_name, std::string_view statement) {
  MySQLFormatArguments args;
  args.quoted_db_name = quote_db_name(db_name);
  return build(statement, MySQLRawStatementFormat::parse(statement, false), args);
}

}  // namespace quorva::mysql
