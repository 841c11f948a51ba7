#pragma once
// The framing of an executor reply: newline-separated JSON objects, any number of log lines
// ({"kind": "LogLine", "data": {...}}) and then exactly one result object (any other object).
// Blank lines are skipped; text after the last line feed is a last line; white space (a carriage
// return too) is trimmed from both ends of every line.
//
// Errors: a line that is not UTF-8 or not JSON (the decoder's or the parser's error), a value that
// is not an object or a log line without "data" ("Invalid part"), a log line that does not read
// (the log line reader's error), a closed log channel ("Log line channel closed"), a broken body
// ("Error in node executor stream" around the read error), two results ("Received more than one
// result from node executor response") or none ("Received no result from node executor
// response"). Lines forwarded before a failure stay with the caller.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "common/runtime/runtime.h"
#include "node_executor/executor.h"

namespace quorva::node_executor {

// One line of a reply: a log line or a result object.
using ResponsePart = std::variant<LogLine, json::Value>;

// The parts of every line of `text`, in order; the first failing line throws.
std::vector<ResponsePart> parse_streamed_response(std::string_view text);

// Reads one reply as its body arrives: each log line leaves on the sender as soon as its line
// feed has arrived; the result is known at the end of the body.
class StreamedResponseReader {
 public:
  explicit StreamedResponseReader(LogLineSender& log_line_sender);

  // Takes the next piece of the body, split anywhere (inside a UTF-8 character too).
  void on_chunk(std::string_view chunk);
  // The end of the body: the one result object.
  json::Value on_end();

 private:
  void handle_line(std::string_view line);

  LogLineSender& sender_;
  // The bytes received since the last line feed, unchanged.
  std::string pending_;
  std::vector<json::Value> results_;
};

// The body's chunks as the HTTP client hands them out: the next chunk, none at the end of the
// body, or a thrown read error (a broken connection, the exchange's time limit).
using NextChunk = std::function<runtime::Future<std::optional<std::string>>()>;

// Reads a whole reply through `next_chunk` with a `StreamedResponseReader`; a read error is
// thrown in the context "Error in node executor stream".
runtime::Future<json::Value> handle_node_executor_stream(NextChunk next_chunk,
                                                         LogLineSender& log_line_sender);

}  // namespace quorva::node_executor
