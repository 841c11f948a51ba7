#include "common/http/curl/socket_client.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>

#include "base/text/ascii.h"
#include "common/runtime/sync.h"

namespace quorva::common::http::curl {

namespace {

struct SocketTransfer final : Transfer {
  std::string path;

  errors::Error error() const override {
    ExchangeFailure::Kind kind = ExchangeFailure::Kind::Other;
    if (result == CURLE_OPERATION_TIMEDOUT) {
      kind = ExchangeFailure::Kind::TimedOut;
    } else if (result == CURLE_COULDNT_CONNECT) {
      kind = ExchangeFailure::Kind::ConnectFailed;
    }
    return errors::Error(ExchangeFailure(kind, head_ready, fmt::format("{}: {}", path, failure)));
  }
};

}  // namespace

SocketResponse::SocketResponse(std::shared_ptr<TransferOwner> owner) : owner_(std::move(owner)) {
  Transfer& t = owner_->transfer();
  std::lock_guard lock(t.mu);
  status_ = t.status;
  headers_ = t.response_headers;
}

std::optional<std::string_view> SocketResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (text::eq_ignore_ascii_case(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

runtime::Future<std::optional<std::string>> SocketResponse::next_chunk() {
  while (owner_) {
    ReadStep step = read_step(*owner_);
    if (step.chunk) {
      if (step.chunk->empty()) continue;
      co_return std::move(step.chunk);
    }
    if (step.ended) {
      owner_.reset();
      if (step.error) throw std::move(*step.error);
      break;
    }
    co_await step.changed->wait();
  }
  co_return std::nullopt;
}

runtime::Future<std::string> SocketResponse::read_all() {
  std::string out;
  while (true) {
    std::optional<std::string> chunk = co_await next_chunk();
    if (!chunk) break;
    out += *chunk;
  }
  co_return out;
}

UnixSocketClient::UnixSocketClient(std::string socket_path, std::shared_ptr<CurlMulti> engine)
    : socket_path_(std::make_shared<const std::string>(std::move(socket_path))),
      engine_(std::move(engine)) {}

runtime::Future<SocketResponse> UnixSocketClient::send(SocketRequest request) const {
  if (request.path.empty() || request.path.front() != '/' ||
      std::any_of(request.path.begin(), request.path.end(),
                  [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
    throw errors::Error(fmt::format("invalid request path {:?}", request.path));
  }
  auto t = std::make_shared<SocketTransfer>();
  t->url = "http://localhost" + request.path;
  t->path = request.path;
  RequestSetup setup;
  setup.method = request.method;
  std::erase_if(request.headers, [](const auto& h) { return text::eq_ignore_ascii_case(h.first, "content-length"); });
  setup.headers = &request.headers;
  if (request.body) {
    setup.has_body = true;
    setup.body_length = static_cast<curl_off_t>(request.body->size());
    if (!request.body->empty()) t->upload.push_back(Chunk::of(std::move(*request.body)));
    t->upload_ended = true;
  }
  prepare(*t, setup);
  CURL* easy = t->easy;
  set_or_throw(curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, socket_path_->c_str()),
               "socket path");
  // An empty proxy turns off the environment's proxy variables too.
  set_or_throw(curl_easy_setopt(easy, CURLOPT_PROXY, ""), "proxy");
  if (request.time_limit) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(1, request.time_limit->count())));
  }

  auto owner = std::make_shared<TransferOwner>(engine_, t);
  engine_->start(t);
  while (true) {
    std::shared_ptr<runtime::AsyncEvent> changed;
    {
      std::lock_guard lock(t->mu);
      if (t->head_ready) break;
      if (t->done) {
        if (t->cancelled) throw errors::Error(fmt::format("{}: cancelled", request.path));
        throw t->error();
      }
      changed = t->changed;
    }
    co_await changed->wait();
  }
  co_return SocketResponse(std::move(owner));
}

}  // namespace quorva::common::http::curl
