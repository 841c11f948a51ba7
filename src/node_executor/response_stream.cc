#include "node_executor/response_stream.h"

#include <cstring>
#include <utility>

#include "base/error/error.h"
#include "base/text/utf8.h"

namespace quorva::node_executor {

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";

std::string_view trim(std::string_view text) {
  const size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

void check_utf8(std::string_view text) {
  if (!text::is_valid_utf8(text)) {
    throw errors::Error("invalid utf-8 sequence in node executor response line");
  }
}

// One trimmed, non-empty line.
ResponsePart parse_part(std::string_view line) {
  json::Value value = json::parse(line);
  if (!value.is_object()) throw errors::Error("Invalid part");
  const json::Value* kind = value.find("kind");
  if (kind == nullptr || !kind->is_string() || kind->as_string() != "LogLine") {
    return ResponsePart(std::in_place_index<1>, std::move(value));
  }
  json::Value* data = value.as_object().find("data");
  if (data == nullptr) throw errors::Error("Invalid part");
  return ResponsePart(std::in_place_index<0>,
                      LogLine(events::log_lines::LogLineStructured::from_json(std::move(*data))));
}

}  // namespace

std::vector<ResponsePart> parse_streamed_response(std::string_view text) {
  std::vector<ResponsePart> parts;
  text = trim(text);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view piece = trim(text.substr(0, end));
    if (!piece.empty()) parts.push_back(parse_part(piece));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parts;
}

StreamedResponseReader::StreamedResponseReader(LogLineSender& log_line_sender)
    : sender_(log_line_sender) {}

void StreamedResponseReader::handle_line(std::string_view line) {
  check_utf8(line);
  for (ResponsePart& part : parse_streamed_response(line)) {
    if (auto* log_line = std::get_if<LogLine>(&part)) {
      if (sender_.try_send(*log_line) != runtime::TrySendStatus::Sent) {
        throw errors::Error("Log line channel closed");
      }
    } else {
      results_.push_back(std::move(std::get<json::Value>(part)));
    }
  }
}

void StreamedResponseReader::on_chunk(std::string_view chunk) {
  while (!chunk.empty()) {
    const void* found = std::memchr(chunk.data(), '\n', chunk.size());
    if (found == nullptr) {
      pending_.append(chunk);
      return;
    }
    const size_t p = static_cast<const char*>(found) - chunk.data();
    if (pending_.empty()) {
      handle_line(chunk.substr(0, p));
    } else {
      pending_.append(chunk.substr(0, p));
      std::string line = std::exchange(pending_, {});
      handle_line(line);
    }
    chunk.remove_prefix(p + 1);
  }
}

json::Value StreamedResponseReader::on_end() {
  std::string rest = std::exchange(pending_, {});
  handle_line(rest);
  if (results_.size() > 1) {
    throw errors::Error("Received more than one result from node executor response");
  }
  if (results_.empty()) throw errors::Error("Received no result from node executor response");
  json::Value result = std::move(results_.front());
  results_.clear();
  return result;
}

runtime::Future<json::Value> handle_node_executor_stream(NextChunk next_chunk,
                                                         LogLineSender& log_line_sender) {
  StreamedResponseReader reader(log_line_sender);
  while (true) {
    std::optional<std::string> chunk;
    // The read error is the stream's; the reader's own errors pass unchanged.
    std::optional<errors::Error> read_error;
    try {
      chunk = co_await next_chunk();
    } catch (...) {
      read_error = errors::current_exception_as_error();
    }
    if (read_error) throw std::move(*read_error).context("Error in node executor stream");
    if (!chunk) co_return reader.on_end();
    reader.on_chunk(*chunk);
  }
}

}  // namespace quorva::node_executor
