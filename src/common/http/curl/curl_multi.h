#pragma once
// libcurl's multi interface driven by an Asio executor, shared by the process's HTTP clients
// (fetch, the AWS transport). libcurl names the sockets it wants watched and the time-out it
// wants; a strand waits on those descriptors and that timer and hands readiness back with
// curl_multi_socket_action, so any number of transfers share the executor's threads.
//
// A `Transfer` is one exchange: its easy handle, the response head and the streamed body as
// the connection delivers them, and the request body as a caller's task hands it over. The
// easy handle is touched only on the strand; the rest is guarded by the transfer's mutex, and
// every change wakes the waiters of `changed`. Clients derive from it to decode bodies, keep a
// whole body, or phrase their errors.
#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"

namespace quorva::common::http::curl {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// An HTTP token (a method or a header name).
bool is_token(std::string_view s);
// A header value may hold tabs and any byte but the controls (CR, LF and NUL above all).
bool is_header_value(std::string_view s);

// Bytes of response body held for the reader before the connection is paused.
inline constexpr size_t kMaxBuffered = 1 << 20;

// Request bytes handed to the connection, kept alive by whatever holds them.
struct Chunk {
  std::shared_ptr<const void> owner;
  const char* data = nullptr;
  size_t size = 0;

  static Chunk of(std::string text);
  template <typename T>
  static Chunk of_buffer(T buffer) {
    auto held = std::make_shared<const T>(std::move(buffer));
    return Chunk{held, reinterpret_cast<const char*>(held->data()), held->size()};
  }
};

class CurlMulti;

struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  virtual ~Transfer();

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* proxy_headers = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::string url;
  // Request body bytes the connection has taken.
  std::shared_ptr<std::atomic<uint64_t>> sent = std::make_shared<std::atomic<uint64_t>>(0);

  std::mutex mu;
  // Set and replaced on every change; waiters take the current one.
  std::shared_ptr<runtime::AsyncEvent> changed = runtime::AsyncEvent::make();
  // The head of the response being received.
  uint16_t status = 0;
  HeaderList response_headers;
  bool head_ready = false;
  // The response body not yet taken by the reader.
  std::deque<std::string> chunks;
  size_t buffered = 0;
  bool recv_paused = false;
  // The request body: chunks handed over and not yet taken by the connection.
  std::deque<Chunk> upload;
  size_t upload_offset = 0;
  bool upload_ended = false;
  bool send_paused = false;
  std::optional<errors::Error> upload_error;
  // Making sense of the response body failed (decoding): ends the transfer.
  std::optional<errors::Error> body_error;
  // The end of the exchange.
  bool done = false;
  bool cancelled = false;
  CURLcode result = CURLE_OK;
  long connect_code = 0;
  std::string failure;

  void notify();

  // ---- hooks, each under `mu`

  // A blank line ended a head with a final status (2xx and up): true when it is the response's
  // head (false for a redirect that is followed).
  virtual bool head_complete() { return true; }
  // Takes response bytes once the reader's buffer has room: their length, 0 to fail the
  // transfer, or CURL_WRITEFUNC_PAUSE.
  virtual size_t accept(const char* data, size_t len);
  // Moves bytes held back into `chunks` as the reader takes them: true once nothing is held.
  virtual bool refill() { return true; }
  // The exchange has ended (`done` and its outcome are set).
  virtual void finished() {}
  // The failure to report for a transfer that ended badly.
  virtual errors::Error error() const;
};
using TransferPtr = std::shared_ptr<Transfer>;

// What a request sets on a transfer before it starts.
struct RequestSetup {
  std::string_view method;
  const HeaderList* headers = nullptr;
  bool has_body = false;
  // The body's length when known; chunked otherwise.
  std::optional<curl_off_t> body_length;
};

// Makes the easy handle and sets the request's method, URL, headers, body and the callbacks
// on it. A Content-Length header of a request with a body sets the body's length (libcurl
// writes the header itself). Throws for a method or header that is not valid HTTP; the handles
// are then freed.
void prepare(Transfer& t, const RequestSetup& setup);

// Throws a clear error when setting an option failed.
void set_or_throw(CURLcode rc, std::string_view what);

class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
 public:
  explicit CurlMulti(runtime::asio::any_io_executor executor);
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  // The engine of the process: an executor of its own, run by one thread, so it serves callers
  // of every runtime and outlives them (transfers may still run while the process exits).
  static std::shared_ptr<CurlMulti> shared();

  // Commands, from any thread; they run on the strand.
  void start(TransferPtr t);
  void cancel(TransferPtr t);
  void resume(TransferPtr t);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Cancels the exchange when its last user lets go of it unfinished.
class TransferOwner {
 public:
  TransferOwner(std::shared_ptr<CurlMulti> engine, TransferPtr t)
      : engine_(std::move(engine)), t_(std::move(t)) {}
  TransferOwner(const TransferOwner&) = delete;
  TransferOwner& operator=(const TransferOwner&) = delete;
  ~TransferOwner();

  Transfer& transfer() const { return *t_; }
  const TransferPtr& ptr() const { return t_; }
  CurlMulti& engine() const { return *engine_; }

 private:
  std::shared_ptr<CurlMulti> engine_;
  TransferPtr t_;
};

// One step of reading a streamed response body, taken under the transfer's lock: the next
// chunk, or the end (with the failure to report), or the event to wait on. Resumes a paused
// connection once the reader made room.
struct ReadStep {
  std::optional<std::string> chunk;
  bool ended = false;
  std::optional<errors::Error> error;
  std::shared_ptr<runtime::AsyncEvent> changed;
};
ReadStep read_step(const TransferOwner& owner);

// The request body, read while it is sent. Throws when it fails.
class UploadSource {
 public:
  virtual ~UploadSource() = default;
  virtual runtime::Future<std::optional<Chunk>> next() = 0;
};

// Hands the request body to the connection one chunk at a time: the next chunk is read once
// the connection has taken the last one. Ends with the exchange; a failing body aborts it.
runtime::Future<void> pump_body(std::shared_ptr<CurlMulti> engine, TransferPtr t,
                                std::unique_ptr<UploadSource> body);

// Completes once the transfer has ended.
runtime::Future<void> wait_done(TransferPtr t);

}  // namespace quorva::common::http::curl
