#pragma once
// Statement templates filled in for the server: "@db_name" stands for the database (written
// between backticks, each backtick in the name doubled), and in the text form each "?" for the
// next parameter. Placeholders are found by plain character search, without regard to SQL
// quoting. The finished text goes only to the server, never to logs or spans.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/label.h"
#include "mysql/value.h"

namespace quorva::mysql {

// The placeholders of a template, in text order.
struct MySQLRawStatementFormat {
  struct Placeholder {
    size_t pos;
    bool db_name;  // "@db_name" (8 characters), else "?" (1)
  };
  std::vector<Placeholder> placeholders;
  static MySQLRawStatementFormat parse(std::string_view text, bool with_params);
};

// What placeholders are replaced by.
struct MySQLFormatArguments {
  std::string quoted_db_name;
  std::vector<std::string> params;
};

// "`name`" with every backtick of the name doubled.
std::string quote_db_name(std::string_view db_name);

// The complete statement: "failed to format statement: missing argument: {}" when a "?" has no
// parameter; unsupported kinds "Float MySQL argument not supported" (Double, Date, Time). Counts
// texts over 16384 bytes in "mysql_large_statement_total" under `labels`.
std::string format_mysql_text_protocol(std::string_view db_name, std::string_view statement,
                                       Params params,
                                       const std::vector<metrics::MetricLabel>& labels);
// Only the database name written in; the "?" stay.
std::string format_mysql_binary_protocol(std::string_view db_name, std::string_view statement);

inline constexpr size_t kLargeStatementBytes = 16384;

}  // namespace quorva::mysql
