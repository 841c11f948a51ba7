#pragma once
// The running request's state, kept in a context slot while a request scope is open, and the
// byte streams that carry bodies between the host and the script.
//
// A stream is named by a version-4 UUID drawn from the environment's generator. One side appends
// chunks and marks it done (or the host fails it); one reader at a time consumes it: a script
// promise (answered once, then gone) or a host channel (fed every chunk until the end or an
// error). A second reader is refused and the first kept, so that a body is never cut short by a
// reader that replaced it.
//
// Bytes not yet consumed count towards the request's memory: those queued in the table and those
// sent into a host channel and not yet taken by its reader (an HTTP response streamed to a slow
// client). A stream past ISOLATE_MAX_USER_HEAP_SIZE of them fails.
//
// Everything here runs on the isolate's thread, except the receiving end of a host channel.
#include <v8.h>

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error/error.h"
#include "common/runtime/runtime.h"
#include "isolate/channels.h"
#include "isolate/js_environment.h"

namespace quorva::isolate {

using StreamId = runtime::Uuid;
// Lower-case hyphenated.
inline std::string stream_id_text(const StreamId& id) { return runtime::format_uuid(id); }
// The text form above (either case); none for any other text.
std::optional<StreamId> parse_stream_id(std::string_view text);
// Sets the version (4) and variant bits of `bytes`.
StreamId stream_id_from_bytes(std::array<uint8_t, 16> bytes);

// Immutable, shared byte chunks: moved between queue and channel, copied only into a script.
using Chunk = std::shared_ptr<const std::string>;
inline Chunk make_chunk(std::string bytes) {
  return std::make_shared<const std::string>(std::move(bytes));
}

struct ReadableStream {
  std::deque<Chunk> parts;
  bool done = false;
  size_t queued_bytes = 0;
};

// What a host reader receives: a chunk or the stream's error; the channel's end is the end.
using StreamItem = std::variant<Chunk, errors::Error>;

// The host's end of a stream it reads. Its bytes count as unconsumed until taken.
class HostStreamReceiver {
 public:
  // The next chunk or error; none once the stream has ended.
  runtime::Future<std::optional<StreamItem>> recv();
  std::optional<StreamItem> try_recv();
  size_t unconsumed_bytes() const { return unconsumed_->load(); }

 private:
  friend class StreamListener;
  HostStreamReceiver(Mpsc<StreamItem>::Receiver rx, std::shared_ptr<std::atomic<size_t>> unconsumed)
      : rx_(std::move(rx)), unconsumed_(std::move(unconsumed)) {}
  void taken(const std::optional<StreamItem>& item);
  Mpsc<StreamItem>::Receiver rx_;
  std::shared_ptr<std::atomic<size_t>> unconsumed_;
};

// The one reader of a stream.
class StreamListener {
 public:
  static StreamListener script(v8::Global<v8::Promise::Resolver> resolver) {
    return StreamListener(std::move(resolver));
  }
  // A host reader and the end its consumer reads from.
  static std::pair<StreamListener, HostStreamReceiver> host();

  bool is_script() const { return std::holds_alternative<v8::Global<v8::Promise::Resolver>>(v_); }
  v8::Global<v8::Promise::Resolver>& resolver() {
    return std::get<v8::Global<v8::Promise::Resolver>>(v_);
  }
  // Host reader: sends (a send to a gone consumer is dropped) and counts a chunk as unconsumed.
  void send(StreamItem item);
  size_t unconsumed_bytes() const;

 private:
  struct Host {
    Mpsc<StreamItem>::Sender tx;
    std::shared_ptr<std::atomic<size_t>> unconsumed;
  };
  explicit StreamListener(v8::Global<v8::Promise::Resolver> r) : v_(std::move(r)) {}
  explicit StreamListener(Host h) : v_(std::move(h)) {}
  std::variant<v8::Global<v8::Promise::Resolver>, Host> v_;
};

// What every environment's request state holds besides the environment itself.
class RequestStateBase {
 public:
  explicit RequestStateBase(runtime::RuntimePtr rt) : rt(std::move(rt)) {}
  RequestStateBase(RequestStateBase&&) noexcept = default;
  RequestStateBase& operator=(RequestStateBase&&) noexcept = default;
  virtual ~RequestStateBase() = default;
  virtual JsEnvironment& js_environment() = 0;

  // The queued chunks and their queue slots, the readers, and the bytes sent to host readers and
  // not yet taken by them.
  size_t streams_heap_size() const;

  runtime::RuntimePtr rt;
  std::map<StreamId, std::variant<ReadableStream, errors::Error>> streams;
  std::map<StreamId, StreamListener> stream_listeners;
  struct RequestStream {
    StreamId id;
    uint64_t bytes = 0;
  };
  std::optional<RequestStream> request_stream;
  // `console.time` labels and their start times, and the bytes of the labels held.
  std::map<std::string, runtime::UnixTimestamp> console_timers;
  size_t console_timers_heap_size = 0;
};

// The state of a request of environment E (a `JsEnvironment`). Each E is its own slot type, so a
// lookup for another environment finds nothing.
template <typename E>
class RequestState final : public RequestStateBase {
 public:
  RequestState(runtime::RuntimePtr rt, E environment)
      : RequestStateBase(std::move(rt)), environment(std::move(environment)) {}
  RequestState(RequestState&&) noexcept = default;
  RequestState& operator=(RequestState&&) noexcept = default;
  JsEnvironment& js_environment() override { return environment; }
  E environment;
};

// The stream operations. Each runs inside a handle scope of the context the state belongs to and
// ends by delivering what it made ready (`update_stream_listeners`).
//
// A new open, empty stream; the environment's refusal of randomness is thrown.
StreamId create_stream(RequestStateBase& state);
// The same, recorded as the request's body stream with a byte count of 0.
StreamId create_request_stream(RequestStateBase& state);
// Appends `chunk` (if any) and marks the stream done when `done`. Throws "unrecognized stream id
// {}" for an unknown or failed stream, "stream {} is already done" for a done one (the chunk is
// dropped), and fails the stream when it holds more than ISOLATE_MAX_USER_HEAP_SIZE bytes that
// its reader has not consumed.
void extend_stream(v8::Local<v8::Context> context, RequestStateBase& state, const StreamId& id,
                   std::optional<Chunk> chunk, bool done);
// Registers the reader and delivers. A second reader ("cannot read from the same stream twice")
// and a reader of a stream that does not exist ("listening on nonexistent stream") are refused
// with that error, which a host reader also receives; the first reader stays.
void new_stream_listener(v8::Local<v8::Context> context, RequestStateBase& state,
                         const StreamId& id, StreamListener listener);
// Puts `error` in place of the stream (its queued chunks dropped) and delivers it.
void error_stream(v8::Local<v8::Context> context, RequestStateBase& state, const StreamId& id,
                  errors::Error error);
// Hands every chunk that can be delivered to its reader, in sweeps over the readers in id order
// until one delivers nothing.
void update_stream_listeners(v8::Local<v8::Context> context, RequestStateBase& state);

}  // namespace quorva::isolate
