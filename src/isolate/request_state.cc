#include "isolate/request_state.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "common/knobs/knobs.h"
#include "errors/error_metadata.h"
#include "isolate/array_buffer_limit.h"
#include "isolate/host_errors.h"
#include "isolate/slots.h"

namespace quorva::isolate {

namespace {

// The accounted size of one queue slot of a stream's chunk list.
constexpr size_t kChunkSlotSize = 32;

// { done, value } as a script reader receives it.
v8::Local<v8::Object> js_stream_chunk(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                      const std::optional<Chunk>& chunk) {
  v8::Local<v8::Object> out = v8::Object::New(isolate);
  bool ok = out->Set(context, v8_string(isolate, "done"), v8::Boolean::New(isolate, !chunk))
                .FromMaybe(false);
  v8::Local<v8::Value> value = chunk ? v8::Local<v8::Value>(bytes_to_script(isolate, **chunk))
                                     : v8::Local<v8::Value>(v8::Null(isolate));
  ok = ok && out->Set(context, v8_string(isolate, "value"), value).FromMaybe(false);
  if (!ok) throw errors::Error("Failed to write a stream chunk");
  return out;
}

// What one sweep found for a reader.
struct Ready {
  StreamId id;
  // A chunk, the end (nullopt) or the stream's error.
  std::variant<std::optional<Chunk>, errors::Error> item;
};

// Puts `entry` under `id`, giving back the bytes queued in the entry it replaces.
void replace_entry(RequestStateBase& state, const StreamId& id,
                   std::variant<ReadableStream, errors::Error> entry) {
  auto it = state.streams.find(id);
  if (it == state.streams.end()) {
    state.streams.emplace(id, std::move(entry));
    return;
  }
  if (const auto* old = std::get_if<ReadableStream>(&it->second))
    state.queued_bytes -= old->queued_bytes;
  it->second = std::move(entry);
}

}  // namespace

namespace {

constexpr std::string_view kArrayBufferLimitTag = "ArrayBufferLimit";

// Whether `n` more bytes of ArrayBuffers fit the isolate's budget
// (ISOLATE_MAX_ARRAY_BUFFER_TOTAL_SIZE): none when they do, else the error the script receives, one
// it can catch, naming the limit. Buffers the script no longer holds count until a collection
// frees them: a budget that looks spent is looked at again after one.
std::optional<errors::Error> array_buffer_refusal(v8::Isolate* isolate, size_t n) {
  IsolateSlots* slots = IsolateSlots::of(isolate);
  auto* limit = slots != nullptr ? slots->get<std::shared_ptr<ArrayBufferMemoryLimit>>() : nullptr;
  if (limit == nullptr) return std::nullopt;
  if (!(*limit)->try_take(n)) {
    isolate->LowMemoryNotification();
    if (!(*limit)->try_take(n)) {
      return errors::Error(errors::ErrorMetadata::bad_request(
          errors::ErrorText::from_static(kArrayBufferLimitTag),
          fmt::format("Array buffer allocation failed: a function's ArrayBuffers may hold at most "
                      "{} bytes at once (ISOLATE_MAX_ARRAY_BUFFER_TOTAL_SIZE); read a body this "
                      "large from its stream, a part at a time",
                      (*limit)->limit())));
    }
  }
  (*limit)->give_back(n);
  return std::nullopt;
}

// A stream given up because its script reader could not take a chunk within the budget: it holds
// the refusal, and what the host still sends for it is dropped.
bool abandoned(const std::variant<ReadableStream, errors::Error>& entry) {
  const auto* error = std::get_if<errors::Error>(&entry);
  if (error == nullptr) return false;
  const auto* metadata = error->find<errors::ErrorMetadata>();
  return metadata != nullptr && metadata->short_msg == kArrayBufferLimitTag;
}

}  // namespace

v8::Local<v8::Uint8Array> bytes_to_script(v8::Isolate* isolate, std::string_view bytes) {
  if (std::optional<errors::Error> refused = array_buffer_refusal(isolate, bytes.size())) {
    throw std::move(*refused);
  }
  v8::Local<v8::ArrayBuffer> buffer = v8::ArrayBuffer::New(isolate, bytes.size());
  if (!bytes.empty()) std::memcpy(buffer->GetBackingStore()->Data(), bytes.data(), bytes.size());
  return v8::Uint8Array::New(buffer, 0, bytes.size());
}

namespace {
[[noreturn]] void no_service(std::string_view what) {
  throw errors::Error(fmt::format("{} is not available in this environment", what));
}
}  // namespace

chacha::ChaCha12Rng& JsEnvironment::rng() { no_service("The random generator"); }
runtime::Duration JsEnvironment::performance_elapsed() { no_service("performance.now()"); }
runtime::UnixTimestamp JsEnvironment::performance_time_origin() {
  no_service("performance.timeOrigin");
}
std::optional<std::string> JsEnvironment::environment_variable(std::string_view) {
  no_service("process.env");
}
TableMappings JsEnvironment::table_mappings() { no_service("The table mapping"); }

runtime::UnixTimestamp unix_timestamp_non_deterministic(runtime::Runtime& rt) {
  std::optional<runtime::UnixTimestamp> now =
      runtime::UnixTimestamp::from_system_time(rt.system_time());
  if (!now) throw errors::Error("system time before the Unix epoch");
  return *now;
}

// ---- the table

size_t RequestStateBase::streams_heap_size() const {
  size_t n = 0;
  for (const auto& [id, entry] : streams) {
    if (const auto* stream = std::get_if<ReadableStream>(&entry)) {
      n += kChunkSlotSize * stream->parts.size() + stream->queued_bytes;
    }
  }
  return n + sizeof(StreamListener) * stream_listeners.size() + host_unconsumed->load();
}

StreamId create_stream(RequestStateBase& state) {
  StreamId id = stream_id_from_bytes(state.js_environment().stream_id_bytes());
  replace_entry(state, id, ReadableStream{});
  return id;
}

StreamId create_request_stream(RequestStateBase& state) {
  StreamId id = create_stream(state);
  state.request_stream = RequestStateBase::RequestStream{id, 0};
  return id;
}

void extend_stream(v8::Local<v8::Context> context, RequestStateBase& state, const StreamId& id,
                   std::optional<Chunk> chunk, bool done) {
  if (chunk && state.request_stream && state.request_stream->id == id) {
    uint64_t& bytes = state.request_stream->bytes;
    if (__builtin_add_overflow(bytes, (*chunk)->size(), &bytes)) {
      throw errors::Error("request body byte count overflowed");
    }
  }
  auto it = state.streams.find(id);
  if (it != state.streams.end() && abandoned(it->second)) return;
  ReadableStream* stream =
      it == state.streams.end() ? nullptr : std::get_if<ReadableStream>(&it->second);
  if (stream == nullptr)
    throw errors::Error(fmt::format("unrecognized stream id {}", stream_id_text(id)));
  if (stream->done)
    throw errors::Error(fmt::format("stream {} is already done", stream_id_text(id)));
  if (chunk) {
    stream->queued_bytes += (*chunk)->size();
    state.queued_bytes += (*chunk)->size();
    stream->parts.push_back(std::move(*chunk));
  }
  if (done) stream->done = true;
  update_stream_listeners(context, state);

  // Readers that do not keep up (or none at all) must not let the request's streams grow without
  // bound, however many streams it spreads its bytes over.
  const size_t limit = common::knobs::ISOLATE_MAX_USER_HEAP_SIZE.get();
  size_t unconsumed = state.unconsumed_stream_bytes();
  if (unconsumed > limit) {
    std::string message = fmt::format(
        "Stream {} failed: the request's streams hold {} bytes that their readers have not "
        "consumed, more than the limit of {} bytes",
        stream_id_text(id), unconsumed, limit);
    error_stream(context, state, id,
                 errors::Error(errors::ErrorMetadata::bad_request("StreamTooLarge", message)));
    throw errors::Error(errors::ErrorMetadata::bad_request("StreamTooLarge", message));
  }
}

void new_stream_listener(v8::Local<v8::Context> context, RequestStateBase& state,
                         const StreamId& id, StreamListener listener) {
  std::optional<std::string> refusal;
  if (state.stream_listeners.contains(id)) {
    refusal = "cannot read from the same stream twice";
  } else if (!state.streams.contains(id)) {
    refusal = "listening on nonexistent stream";
  }
  if (refusal) {
    // A host consumer must not read the closing of its channel as the end of the body.
    if (!listener.is_script()) listener.send(errors::Error(*refusal));
    throw errors::Error(*refusal);
  }
  listener.count_into(state.host_unconsumed);
  state.stream_listeners.emplace(id, std::move(listener));
  update_stream_listeners(context, state);
}

void error_stream(v8::Local<v8::Context> context, RequestStateBase& state, const StreamId& id,
                  errors::Error error) {
  replace_entry(state, id, std::move(error));
  update_stream_listeners(context, state);
}

void update_stream_listeners(v8::Local<v8::Context> context, RequestStateBase& state) {
  v8::Isolate* isolate = context->GetIsolate();
  for (;;) {
    std::vector<Ready> ready;
    std::optional<errors::Error> missing;
    for (auto& [id, listener] : state.stream_listeners) {
      auto s = state.streams.find(id);
      if (s == state.streams.end()) {
        missing.emplace("listening on nonexistent stream");
        ready.push_back(Ready{id, *missing});
        continue;
      }
      if (auto* error = std::get_if<errors::Error>(&s->second)) {
        ready.push_back(Ready{id, std::move(*error)});
        state.streams.erase(s);
        continue;
      }
      auto& stream = std::get<ReadableStream>(s->second);
      if (!stream.parts.empty()) {
        Chunk chunk = std::move(stream.parts.front());
        stream.parts.pop_front();
        stream.queued_bytes -= chunk->size();
        state.queued_bytes -= chunk->size();
        ready.push_back(Ready{id, std::optional<Chunk>(std::move(chunk))});
      } else if (stream.done) {
        ready.push_back(Ready{id, std::optional<Chunk>()});
      }
    }
    if (ready.empty()) return;

    for (Ready& r : ready) {
      auto l = state.stream_listeners.find(r.id);
      if (l == state.stream_listeners.end()) continue;
      StreamListener listener = std::move(l->second);
      state.stream_listeners.erase(l);
      if (listener.is_script()) {
        v8::HandleScope scope(isolate);
        v8::Local<v8::Promise::Resolver> resolver = listener.resolver().Get(isolate);
        const std::optional<Chunk>* chunk = std::get_if<0>(&r.item);
        std::optional<errors::Error> refused;
        if (chunk != nullptr && *chunk) refused = array_buffer_refusal(isolate, (**chunk)->size());
        if (refused) {
          // The reader cannot take the chunk: its read fails with a refusal the script can catch,
          // and nothing more of the stream is kept (what the host still sends is dropped), so
          // that a body too large to hold costs no more memory.
          replace_entry(state, r.id, *refused);
          reject_with_error(isolate, context, resolver, std::move(*refused));
        } else if (auto* error = std::get_if<errors::Error>(&r.item)) {
          reject_with_error(isolate, context, resolver, std::move(*error));
        } else {
          v8::Local<v8::Object> value = js_stream_chunk(isolate, context, std::get<0>(r.item));
          if (resolver->Resolve(context, value).IsNothing())
            throw errors::Error("Failed to resolve promise");
        }
        continue;
      }
      if (auto* error = std::get_if<errors::Error>(&r.item)) {
        listener.send(std::move(*error));
      } else if (std::optional<Chunk>& chunk = std::get<0>(r.item)) {
        listener.send(std::move(*chunk));
        state.stream_listeners.emplace(r.id, std::move(listener));
      }
      // The end: dropping the listener closes its channel.
    }
    if (missing) throw std::move(*missing);
  }
}

}  // namespace quorva::isolate
