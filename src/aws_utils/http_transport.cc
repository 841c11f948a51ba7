#include "aws_utils/http_transport.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cctype>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "common/runtime/sync.h"

namespace quorva::aws_utils {

namespace asio = boost::asio;
using runtime::AsyncEvent;

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(k[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return v;
  }
  return std::nullopt;
}

namespace {

// Response bytes held for a reader of a streamed body before the connection is paused.
constexpr size_t kMaxBuffered = 1 << 20;

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool ok =
        std::isalnum(c) != 0 ||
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

// One exchange. Its curl handles and the request body are touched only on the engine's strand
// (libcurl's callbacks run there); everything below `mu` is shared with the caller's task.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::string url;
  bool stream_response = false;

  // A body held in memory, sent from `bytes_offset` on (strand only).
  storage::Bytes bytes;
  size_t bytes_offset = 0;
  bool has_bytes = false;

  std::mutex mu;
  // Set and replaced on every change; waiters take the current one.
  std::shared_ptr<AsyncEvent> changed = AsyncEvent::make();
  uint16_t status = 0;
  Headers response_headers;
  bool head_ready = false;
  // The whole body, when not streamed.
  std::string body;
  // Streamed body not yet taken by the reader.
  std::deque<std::string> chunks;
  size_t buffered = 0;
  bool recv_paused = false;
  // A streamed request body: chunks handed over by the pump and not yet taken by the connection.
  std::deque<storage::Bytes> upload;
  size_t upload_offset = 0;
  bool upload_ended = false;
  bool send_paused = false;
  std::optional<errors::Error> upload_error;
  bool done = false;
  bool cancelled = false;
  CURLcode result = CURLE_OK;
  std::string failure;

  void notify() {
    std::shared_ptr<AsyncEvent> ev = std::move(changed);
    changed = AsyncEvent::make();
    ev->set();
  }
};
using TransferPtr = std::shared_ptr<Transfer>;

}  // namespace

// libcurl's multi interface on a strand: libcurl names the sockets it wants watched and the
// time-out it wants; the strand waits on those descriptors and that timer and hands readiness
// back with curl_multi_socket_action.
struct HttpTransport::Engine : std::enable_shared_from_this<HttpTransport::Engine> {
  using Strand = asio::strand<asio::any_io_executor>;

  struct Socket {
    std::unique_ptr<asio::posix::stream_descriptor> descriptor;
    int what = 0;
    bool reading = false;
    bool writing = false;
    uint64_t generation = 0;
  };

