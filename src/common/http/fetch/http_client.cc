#include "common/http/fetch/http_client.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/content_coding/content_decoder.h"
#include "common/knobs/knobs.h"

namespace quorva::common::http {
namespace {

using runtime::AsyncEvent;

bool eq_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A header value may hold tabs and any byte but the controls (CR, LF and NUL above all).
bool is_header_value(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool is_visible_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Bytes of response body held for the reader before the connection is paused.
constexpr size_t kMaxBuffered = 1 << 20;
// Decoded bytes made from a coded body in one step: a small coded input may stand for far more
// (a compression bomb), so it is decoded a step at a time while the reader keeps up.
constexpr size_t kDecodeStep = 64 * 1024;

// One request, shared by the caller's task (head, body, upload pump) and the engine thread
// (libcurl's callbacks). Everything below `mu` is guarded by it.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* proxy_headers = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  bool follows_redirects = false;
  std::string url;
  std::shared_ptr<std::atomic<uint64_t>> sent = std::make_shared<std::atomic<uint64_t>>(0);

  std::mutex mu;
  // Set and replaced on every change; waiters take the current one.
  std::shared_ptr<AsyncEvent> changed = AsyncEvent::make();
  // The head of the response being received.
  uint16_t status = 0;
  HttpHeaders response_headers;
  bool head_ready = false;
  std::unique_ptr<content_coding::ContentDecoder> decoder;
  // Coded input not decoded yet because the reader's buffer was full (the decoder may also hold
  // output of its own): decoded first once the reader takes a chunk.
  std::string held_input;
  bool held = false;
  // The response body not yet taken by the reader.
  std::deque<std::string> chunks;
  size_t buffered = 0;
  bool recv_paused = false;
  // The request body: chunks the pump handed over and the connection has not taken yet.
  std::deque<std::string> upload;
  size_t upload_offset = 0;
  bool upload_ended = false;
  bool send_paused = false;
  std::optional<errors::Error> upload_error;
  std::optional<errors::Error> body_error;  // decoding the response
  // The end of the exchange.
  bool done = false;
  bool cancelled = false;
  CURLcode result = CURLE_OK;
  long connect_code = 0;
  std::string failure;

  void notify() {
    std::shared_ptr<AsyncEvent> ev = std::move(changed);
    changed = AsyncEvent::make();
    ev->set();
  }
};

using TransferPtr = std::shared_ptr<Transfer>;

// Decodes `input` into the reader's chunks a bounded step at a time, until the input is used up
// and the decoder holds nothing more (true), or the reader's buffer is full (false; `input` is
// left at what is not decoded yet). Under the transfer's lock.
bool decode_into(Transfer& t, std::string_view& input) {
  while (t.buffered < kMaxBuffered) {
    std::string piece = t.decoder->feed_some(input, kDecodeStep);
    const bool full = piece.size() == kDecodeStep;
    if (!piece.empty()) {
      t.buffered += piece.size();
      t.chunks.push_back(std::move(piece));
    }
    if (!full) {
      if (!input.empty()) throw errors::Error("the decoder stopped before the end of its input");
      return true;
    }
  }
  return false;
}

// The end of a coded body once everything was decoded: a body cut short is a failure. Under the
// transfer's lock.
void finish_decoding(Transfer& t) {
  if (!t.decoder || t.cancelled || t.result != CURLE_OK) return;
  try {
    t.decoder->finish();
  } catch (const errors::Error& e) {
    if (!t.body_error) t.body_error = e;
  }
}

// Decodes what a full buffer held back; true when nothing is held any more (the body's end is
// then checked if the transfer is done). Under the transfer's lock.
bool decode_held(Transfer& t) {
  if (!t.held) return true;
  try {
    std::string_view input(t.held_input);
    const bool all = decode_into(t, input);
    t.held_input.erase(0, t.held_input.size() - input.size());
    if (!all) return false;
  } catch (const errors::Error& e) {
    if (!t.body_error) t.body_error = e;
  }
  t.held = false;
  t.held_input.clear();
  if (t.done) finish_decoding(t);
  return true;
}

// libcurl's multi interface on one thread of its own. Commands from other threads (start,
// cancel, resume a paused transfer) are queued and run there, since a multi handle and the easy
// handles in it are not to be touched from two threads.
class CurlEngine {
 public:
  static CurlEngine& get() {
    // Lives as long as the process: transfers may still run while it exits.
    static CurlEngine* engine = new CurlEngine();
    return *engine;
  }

