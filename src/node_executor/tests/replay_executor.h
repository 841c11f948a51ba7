#pragma once
// An executor for tests of `NodeActions`: it answers each request with the next recorded reply
// body, read through the real reply reader (so log lines reach the caller's channel as they would
// from the program), or fails as the real executor fails. Every request is kept as the JSON that
// would have been sent.
#include <deque>
#include <string>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "node_executor/executor.h"
#include "node_executor/response_stream.h"

namespace quorva::node_executor::testing {

class ReplayExecutor final : public NodeExecutor {
 public:
  // A reply body as the program writes it, or the error the executor fails the call with.
  using Reply = std::variant<std::string, errors::Error>;

  void push_body(std::string body) { replies_.emplace_back(std::move(body)); }
  void push_failure(errors::Error e) { replies_.emplace_back(std::move(e)); }

  runtime::Future<void> enable() override { co_return; }

  runtime::Future<InvokeResponse> invoke(ExecutorRequest request,
                                         LogLineSender log_line_sender) override {
    requests.push_back(request.to_json());
    if (replies_.empty()) throw errors::Error("no reply recorded");
    Reply reply = std::move(replies_.front());
    replies_.pop_front();
    if (auto* e = std::get_if<errors::Error>(&reply)) throw std::move(*e);
    StreamedResponseReader reader(log_line_sender);
    const std::string& body = std::get<std::string>(reply);
    // Two chunks, split mid-body, as a socket may deliver them.
    reader.on_chunk(std::string_view(body).substr(0, body.size() / 2));
    reader.on_chunk(std::string_view(body).substr(body.size() / 2));
    co_return InvokeResponse{reader.on_end(), std::nullopt};
  }

  void shutdown() override { ++shutdowns; }

  std::vector<json::Value> requests;
  int shutdowns = 0;

 private:
  std::deque<Reply> replies_;
};

}  // namespace quorva::node_executor::testing
