#include "common/http/fetch/http_client.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/content_coding/content_decoder.h"
#include "base/text/ascii.h"
#include "common/http/curl/curl_multi.h"
#include "common/knobs/knobs.h"

namespace quorva::common::http {
namespace {

using curl::is_header_value;
using curl::is_token;
using curl::kMaxBuffered;
using curl::set_or_throw;
using runtime::AsyncEvent;

bool is_visible_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Decoded bytes made from a coded body in one step: a small coded input may stand for far more
// (a compression bomb), so it is decoded a step at a time while the reader keeps up.
constexpr size_t kDecodeStep = 64 * 1024;

bool is_redirect(uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request: the engine's transfer, with gzip and br bodies decoded as the reader takes them.
struct FetchTransfer final : curl::Transfer {
  bool follows_redirects = false;
  std::unique_ptr<content_coding::ContentDecoder> decoder;
  // Coded input not decoded yet because the reader's buffer was full (the decoder may also hold
  // output of its own): decoded first once the reader takes a chunk.
  std::string held_input;
  bool held = false;

  bool head_complete() override {
    bool redirected = false;
    if (follows_redirects && is_redirect(status)) {
      for (const auto& [k, v] : response_headers) redirected |= text::eq_ignore_ascii_case(k, "location");
    }
    if (redirected) return false;
    // The final head: decode gzip and br bodies, and drop the headers that described the coded
    // form.
    for (const auto& [k, v] : response_headers) {
      if (text::eq_ignore_ascii_case(k, "content-encoding")) {
        decoder = content_coding::make_decoder(v);
        break;
      }
    }
    if (decoder) {
      std::erase_if(response_headers, [](const auto& h) {
        return text::eq_ignore_ascii_case(h.first, "content-encoding") || text::eq_ignore_ascii_case(h.first, "content-length");
      });
    }
    return true;
  }

  size_t accept(const char* data, size_t len) override {
    if (held) {
      recv_paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (!decoder) return Transfer::accept(data, len);
    const size_t before = chunks.size();
    try {
      std::string_view input(data, len);
      if (!decode_into(input)) {
        held_input.assign(input);
        held = true;
      }
    } catch (const errors::Error& e) {
      body_error = e;
      return 0;
    }
    if (chunks.size() != before) notify();
    return len;
  }

  // Decodes what a full buffer held back; true when nothing is held any more (the body's end is
  // then checked if the transfer is done).
  bool refill() override {
    if (!held) return true;
    try {
      std::string_view input(held_input);
      const bool all = decode_into(input);
      held_input.erase(0, held_input.size() - input.size());
      if (!all) return false;
    } catch (const errors::Error& e) {
      if (!body_error) body_error = e;
    }
    held = false;
    held_input.clear();
    if (done) finish_decoding();
    return true;
  }

  void finished() override {
    if (!held) finish_decoding();
  }

  errors::Error error() const override {
    if (upload_error) {
      errors::Error e = *upload_error;
      return std::move(e.context(fmt::format("error sending request for url ({})", url)));
    }
    if (body_error) {
      errors::Error e = *body_error;
      return std::move(e.context("error decoding response body"));
    }
    return errors::Error(fmt::format("error sending request for url ({}): {}", url, failure));
  }

 private:
  // Decodes `input` into the reader's chunks a bounded step at a time, until the input is used
  // up and the decoder holds nothing more (true), or the reader's buffer is full (false; `input`
  // is left at what is not decoded yet).
  bool decode_into(std::string_view& input) {
    while (buffered < kMaxBuffered) {
      std::string piece = decoder->feed_some(input, kDecodeStep);
      const bool full = piece.size() == kDecodeStep;
      if (!piece.empty()) {
        buffered += piece.size();
        chunks.push_back(std::move(piece));
      }
      if (!full) {
        if (!input.empty()) throw errors::Error("the decoder stopped before the end of its input");
        return true;
      }
    }
    return false;
  }

  // The end of a coded body once everything was decoded: a body cut short is a failure.
  void finish_decoding() {
    if (!decoder || cancelled || result != CURLE_OK) return;
    try {
      decoder->finish();
    } catch (const errors::Error& e) {
      if (!body_error) body_error = e;
    }
  }
};

// Waits for the next change of the transfer, or for the signal.
runtime::Future<void> wait_change(std::shared_ptr<AsyncEvent> changed, const AbortSignal& signal) {
  std::vector<std::shared_ptr<AsyncEvent>> events{std::move(changed)};
  if (signal.event()) events.push_back(signal.event());
  co_await AsyncEvent::wait_any(std::move(events));
}

class TransferBody final : public BodyStream {
 public:
  TransferBody(std::shared_ptr<curl::TransferOwner> owner, AbortSignal signal)
      : owner_(std::move(owner)), signal_(std::move(signal)) {}

  runtime::Future<std::optional<std::string>> next() override {
    if (finished_) co_return std::nullopt;
    while (true) {
      if (signal_.aborted()) {
        finish();
        throw errors::Error(FetchAborted());
      }
      curl::ReadStep step = curl::read_step(*owner_);
      if (step.chunk) co_return std::move(step.chunk);
      if (step.ended) {
        // Letting go of the owner may take the transfer.
        finish();
        if (step.error) throw std::move(*step.error);
        co_return std::nullopt;
      }
      co_await wait_change(std::move(step.changed), signal_);
    }
  }

 private:
  void finish() {
    finished_ = true;
    owner_.reset();
  }

  std::shared_ptr<curl::TransferOwner> owner_;
  AbortSignal signal_;
  bool finished_ = false;
};

// The request body, a chunk at a time.
class BodySource final : public curl::UploadSource {
 public:
  explicit BodySource(BodyStreamPtr body) : body_(std::move(body)) {}
  runtime::Future<std::optional<curl::Chunk>> next() override {
    std::optional<std::string> text = co_await body_->next();
    std::optional<curl::Chunk> chunk;
    if (text) chunk = curl::Chunk::of(std::move(*text));
    co_return chunk;
  }

 private:
  BodyStreamPtr body_;
};

// Checks the URL before anything is sent: it must parse and name a host.
void check_url(const std::string& url) {
  CURLU* u = curl_url();
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  char* scheme = nullptr;
  const bool web = rc == CURLUE_OK && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                   scheme != nullptr &&
                   (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
  curl_free(scheme);
  char* host = nullptr;
  const bool has_host = rc == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                        host != nullptr && host[0] != '\0';
  curl_free(host);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    throw errors::Error(fmt::format("builder error for url ({}): {}", url, curl_url_strerror(rc)));
  }
  if (!web) {
    throw errors::Error(fmt::format("builder error for url ({}): URL scheme is not allowed", url));
  }
  if (!has_host)
    throw errors::Error(fmt::format("builder error for url ({}): URL has no host", url));
}

}  // namespace

ProxiedHttpClient::ProxiedHttpClient(std::optional<std::string> proxy_url,
                                     std::string instance_name, RedirectPolicy policy)
    : proxy_url_(std::move(proxy_url)), instance_name_(std::move(instance_name)), policy_(policy) {
  if (proxy_url_ && !is_visible_ascii(instance_name_)) {
    throw errors::Error("the instance name is not a valid Proxy-Authorization value");
  }
}

ProxiedHttpClient build_proxied_http_client(std::optional<std::string> proxy_url,
                                            std::string instance_name, RedirectPolicy policy) {
  return ProxiedHttpClient(std::move(proxy_url), std::move(instance_name), policy);
}

runtime::Future<HttpResponseStream> ProxiedHttpClient::send(HttpRequestStream request) const {
  std::shared_ptr<curl::CurlMulti> engine = curl::CurlMulti::shared();
  check_url(request.url);
  auto t = std::make_shared<FetchTransfer>();
  t->url = request.url;
  t->follows_redirects = policy_.max_redirects > 0;
  bool has_accept_encoding = false;
  for (const auto& [name, value] : request.headers) {
    if (text::eq_ignore_ascii_case(name, "accept-encoding")) has_accept_encoding = true;
  }
  HttpHeaders headers = request.headers;
  if (!has_accept_encoding) headers.emplace_back("Accept-Encoding", "gzip, br");
  curl::RequestSetup setup;
  setup.method = request.method;
  setup.headers = &headers;
  setup.has_body = request.body != nullptr;
  curl::prepare(*t, setup);
  CURL* easy = t->easy;

  set_or_throw(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"), "protocols");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, policy_.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, policy_.max_redirects);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Keep-alive of idle pooled connections.
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE,
                   static_cast<long>(common::knobs::HTTP2_CLIENT_KEEPALIVE_INTERVAL->count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL,
                   static_cast<long>(common::knobs::HTTP2_CLIENT_KEEPALIVE_TIMEOUT->count()));
  curl_easy_setopt(
      easy, CURLOPT_UPKEEP_INTERVAL_MS,
      static_cast<long>(common::knobs::HTTP2_CLIENT_KEEPALIVE_INTERVAL->count() * 1000));
  if (proxy_url_) {
    set_or_throw(curl_easy_setopt(easy, CURLOPT_PROXY, proxy_url_->c_str()), "proxy");
    // Every destination goes through it, whatever NO_PROXY says.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    const std::string auth = "Proxy-Authorization: " + instance_name_;
    t->proxy_headers = curl_slist_append(t->proxy_headers, auth.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYHEADER, t->proxy_headers);
    // The request's own headers stay off the CONNECT; the proxy's go on it.
    curl_easy_setopt(easy, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  }

  auto owner = std::make_shared<curl::TransferOwner>(engine, t);
  engine->start(t);
  if (request.body) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto source = std::make_unique<BodySource>(std::move(request.body));
    boost::asio::co_spawn(executor, curl::pump_body(engine, t, std::move(source)),
                          boost::asio::detached);
  }

  const AbortSignal signal = request.signal;
  while (true) {
    if (signal.aborted()) throw errors::Error(FetchAborted());
    std::shared_ptr<AsyncEvent> changed;
    {
      std::lock_guard lock(t->mu);
      if (t->head_ready) break;
      if (t->done) {
        if (t->connect_code == 407) break;
        throw t->error();
      }
      changed = t->changed;
    }
    co_await wait_change(std::move(changed), signal);
  }

  HttpResponseStream response;
  {
    std::lock_guard lock(t->mu);
    response.status = t->head_ready ? t->status : static_cast<uint16_t>(t->connect_code);
    response.headers = t->head_ready ? t->response_headers : HttpHeaders{};
  }
  response.url = std::move(request.url);
  response.request_size = t->sent;
  response.body = std::make_unique<TransferBody>(std::move(owner), signal);
  co_return response;
}

}  // namespace quorva::common::http