  void start(TransferPtr t) {
    submit([this, t = std::move(t)] {
      if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
        finish(t, CURLE_FAILED_INIT, false);
        return;
      }
      active_.emplace(t->easy, t);
    });
  }
  void cancel(TransferPtr t) {
    submit([this, t = std::move(t)] {
      if (active_.count(t->easy) == 0) return;
      finish(t, CURLE_ABORTED_BY_CALLBACK, true);
    });
  }
  void resume(TransferPtr t) {
    submit([this, t = std::move(t)] {
      if (active_.count(t->easy) != 0) curl_easy_pause(t->easy, CURLPAUSE_CONT);
    });
  }

 private:
  CurlEngine() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    if (multi_ == nullptr) {
      fmt::print(stderr, "failed to build the HTTP client\n");
      std::abort();
    }
    thread_ = std::thread([this] { run(); });
    thread_.detach();
  }

  void submit(std::function<void()> command) {
    {
      std::lock_guard lock(mu_);
      commands_.push_back(std::move(command));
    }
    curl_multi_wakeup(multi_);
  }

  void run() {
    while (true) {
      std::vector<std::function<void()>> commands;
      {
        std::lock_guard lock(mu_);
        commands.swap(commands_);
      }
      for (auto& c : commands) c();
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        TransferPtr t = it->second;
        finish(t, msg->data.result, false);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  // Takes the transfer out of the multi handle, frees its handles and wakes its waiters.
  void finish(const TransferPtr& t, CURLcode result, bool cancelled) {
    long connect_code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    curl_multi_remove_handle(multi_, t->easy);
    active_.erase(t->easy);
    std::string failure = t->error_buffer[0] != '\0' ? std::string(t->error_buffer)
                                                     : std::string(curl_easy_strerror(result));
    curl_easy_cleanup(t->easy);
    curl_slist_free_all(t->headers);
    curl_slist_free_all(t->proxy_headers);
    std::lock_guard lock(t->mu);
    t->easy = nullptr;
    t->headers = t->proxy_headers = nullptr;
    t->done = true;
    t->cancelled = cancelled;
    t->result = result;
    t->connect_code = connect_code;
    t->failure = std::move(failure);
    if (!t->held) finish_decoding(*t);
    t->notify();
  }

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::function<void()>> commands_;
  // Only on the engine thread.
  std::map<CURL*, TransferPtr> active_;
};

// ---- libcurl callbacks, on the engine thread

bool is_redirect(uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::lock_guard lock(t->mu);
  if (line.starts_with("HTTP/")) {
    // A new response head (after a 1xx, or a redirect that is followed).
    t->response_headers.clear();
    t->status = 0;
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      unsigned v = 0;
      std::from_chars(line.data() + sp + 1, line.data() + line.size(), v);
      t->status = static_cast<uint16_t>(v);
    }
  } else if (line.empty()) {
    if (t->status < 200) return size * n;
    bool redirected = false;
    if (t->follows_redirects && is_redirect(t->status)) {
      for (const auto& [k, v] : t->response_headers) redirected |= eq_nocase(k, "location");
    }
    if (redirected) return size * n;
    // The final head: decode gzip and br bodies, and drop the headers that described the coded
    // form.
    for (const auto& [k, v] : t->response_headers) {
      if (eq_nocase(k, "content-encoding")) {
        t->decoder = content_coding::make_decoder(v);
        break;
      }
    }
    if (t->decoder) {
      std::erase_if(t->response_headers, [](const auto& h) {
        return eq_nocase(h.first, "content-encoding") || eq_nocase(h.first, "content-length");
      });
    }
    t->head_ready = true;
    t->notify();
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->response_headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::lock_guard lock(t->mu);
  if (t->body_error) return 0;  // ends the transfer with a write error
  if (t->buffered >= kMaxBuffered || t->held) {
    t->recv_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (!t->decoder) {
    t->buffered += len;
    t->chunks.emplace_back(data, len);
    t->notify();
    return len;
  }
  const size_t before = t->chunks.size();
  try {
    std::string_view input(data, len);
    if (!decode_into(*t, input)) {
      t->held_input.assign(input);
      t->held = true;
    }
  } catch (const errors::Error& e) {
    t->body_error = e;
    return 0;
  }
  if (t->chunks.size() != before) t->notify();
  return len;
}

size_t on_read(char* buffer, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::lock_guard lock(t->mu);
  if (t->upload_error) return CURL_READFUNC_ABORT;
  if (t->upload.empty()) {
    if (t->upload_ended) return 0;
    t->send_paused = true;
    return CURL_READFUNC_PAUSE;
  }
  std::string& front = t->upload.front();
  const size_t take = std::min(size * n, front.size() - t->upload_offset);
  std::memcpy(buffer, front.data() + t->upload_offset, take);
  t->upload_offset += take;
  t->sent->fetch_add(take);
  if (t->upload_offset == front.size()) {
    t->upload.pop_front();
    t->upload_offset = 0;
    t->notify();
  }
  return take;
}

// ---- the caller's side

// Waits for the next change of the transfer, or for the signal.
runtime::Future<void> wait_change(std::shared_ptr<AsyncEvent> changed, const AbortSignal& signal) {
  std::vector<std::shared_ptr<AsyncEvent>> events{std::move(changed)};
  if (signal.event()) events.push_back(signal.event());
  co_await AsyncEvent::wait_any(std::move(events));
}

errors::Error transfer_error(const Transfer& t) {
  if (t.upload_error) {
    errors::Error e = *t.upload_error;
    return std::move(e.context(fmt::format("error sending request for url ({})", t.url)));
  }
  if (t.body_error) {
    errors::Error e = *t.body_error;
    return std::move(e.context("error decoding response body"));
  }
  return errors::Error(fmt::format("error sending request for url ({}): {}", t.url, t.failure));
}

// Cancels the exchange when its last user lets go of it unfinished.
struct TransferOwner {
  TransferPtr t;
  explicit TransferOwner(TransferPtr transfer) : t(std::move(transfer)) {}
  TransferOwner(const TransferOwner&) = delete;
  TransferOwner& operator=(const TransferOwner&) = delete;
  ~TransferOwner() {
    bool done;
    {
      std::lock_guard lock(t->mu);
      done = t->done;
    }
    if (!done) CurlEngine::get().cancel(t);
  }
};

class TransferBody final : public BodyStream {
 public:
  TransferBody(std::shared_ptr<TransferOwner> owner, AbortSignal signal)
      : owner_(std::move(owner)), signal_(std::move(signal)) {}

  runtime::Future<std::optional<std::string>> next() override {
    if (finished_) co_return std::nullopt;
    Transfer& t = *owner_->t;
    while (true) {
      if (signal_.aborted()) {
        finish();
        throw errors::Error(FetchAborted());
      }
      std::shared_ptr<AsyncEvent> changed;
      std::optional<std::string> chunk;
      std::optional<errors::Error> error;
      bool ended = false;
      {
        std::lock_guard lock(t.mu);
        // Held-back input is decoded as the buffer empties; the connection goes on once nothing
        // is held (or so that a decoding failure ends the transfer).
        if (t.chunks.empty()) decode_held(t);
        if (!t.chunks.empty()) {
          chunk = std::move(t.chunks.front());
          t.chunks.pop_front();
          t.buffered -= chunk->size();
        }
        const bool drained = decode_held(t);
        const bool resume =
            t.recv_paused && !t.done && ((drained && t.buffered < kMaxBuffered) || t.body_error);
        if (resume) t.recv_paused = false;
        if (resume) CurlEngine::get().resume(owner_->t);
        if (!chunk && t.done) {
          ended = true;
          if (!t.cancelled && (t.result != CURLE_OK || t.body_error)) error = transfer_error(t);
        } else if (!chunk) {
          changed = t.changed;
        }
      }
      if (chunk) co_return chunk;
      if (ended) {
        // Outside the transfer's lock: letting go of the owner may take it.
        finish();
        if (error) throw std::move(*error);
        co_return std::nullopt;
      }
      co_await wait_change(std::move(changed), signal_);
    }
  }

 private:
  void finish() {
    finished_ = true;
    owner_.reset();
  }

  std::shared_ptr<TransferOwner> owner_;
  AbortSignal signal_;
  bool finished_ = false;
};

// Hands the request body to the connection one chunk at a time: the next chunk is read once the
// connection has taken the last one. Ends with the exchange.
struct Item {
  std::optional<std::string> chunk;
  std::exception_ptr error;
};

runtime::Future<void> pump_body(TransferPtr t, BodyStreamPtr body) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto wait_done = [](TransferPtr tr) -> runtime::Future<void> {
    while (true) {
      std::shared_ptr<AsyncEvent> changed;
      {
        std::lock_guard lock(tr->mu);
        if (tr->done) co_return;
        changed = tr->changed;
      }
      co_await changed->wait();
    }
  };
  // A failing item comes back as a value: `||` waits for a success and would otherwise wait on.
  auto next_item = [](BodyStream& b) -> runtime::Future<Item> {
    // Named locals: g++ 12 mis-copies braced temporaries around a co_await.
    Item item;
    try {
      std::optional<std::string> chunk = co_await b.next();
      item.chunk = std::move(chunk);
    } catch (...) {
      item.error = std::current_exception();
    }
    co_return item;
  };
  while (true) {
    runtime::Future<Item> next = next_item(*body);
    runtime::Future<void> done = wait_done(t);
    auto either = std::move(next) || std::move(done);
    auto got = co_await std::move(either);
    if (got.index() == 1) co_return;
    Item item = std::move(std::get<0>(got));
    if (item.error) {
      std::lock_guard lock(t->mu);
      try {
        std::rethrow_exception(item.error);
      } catch (...) {
        t->upload_error = errors::current_exception_as_error();
      }
      const bool resume = t->send_paused && !t->done;
      t->send_paused = false;
      if (resume) CurlEngine::get().resume(t);
      co_return;
    }
    std::optional<std::string>& chunk = item.chunk;
    {
      std::lock_guard lock(t->mu);
      if (t->done) co_return;
      if (chunk) {
        if (!chunk->empty()) t->upload.push_back(std::move(*chunk));
      } else {
        t->upload_ended = true;
      }
      const bool resume = t->send_paused;
      t->send_paused = false;
      if (resume) CurlEngine::get().resume(t);
      if (!chunk) co_return;
    }
    // Wait until the connection has taken what it was given.
    while (true) {
      std::shared_ptr<AsyncEvent> changed;
      {
        std::lock_guard lock(t->mu);
        if (t->done) co_return;
        if (t->upload.empty()) break;
        changed = t->changed;
      }
      co_await changed->wait();
    }
  }
}

void set_or_throw(CURLcode rc, std::string_view what) {
  if (rc != CURLE_OK) {
    throw errors::Error(
        fmt::format("error building the request: {}: {}", what, curl_easy_strerror(rc)));
  }
}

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
  CurlEngine& engine = CurlEngine::get();
  check_url(request.url);
  if (!is_token(request.method)) {
    throw errors::Error(fmt::format("invalid HTTP method {:?}", request.method));
  }
  auto t = std::make_shared<Transfer>();
  t->url = request.url;
  t->follows_redirects = policy_.max_redirects > 0;
  t->easy = curl_easy_init();
  if (t->easy == nullptr) throw errors::Error("could not create an HTTP request");
  // Frees the handles if setting up fails; after `start` the engine owns them.
  struct SetupGuard {
    Transfer* t;
    ~SetupGuard() {
      if (t == nullptr) return;
      curl_easy_cleanup(t->easy);
      curl_slist_free_all(t->headers);
      curl_slist_free_all(t->proxy_headers);
      t->easy = nullptr;
    }
  } guard{t.get()};
  CURL* easy = t->easy;

  bool has_accept_encoding = false;
  std::optional<curl_off_t> content_length;
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_header_value(value)) {
      throw errors::Error(fmt::format("invalid HTTP header {:?}", name));
    }
    if (eq_nocase(name, "accept-encoding")) has_accept_encoding = true;
    if (eq_nocase(name, "content-length") && request.body) {
      // libcurl writes its own Content-Length from the size given to it.
      curl_off_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec == std::errc() && end == value.data() + value.size() && n >= 0) {
        content_length = n;
        continue;
      }
    }
    // "Name;" is libcurl's way to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->headers = curl_slist_append(t->headers, line.c_str());
  }
  if (!has_accept_encoding) t->headers = curl_slist_append(t->headers, "Accept-Encoding: gzip, br");
  // No "Expect: 100-continue" round trip before a body.
  t->headers = curl_slist_append(t->headers, "Expect:");

  set_or_throw(curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()), "url");
  set_or_throw(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"), "protocols");
  set_or_throw(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"), "protocols");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headers);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, policy_.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, policy_.max_redirects);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error_buffer);
  // Keep-alive of idle pooled connections.
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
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
  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || request.body) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, content_length.value_or(-1));
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());

  guard.t = nullptr;
  auto owner = std::make_shared<TransferOwner>(t);
  engine.start(t);
  if (request.body) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, pump_body(t, std::move(request.body)), boost::asio::detached);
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
        throw transfer_error(*t);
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
