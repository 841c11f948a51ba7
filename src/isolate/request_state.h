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
// client, a body written into a fetch that sends slowly). The stream whose chunk takes the
// request past ISOLATE_MAX_USER_HEAP_SIZE of them fails.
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
#include "isolate/js_environment.h"
#include "isolate/streams.h"

namespace quorva::isolate {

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
  // The bytes no reader has consumed yet: queued in the table or held in a host channel (also
  // one whose stream has ended or failed since, until its consumer takes them or goes).
  size_t unconsumed_stream_bytes() const { return queued_bytes + host_unconsumed->load(); }

  runtime::RuntimePtr rt;
  std::map<StreamId, std::variant<ReadableStream, errors::Error>> streams;
  std::map<StreamId, StreamListener> stream_listeners;
  // The bytes of the chunks queued in `streams`.
  size_t queued_bytes = 0;
  // The bytes in the channels of this request's host readers that their consumers have not
  // taken; the channels update it from the consumers' threads.
  std::shared_ptr<std::atomic<size_t>> host_unconsumed = std::make_shared<std::atomic<size_t>>(0);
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

// A copy of `bytes` in a new Uint8Array, within the isolate's ArrayBuffer budget (past it:
// "Array buffer allocation failed").
v8::Local<v8::Uint8Array> bytes_to_script(v8::Isolate* isolate, std::string_view bytes);

// The stream operations. Each runs inside a handle scope of the context the state belongs to and
// ends by delivering what it made ready (`update_stream_listeners`).
//
// A new open, empty stream; the environment's refusal of randomness is thrown.
StreamId create_stream(RequestStateBase& state);
// The same, recorded as the request's body stream with a byte count of 0.
StreamId create_request_stream(RequestStateBase& state);
// Appends `chunk` (if any) and marks the stream done when `done`. Throws "unrecognized stream id
// {}" for an unknown or failed stream, "stream {} is already done" for a done one (the chunk is
// dropped), and fails the stream (BadRequest "StreamTooLarge") when the request's streams then
// hold more than ISOLATE_MAX_USER_HEAP_SIZE bytes that their readers have not consumed.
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
