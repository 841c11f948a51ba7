#include "aws_utils/http_transport.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/text/ascii.h"
#include "common/http/curl/curl_multi.h"
#include "common/runtime/sync.h"

namespace quorva::aws_utils {

namespace asio = boost::asio;
using runtime::AsyncEvent;

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (text::eq_ignore_ascii_case(k, name)) return v;
  }
  return std::nullopt;
}

namespace {

namespace curl = common::http::curl;

// One exchange: the engine's transfer, keeping a whole body unless it is streamed.
struct S3Transfer final : curl::Transfer {
  bool stream_response = false;
  // The whole body, when not streamed.
  std::string body;

  size_t accept(const char* data, size_t len) override {
    if (stream_response) return Transfer::accept(data, len);
    body.append(data, len);
    return len;
  }

  errors::Error error() const override {
    if (upload_error) {
      errors::Error e = *upload_error;
      return std::move(e.context(fmt::format("error sending the request body to {}", url)));
    }
    const bool timed_out = result == CURLE_OPERATION_TIMEDOUT;
    return errors::Error(TransportError(fmt::format("{}: {}", url, failure), timed_out));
  }
};

class TransferBody final : public storage::ByteStream {
 public:
  explicit TransferBody(std::shared_ptr<curl::TransferOwner> owner) : owner_(std::move(owner)) {}

  runtime::Future<std::optional<storage::StreamItem>> next() override {
    if (!owner_) co_return std::nullopt;
    while (true) {
      curl::ReadStep step = curl::read_step(*owner_);
      if (step.chunk) {
        storage::StreamItem item{storage::Bytes(std::move(*step.chunk))};
        co_return item;
      }
      if (step.ended) {
        owner_.reset();
        if (step.error) {
          storage::StreamItem item{std::move(*step.error)};
          co_return item;
        }
        co_return std::nullopt;
      }
      co_await step.changed->wait();
    }
  }

 private:
  std::shared_ptr<curl::TransferOwner> owner_;
};

// A streamed request body; an error item fails it.
class StreamSource final : public curl::UploadSource {
 public:
  explicit StreamSource(storage::ByteStreamPtr stream) : stream_(std::move(stream)) {}
  runtime::Future<std::optional<curl::Chunk>> next() override {
    std::optional<storage::StreamItem> item = co_await stream_->next();
    std::optional<curl::Chunk> chunk;
    if (item) {
      if (auto* e = std::get_if<errors::Error>(&*item)) throw std::move(*e);
      chunk = curl::Chunk::of_buffer(std::move(std::get<storage::Bytes>(*item)));
    }
    co_return chunk;
  }

 private:
  storage::ByteStreamPtr stream_;
};

}  // namespace

HttpTransport::HttpTransport(runtime::asio::any_io_executor executor)
    : engine_(std::make_shared<curl::CurlMulti>(std::move(executor))) {}

HttpTransport::HttpTransport(std::shared_ptr<common::http::curl::CurlMulti> engine)
    : engine_(std::move(engine)) {}

HttpTransport::~HttpTransport() = default;

std::shared_ptr<HttpTransport> HttpTransport::shared() {
  // The process's HTTP engine, shared with the outbound fetch client.
  static std::shared_ptr<HttpTransport>* shared =
      new std::shared_ptr<HttpTransport>(new HttpTransport(curl::CurlMulti::shared()));
  return *shared;
}

runtime::Future<TransportResponse> HttpTransport::send(TransportRequest request) {
  auto t = std::make_shared<S3Transfer>();
  t->url = request.url;
  t->stream_response = request.stream_response;
  curl::RequestSetup setup;
  setup.method = request.method;
  setup.headers = &request.headers;
  if (auto* bytes = std::get_if<storage::Bytes>(&request.body)) {
    setup.body_length = static_cast<curl_off_t>(bytes->size());
    t->upload.push_back(curl::Chunk::of_buffer(std::move(*bytes)));
    t->upload_ended = true;
  } else if (const auto* stream = std::get_if<StreamBody>(&request.body)) {
    if (!stream->stream) throw errors::Error("a streamed request body needs a stream");
    if (stream->length) setup.body_length = static_cast<curl_off_t>(*stream->length);
  } else if (request.method == "PUT" || request.method == "POST") {
    // An empty body, with its length said.
    setup.body_length = 0;
    t->upload_ended = true;
  }
  setup.has_body =
      setup.body_length.has_value() || std::holds_alternative<StreamBody>(request.body);
  // libcurl writes Content-Length itself, from the body's length.
  std::erase_if(request.headers,
                [](const auto& h) { return text::eq_ignore_ascii_case(h.first, "content-length"); });
  curl::prepare(*t, setup);
  CURL* easy = t->easy;

  // The path goes out as given: S3 keys may hold "." and ".." segments, which libcurl would
  // otherwise fold away (and so name another object).
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  // Larger pieces than libcurl's defaults (64 KiB up, 16 KiB down): parts are megabytes.
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 1L << 20);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L << 10);
  if (request.timeout) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*request.timeout);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, ms.count())));
  }
  if (request.connect_timeout) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*request.connect_timeout);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(1, ms.count())));
  }

  auto owner = std::make_shared<curl::TransferOwner>(engine_, t);
  engine_->start(t);
  if (auto* stream = std::get_if<StreamBody>(&request.body)) {
    auto executor = co_await asio::this_coro::executor;
    auto source = std::make_unique<StreamSource>(std::move(stream->stream));
    asio::co_spawn(executor, curl::pump_body(engine_, t, std::move(source)), asio::detached);
  }

  while (true) {
    std::shared_ptr<AsyncEvent> changed;
    {
      std::lock_guard lock(t->mu);
      if (t->done) {
        if (t->cancelled || t->result != CURLE_OK) throw t->error();
        break;
      }
      if (t->stream_response && t->head_ready) break;
      changed = t->changed;
    }
    co_await changed->wait();
  }

  TransportResponse response;
  {
    std::lock_guard lock(t->mu);
    response.status = t->status;
    response.headers = t->response_headers;
    if (!t->stream_response) response.body = std::move(t->body);
  }
  if (t->stream_response) response.stream = std::make_unique<TransferBody>(std::move(owner));
  co_return response;
}

}  // namespace quorva::aws_utils
