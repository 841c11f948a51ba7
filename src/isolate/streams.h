#pragma once
// The byte streams that carry bodies between the host and the script: their ids, their chunks,
// and their one reader at a time (a script promise or a host channel).
//
// A host reader's bytes count as unconsumed from the moment they are sent into its channel until
// its consumer takes them (or drops the receiving end, which gives back what it never took).
#include <v8.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error/error.h"
#include "common/runtime/runtime.h"
#include "isolate/channels.h"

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

// The bytes sent into a host channel and not yet taken by its consumer, also added to the count
// of every channel of the request the reader was registered with (set at registration, before
// anything is sent).
struct HostChannelCount {
  std::atomic<size_t> channel{0};
  std::shared_ptr<std::atomic<size_t>> request;
  void add(size_t n) {
    channel.fetch_add(n);
    if (request) request->fetch_add(n);
  }
  void sub(size_t n) {
    channel.fetch_sub(n);
    if (request) request->fetch_sub(n);
  }
};

// The host's end of a stream it reads. Its bytes count as unconsumed until taken.
class HostStreamReceiver {
 public:
  HostStreamReceiver(HostStreamReceiver&&) noexcept = default;
  HostStreamReceiver& operator=(HostStreamReceiver&& o) noexcept;
  // Gives back the bytes of the chunks it never took: they are dropped with the channel.
  ~HostStreamReceiver();

  // The next chunk or error; none once the stream has ended.
  runtime::Future<std::optional<StreamItem>> recv();
  std::optional<StreamItem> try_recv();
  size_t unconsumed_bytes() const { return unconsumed_->channel.load(); }
  // The sending side is gone (the end of the stream) and every item has been taken.
  bool ended() const { return rx_.ended(); }

 private:
  friend class StreamListener;
  HostStreamReceiver(Mpsc<StreamItem>::Receiver rx, std::shared_ptr<HostChannelCount> unconsumed)
      : rx_(std::move(rx)), unconsumed_(std::move(unconsumed)) {}
  void taken(const std::optional<StreamItem>& item);
  void drop_untaken();
  Mpsc<StreamItem>::Receiver rx_;
  std::shared_ptr<HostChannelCount> unconsumed_;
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
  // Host reader: its consumer has dropped the receiving end.
  bool consumer_gone() const;
  // Host reader: from now on its bytes also count in `request_total`. Before the first send.
  void count_into(std::shared_ptr<std::atomic<size_t>> request_total);

 private:
  struct Host {
    Mpsc<StreamItem>::Sender tx;
    std::shared_ptr<HostChannelCount> unconsumed;
  };
  explicit StreamListener(v8::Global<v8::Promise::Resolver> r) : v_(std::move(r)) {}
  explicit StreamListener(Host h) : v_(std::move(h)) {}
  std::variant<v8::Global<v8::Promise::Resolver>, Host> v_;
};

}  // namespace quorva::isolate
