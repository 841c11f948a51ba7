#include "isolate/streams.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorva::isolate {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<StreamId> parse_stream_id(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  StreamId id{};
  size_t byte = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[byte++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return id;
}

StreamId stream_id_from_bytes(std::array<uint8_t, 16> bytes) {
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  return bytes;
}

// ---- host readers

std::pair<StreamListener, HostStreamReceiver> StreamListener::host() {
  auto [tx, rx] = Mpsc<StreamItem>::make();
  auto unconsumed = std::make_shared<HostChannelCount>();
  return {StreamListener(Host{std::move(tx), unconsumed}),
          HostStreamReceiver(std::move(rx), unconsumed)};
}

void StreamListener::send(StreamItem item) {
  Host& host = std::get<Host>(v_);
  size_t bytes = 0;
  if (const Chunk* chunk = std::get_if<Chunk>(&item)) bytes = (*chunk)->size();
  host.unconsumed->add(bytes);
  if (host.tx.send(std::move(item))) host.unconsumed->sub(bytes);
}

bool StreamListener::consumer_gone() const { return std::get<Host>(v_).tx.is_closed(); }

size_t StreamListener::unconsumed_bytes() const {
  const Host* host = std::get_if<Host>(&v_);
  return host == nullptr ? 0 : host->unconsumed->channel.load();
}

void StreamListener::count_into(std::shared_ptr<std::atomic<size_t>> request_total) {
  if (Host* host = std::get_if<Host>(&v_)) host->unconsumed->request = std::move(request_total);
}

void HostStreamReceiver::taken(const std::optional<StreamItem>& item) {
  if (!item) return;
  if (const Chunk* chunk = std::get_if<Chunk>(&*item)) unconsumed_->sub((*chunk)->size());
}

void HostStreamReceiver::drop_untaken() {
  if (!unconsumed_) return;
  for (StreamItem& item : rx_.close_taking()) taken(std::optional<StreamItem>(std::move(item)));
}

HostStreamReceiver& HostStreamReceiver::operator=(HostStreamReceiver&& o) noexcept {
  if (this != &o) {
    drop_untaken();
    rx_ = std::move(o.rx_);
    unconsumed_ = std::move(o.unconsumed_);
  }
  return *this;
}

HostStreamReceiver::~HostStreamReceiver() { drop_untaken(); }

std::optional<StreamItem> HostStreamReceiver::try_recv() {
  std::optional<StreamItem> item = rx_.try_recv();
  taken(item);
  return item;
}

runtime::Future<std::optional<StreamItem>> HostStreamReceiver::recv() {
  std::optional<StreamItem> item = co_await rx_.recv();
  taken(item);
  co_return item;
}

}  // namespace quorva::isolate