  explicit Engine(asio::any_io_executor executor)
      : strand(asio::make_strand(std::move(executor))), timer(strand) {
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi = curl_multi_init();
    if (multi == nullptr) throw errors::Error("could not create the HTTP client");
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  ~Engine() {
    for (auto& [fd, s] : sockets) release(s);
    sockets.clear();
    for (auto& [easy, t] : active) {
      curl_multi_remove_handle(multi, easy);
      cleanup(*t);
    }
    curl_multi_cleanup(multi);
  }

  // ---- commands, from any thread

  void start(TransferPtr t) {
    asio::post(strand, [weak = weak_from_this(), t = std::move(t)] {
      auto self = weak.lock();
      if (!self) return;
      self->active.emplace(t->easy, t);
      if (curl_multi_add_handle(self->multi, t->easy) != CURLM_OK) {
        self->finish(t, CURLE_FAILED_INIT, false);
      }
    });
  }
  void cancel(TransferPtr t) {
    asio::post(strand, [weak = weak_from_this(), t = std::move(t)] {
      auto self = weak.lock();
      if (self && self->active.count(t->easy) != 0)
        self->finish(t, CURLE_ABORTED_BY_CALLBACK, true);
    });
  }
  void resume(TransferPtr t) {
    asio::post(strand, [weak = weak_from_this(), t = std::move(t)] {
      auto self = weak.lock();
      if (self && self->active.count(t->easy) != 0) curl_easy_pause(t->easy, CURLPAUSE_CONT);
    });
  }

  // ---- on the strand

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

  void finish(const TransferPtr& t, CURLcode result, bool cancelled) {
    curl_multi_remove_handle(multi, t->easy);
    active.erase(t->easy);
    std::string failure = t->error_buffer[0] != '\0' ? std::string(t->error_buffer)
                                                     : std::string(curl_easy_strerror(result));
    cleanup(*t);
    std::lock_guard lock(t->mu);
    t->done = true;
    t->cancelled = cancelled;
    t->result = result;
    t->failure = std::move(failure);
    t->notify();
  }

  static void cleanup(Transfer& t) {
    curl_easy_cleanup(t.easy);
    curl_slist_free_all(t.headers);
    t.easy = nullptr;
    t.headers = nullptr;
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
    auto* self = static_cast<Engine*>(user);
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
    auto* self = static_cast<Engine*>(user);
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

namespace {

using Engine = HttpTransport::Engine;

// ---- libcurl's callbacks, on the strand

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::lock_guard lock(t->mu);
  if (line.starts_with("HTTP/")) {
    // A new head (after a 1xx answer).
    t->response_headers.clear();
    t->status = 0;
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      unsigned v = 0;
      std::from_chars(line.data() + sp + 1, line.data() + line.size(), v);
      t->status = static_cast<uint16_t>(v);
    }
  } else if (line.empty()) {
    if (t->status >= 200) {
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
  const size_t len = size * n;
  std::lock_guard lock(t->mu);
  if (!t->stream_response) {
    t->body.append(data, len);
    return len;
  }
  if (t->buffered >= kMaxBuffered) {
    t->recv_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->buffered += len;
  t->chunks.emplace_back(data, len);
  t->notify();
  return len;
}

size_t on_read(char* buffer, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t room = size * n;
  if (t->has_bytes) {
    const size_t take = std::min(room, t->bytes.size() - t->bytes_offset);
    if (take > 0) std::memcpy(buffer, t->bytes.data() + t->bytes_offset, take);
    t->bytes_offset += take;
    return take;
  }
  std::lock_guard lock(t->mu);
  if (t->upload_error) return CURL_READFUNC_ABORT;
  while (!t->upload.empty() && t->upload.front().size() == t->upload_offset) {
    t->upload.pop_front();
    t->upload_offset = 0;
  }
  if (t->upload.empty()) {
    if (t->upload_ended) return 0;
    t->send_paused = true;
    t->notify();
    return CURL_READFUNC_PAUSE;
  }
  const storage::Bytes& front = t->upload.front();
  const size_t take = std::min(room, front.size() - t->upload_offset);
  std::memcpy(buffer, front.data() + t->upload_offset, take);
  t->upload_offset += take;
  if (t->upload_offset == front.size()) {
    t->upload.pop_front();
    t->upload_offset = 0;
    t->notify();
  }
  return take;
}

// ---- the caller's side

errors::Error transfer_error(const Transfer& t) {
  if (t.upload_error) {
    errors::Error e = *t.upload_error;
    return std::move(e.context(fmt::format("error sending the request body to {}", t.url)));
  }
  const bool timed_out = t.result == CURLE_OPERATION_TIMEDOUT;
  return errors::Error(TransportError(fmt::format("{}: {}", t.url, t.failure), timed_out));
}

// Cancels the exchange when its last user lets go of it unfinished.
struct TransferOwner {
  std::shared_ptr<Engine> engine;
  TransferPtr t;
  TransferOwner(std::shared_ptr<Engine> e, TransferPtr transfer)
      : engine(std::move(e)), t(std::move(transfer)) {}
  TransferOwner(const TransferOwner&) = delete;
  TransferOwner& operator=(const TransferOwner&) = delete;
  ~TransferOwner() {
    bool done;
    {
      std::lock_guard lock(t->mu);
      done = t->done;
    }
    if (!done) engine->cancel(t);
  }
};

class TransferBody final : public storage::ByteStream {
 public:
  explicit TransferBody(std::shared_ptr<TransferOwner> owner) : owner_(std::move(owner)) {}

  runtime::Future<std::optional<storage::StreamItem>> next() override {
    if (!owner_) co_return std::nullopt;
    Transfer& t = *owner_->t;
    while (true) {
      std::shared_ptr<AsyncEvent> changed;
      std::optional<std::string> chunk;
      std::optional<errors::Error> error;
      bool ended = false;
      bool resume = false;
      {
        std::lock_guard lock(t.mu);
        if (!t.chunks.empty()) {
          chunk = std::move(t.chunks.front());
          t.chunks.pop_front();
          t.buffered -= chunk->size();
        }
        if (t.recv_paused && !t.done && t.buffered < kMaxBuffered) {
          t.recv_paused = false;
          resume = true;
        }
        if (!chunk && t.done) {
          ended = true;
          if (!t.cancelled && t.result != CURLE_OK) error = transfer_error(t);
        } else if (!chunk) {
          changed = t.changed;
        }
      }
      if (resume) owner_->engine->resume(owner_->t);
      if (chunk) {
        storage::StreamItem item{storage::Bytes(std::move(*chunk))};
        co_return item;
      }
      if (ended) {
        owner_.reset();
        if (error) {
          storage::StreamItem item{std::move(*error)};
          co_return item;
        }
        co_return std::nullopt;
      }
      co_await changed->wait();
    }
  }

 private:
  std::shared_ptr<TransferOwner> owner_;
};

// Hands a streamed request body to the connection one chunk at a time: the next chunk is read
// once the connection has taken the last one. Ends with the exchange.
struct PumpItem {
  std::optional<storage::StreamItem> item;
  std::exception_ptr error;
};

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

runtime::Future<PumpItem> next_item(storage::ByteStream& body) {
  PumpItem out;
  try {
    std::optional<storage::StreamItem> item = co_await body.next();
    out.item = std::move(item);
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

runtime::Future<void> pump_body(std::shared_ptr<Engine> engine, TransferPtr t,
                                storage::ByteStreamPtr body) {
  using namespace boost::asio::experimental::awaitable_operators;
  while (true) {
    runtime::Future<PumpItem> next = next_item(*body);
    runtime::Future<void> done = wait_done(t);
    auto either = std::move(next) || std::move(done);
    auto got = co_await std::move(either);
    if (got.index() == 1) co_return;
    PumpItem item = std::move(std::get<0>(got));
    std::optional<errors::Error> failed;
    if (item.error) {
      try {
        std::rethrow_exception(item.error);
      } catch (...) {
        failed = errors::current_exception_as_error();
      }
    } else if (item.item && std::holds_alternative<errors::Error>(*item.item)) {
      failed = std::get<errors::Error>(*item.item);
    }
    bool resume = false;
    {
      std::lock_guard lock(t->mu);
      if (t->done) co_return;
      if (failed) {
        t->upload_error = std::move(*failed);
      } else if (item.item) {
        storage::Bytes& bytes = std::get<storage::Bytes>(*item.item);
        if (!bytes.empty()) t->upload.push_back(std::move(bytes));
      } else {
        t->upload_ended = true;
      }
      resume = t->send_paused;
      t->send_paused = false;
    }
    if (resume) engine->resume(t);
    if (failed || !item.item) co_return;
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

}  // namespace

HttpTransport::HttpTransport(runtime::asio::any_io_executor executor)
    : engine_(std::make_shared<Engine>(std::move(executor))) {}

HttpTransport::~HttpTransport() = default;

std::shared_ptr<HttpTransport> HttpTransport::shared() {
  // Lives as long as the process: requests may still run while it exits.
  struct Shared {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::shared_ptr<HttpTransport> transport;
    Shared() {
      transport = std::make_shared<HttpTransport>(context.get_executor());
      std::thread([this] { context.run(); }).detach();
    }
  };
  static Shared* shared = new Shared();
  return shared->transport;
}

runtime::Future<TransportResponse> HttpTransport::send(TransportRequest request) {
  if (!is_token(request.method)) {
    throw errors::Error(fmt::format("invalid HTTP method {:?}", request.method));
  }
  auto t = std::make_shared<Transfer>();
  t->url = request.url;
  t->stream_response = request.stream_response;
  t->easy = curl_easy_init();
  if (t->easy == nullptr) throw errors::Error("could not create an HTTP request");
  struct SetupGuard {
    Transfer* t;
    ~SetupGuard() {
      if (t != nullptr) Engine::cleanup(*t);
    }
  } guard{t.get()};
  CURL* easy = t->easy;

  std::optional<uint64_t> body_length;
  if (const auto* bytes = std::get_if<storage::Bytes>(&request.body)) {
    t->bytes = *bytes;
    t->has_bytes = true;
    body_length = bytes->size();
  } else if (const auto* stream = std::get_if<StreamBody>(&request.body)) {
    if (!stream->stream) throw errors::Error("a streamed request body needs a stream");
    body_length = stream->length;
  }
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_header_value(value)) {
      throw errors::Error(fmt::format("invalid HTTP header {:?}", name));
    }
    // libcurl writes Content-Length itself, from the body's length.
    if (find_header({{name, value}}, "content-length")) continue;
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->headers = curl_slist_append(t->headers, line.c_str());
  }
  // No "Expect: 100-continue" round trip before a body; no Accept header of libcurl's own.
  t->headers = curl_slist_append(t->headers, "Expect:");

  set_or_throw(curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()), "url");
  set_or_throw(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"), "protocols");
  // The path goes out as given: S3 keys may hold "." and ".." segments, which libcurl would
  // otherwise fold away (and so name another object).
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headers);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error_buffer);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  // Larger pieces than libcurl's defaults (64 KiB up, 16 KiB down): parts are megabytes.
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 1L << 20);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L << 10);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
  if (request.timeout) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*request.timeout);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, ms.count())));
  }
  if (request.connect_timeout) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*request.connect_timeout);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(1, ms.count())));
  }
  const bool has_body = !std::holds_alternative<std::monostate>(request.body);
  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || has_body) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (has_body) {
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE,
                     body_length ? static_cast<curl_off_t>(*body_length) : curl_off_t{-1});
  } else if (request.method == "PUT" || request.method == "POST") {
    // An empty body, with its length said.
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, curl_off_t{0});
    t->has_bytes = true;
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());

  guard.t = nullptr;
  auto owner = std::make_shared<TransferOwner>(engine_, t);
  engine_->start(t);
  if (auto* stream = std::get_if<StreamBody>(&request.body)) {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, pump_body(engine_, t, std::move(stream->stream)), asio::detached);
  }

  while (true) {
    std::shared_ptr<AsyncEvent> changed;
    {
      std::lock_guard lock(t->mu);
      if (t->done) {
        if (t->cancelled || t->result != CURLE_OK) throw transfer_error(*t);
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
