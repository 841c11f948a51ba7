#include "common/http/curl/curl_multi.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <charconv>
#include <cstring>
#include <thread>

#include "base/text/ascii.h"

namespace quorva::common::http::curl {

namespace asio = boost::asio;
using runtime::AsyncEvent;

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

bool is_header_value(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

Chunk Chunk::of(std::string text) { return of_buffer(std::move(text)); }

// ---- the transfer

Transfer::~Transfer() {
  // A transfer that never started (or was never finished by the engine) frees its own handles.
  if (easy != nullptr) curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  curl_slist_free_all(proxy_headers);
}

void Transfer::notify() {
  std::shared_ptr<AsyncEvent> ev = std::move(changed);
  changed = AsyncEvent::make();
  ev->set();
}

size_t Transfer::accept(const char* data, size_t len) {
  buffered += len;
  chunks.emplace_back(data, len);
  notify();
  return len;
}

errors::Error Transfer::error() const {
  if (upload_error) return *upload_error;
  if (body_error) return *body_error;
  return errors::Error(fmt::format("{}: {}", url, failure));
}

namespace {

// ---- libcurl's callbacks, on the strand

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
    if (t->status >= 200 && t->head_complete()) {
      t->head_ready = true;
      t->notify();
    }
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
  std::lock_guard lock(t->mu);
  if (t->body_error) return 0;  // ends the transfer with a write error
  if (t->buffered >= kMaxBuffered) {
    t->recv_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  return t->accept(data, size * n);
}

size_t on_read(char* buffer, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::lock_guard lock(t->mu);
  if (t->upload_error) return CURL_READFUNC_ABORT;
  while (!t->upload.empty() && t->upload.front().size == t->upload_offset) {
    t->upload.pop_front();
    t->upload_offset = 0;
  }
  if (t->upload.empty()) {
    if (t->upload_ended) return 0;
    t->send_paused = true;
    t->notify();
    return CURL_READFUNC_PAUSE;
  }
  const Chunk& front = t->upload.front();
  const size_t take = std::min(size * n, front.size - t->upload_offset);
  std::memcpy(buffer, front.data + t->upload_offset, take);
  t->upload_offset += take;
  t->sent->fetch_add(take);
  if (t->upload_offset == front.size) {
    t->upload.pop_front();
    t->upload_offset = 0;
    t->notify();
  }
  return take;
}

}  // namespace

void set_or_throw(CURLcode rc, std::string_view what) {
  if (rc != CURLE_OK) {
    throw errors::Error(
        fmt::format("error building the request: {}: {}", what, curl_easy_strerror(rc)));
  }
}

void prepare(Transfer& t, const RequestSetup& setup) {
  if (!is_token(setup.method)) {
    throw errors::Error(fmt::format("invalid HTTP method {:?}", setup.method));
  }
  // The handles are freed with the transfer if setting up fails.
  t.easy = curl_easy_init();
  if (t.easy == nullptr) throw errors::Error("could not create an HTTP request");
  CURL* easy = t.easy;
  std::optional<curl_off_t> length = setup.body_length;
  if (setup.headers != nullptr) {
    for (const auto& [name, value] : *setup.headers) {
      if (!is_token(name) || !is_header_value(value)) {
        throw errors::Error(fmt::format("invalid HTTP header {:?}", name));
      }
      if (text::eq_ignore_ascii_case(name, "content-length") && setup.has_body) {
        curl_off_t v = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        if (ec == std::errc() && end == value.data() + value.size() && v >= 0) {
          if (!length) length = v;
          continue;
        }
      }
      // "Name;" is libcurl's way to send a header with an empty value.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      t.headers = curl_slist_append(t.headers, line.c_str());
    }
  }
  // No "Expect: 100-continue" round trip before a body.
  t.headers = curl_slist_append(t.headers, "Expect:");

  set_or_throw(curl_easy_setopt(easy, CURLOPT_URL, t.url.c_str()), "url");
  set_or_throw(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"), "protocols");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error_buffer);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  if (setup.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (setup.method != "GET" || setup.has_body) {
    const std::string method(setup.method);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (setup.has_body) {
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, length.value_or(-1));
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
}

// ---- the engine, on its strand

struct CurlMulti::State : std::enable_shared_from_this<CurlMulti::State> {
  using Strand = asio::strand<asio::any_io_executor>;

  struct Socket {
    std::unique_ptr<asio::posix::stream_descriptor> descriptor;
    int what = 0;
    bool reading = false;
    bool writing = false;
    uint64_t generation = 0;
  };

  explicit State(asio::any_io_executor executor)
      : strand(asio::make_strand(std::move(executor))), timer(strand) {
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi = curl_multi_init();
    if (multi == nullptr) throw errors::Error("could not create the HTTP client");
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &State::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &State::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  ~State() {
    for (auto& [fd, s] : sockets) release(s);
    sockets.clear();
    for (auto& [easy, t] : active) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
    }
    curl_multi_cleanup(multi);
  }

  void action(curl_socket_t fd, int mask) {
    int running = 0;
    curl_multi_socket_action(multi, fd, mask, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active.find(msg->easy_handle);
      if (it == active.end()) continue;
      TransferPtr t = it->second;
      finish(t, msg->data.result, false);
    }
  }

  // Takes the transfer out of the multi handle, frees its handles and wakes its waiters.
  void finish(const TransferPtr& t, CURLcode result, bool cancelled) {
    long connect_code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    curl_multi_remove_handle(multi, t->easy);
    active.erase(t->easy);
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
    t->finished();
    t->notify();
  }

  // The descriptor stays open: it belongs to libcurl.
  static void release(Socket& s) {
    if (!s.descriptor) return;
    boost::system::error_code ignored;
    s.descriptor->cancel(ignored);
    s.descriptor->release();
    s.descriptor.reset();
  }

  void arm(curl_socket_t fd) {
    auto it = sockets.find(fd);
    if (it == sockets.end()) return;
    Socket& s = it->second;
    const uint64_t generation = s.generation;
    auto wait = [this, fd, generation](asio::posix::descriptor_base::wait_type type, bool& flag,
                                       int mask) {
      Socket& s = sockets[fd];
      flag = true;
      s.descriptor->async_wait(
          type, asio::bind_executor(strand, [weak = weak_from_this(), fd, generation,
                                             mask](const boost::system::error_code& ec) {
            auto self = weak.lock();
            if (!self) return;
            auto it = self->sockets.find(fd);
            if (it == self->sockets.end() || it->second.generation != generation) return;
            (mask == CURL_CSELECT_IN ? it->second.reading : it->second.writing) = false;
            if (ec == asio::error::operation_aborted) return;
            self->action(fd, ec ? CURL_CSELECT_ERR : mask);
            self->arm(fd);
          }));
    };
    if ((s.what & CURL_POLL_IN) && !s.reading) {
      wait(asio::posix::descriptor_base::wait_read, s.reading, CURL_CSELECT_IN);
    }
    auto again = sockets.find(fd);
    if (again == sockets.end()) return;
    Socket& w = again->second;
    if ((w.what & CURL_POLL_OUT) && !w.writing) {
      wait(asio::posix::descriptor_base::wait_write, w.writing, CURL_CSELECT_OUT);
    }
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<State*>(user);
    if (what == CURL_POLL_REMOVE) {
      auto it = self->sockets.find(fd);
      if (it != self->sockets.end()) {
        release(it->second);
        self->sockets.erase(it);
      }
      return 0;
    }
    Socket& s = self->sockets[fd];
    if (!s.descriptor) {
      s.descriptor = std::make_unique<asio::posix::stream_descriptor>(self->strand, fd);
      s.generation = ++self->next_generation;
    }
    s.what = what;
    self->arm(fd);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<State*>(user);
    if (timeout_ms < 0) {
      self->timer.cancel();
      return 0;
    }
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer.async_wait([weak = self->weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self || ec == asio::error::operation_aborted) return;
      self->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  Strand strand;
  asio::steady_timer timer;
  CURLM* multi = nullptr;
  std::map<curl_socket_t, Socket> sockets;
  uint64_t next_generation = 0;
  std::map<CURL*, TransferPtr> active;
};

CurlMulti::CurlMulti(runtime::asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {}

CurlMulti::~CurlMulti() = default;

std::shared_ptr<CurlMulti> CurlMulti::shared() {
  // Lives as long as the process: transfers may still run while it exits.
  struct Shared {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::shared_ptr<CurlMulti> engine;
    Shared() {
      engine = std::make_shared<CurlMulti>(context.get_executor());
      std::thread([this] { context.run(); }).detach();
    }
  };
  static Shared* shared = new Shared();
  return shared->engine;
}

void CurlMulti::start(TransferPtr t) {
  asio::post(state_->strand, [weak = std::weak_ptr(state_), t = std::move(t)] {
    auto self = weak.lock();
    if (!self) return;
    self->active.emplace(t->easy, t);
    if (curl_multi_add_handle(self->multi, t->easy) != CURLM_OK) {
      self->finish(t, CURLE_FAILED_INIT, false);
    }
  });
}

void CurlMulti::cancel(TransferPtr t) {
  asio::post(state_->strand, [weak = std::weak_ptr(state_), t = std::move(t)] {
    auto self = weak.lock();
    if (self && self->active.count(t->easy) != 0) self->finish(t, CURLE_ABORTED_BY_CALLBACK, true);
  });
}

void CurlMulti::resume(TransferPtr t) {
  asio::post(state_->strand, [weak = std::weak_ptr(state_), t = std::move(t)] {
    auto self = weak.lock();
    if (self && self->active.count(t->easy) != 0) curl_easy_pause(t->easy, CURLPAUSE_CONT);
  });
}

// ---- the caller's side

TransferOwner::~TransferOwner() {
  bool done;
  {
    std::lock_guard lock(t_->mu);
    done = t_->done;
  }
  if (!done) engine_->cancel(t_);
}

ReadStep read_step(const TransferOwner& owner) {
  Transfer& t = owner.transfer();
  ReadStep step;
  bool resume = false;
  {
    std::lock_guard lock(t.mu);
    // Held-back input is moved on as the buffer empties; the connection goes on once nothing
    // is held (or so that a failure of the body ends the transfer).
    if (t.chunks.empty()) t.refill();
    if (!t.chunks.empty()) {
      step.chunk = std::move(t.chunks.front());
      t.chunks.pop_front();
      t.buffered -= step.chunk->size();
    }
    const bool drained = t.refill();
    resume = t.recv_paused && !t.done &&
             ((drained && t.buffered < kMaxBuffered) || t.body_error.has_value());
    if (resume) t.recv_paused = false;
    if (!step.chunk && t.done) {
      step.ended = true;
      if (!t.cancelled && (t.result != CURLE_OK || t.body_error)) step.error = t.error();
    } else if (!step.chunk) {
      step.changed = t.changed;
    }
  }
  if (resume) owner.engine().resume(owner.ptr());
  return step;
}

runtime::Future<void> wait_done(TransferPtr t) {
  while (true) {
    std::shared_ptr<AsyncEvent> changed;
    {
      std::lock_guard lock(t->mu);
      if (t->done) co_return;
      changed = t->changed;
    }
    co_await changed->wait();
  }
}

namespace {

// A failing read comes back as a value: `||` waits for a success and would otherwise wait on.
struct Item {
  std::optional<Chunk> chunk;
  std::exception_ptr error;
};

runtime::Future<Item> next_item(UploadSource& body) {
  // Named locals: g++ 12 mis-copies braced temporaries around a co_await.
  Item item;
  try {
    std::optional<Chunk> chunk = co_await body.next();
    item.chunk = std::move(chunk);
  } catch (...) {
    item.error = std::current_exception();
  }
  co_return item;
}

}  // namespace

runtime::Future<void> pump_body(std::shared_ptr<CurlMulti> engine, TransferPtr t,
                                std::unique_ptr<UploadSource> body) {
  using namespace boost::asio::experimental::awaitable_operators;
  while (true) {
    runtime::Future<Item> next = next_item(*body);
    runtime::Future<void> done = wait_done(t);
    auto either = std::move(next) || std::move(done);
    auto got = co_await std::move(either);
    if (got.index() == 1) co_return;
    Item item = std::move(std::get<0>(got));
    std::optional<errors::Error> failed;
    if (item.error) {
      try {
        std::rethrow_exception(item.error);
      } catch (...) {
        failed = errors::current_exception_as_error();
      }
    }
    bool resume = false;
    {
      std::lock_guard lock(t->mu);
      if (t->done) co_return;
      if (failed) {
        t->upload_error = std::move(*failed);
      } else if (item.chunk) {
        if (item.chunk->size != 0) t->upload.push_back(std::move(*item.chunk));
      } else {
        t->upload_ended = true;
      }
      resume = t->send_paused;
      t->send_paused = false;
    }
    if (resume) engine->resume(t);
    if (failed || !item.chunk) co_return;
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

}  // namespace quorva::common::http::curl
