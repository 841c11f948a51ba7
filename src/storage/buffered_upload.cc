#include "storage/buffered_upload.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

namespace quorva::storage {

namespace asio = boost::asio;

namespace {

// A fresh buffer reserves at most this much up front, however large the next part may grow: a
// store with large parts would otherwise reserve gigabytes for a small object.
constexpr uint64_t kMaxReserve = 64 * 1024 * 1024;

template <typename T>
class ChannelItemStream final : public ByteStream {
 public:
  explicit ChannelItemStream(runtime::BoundedReceiver<T> rx) : rx_(std::move(rx)) {}
  runtime::Future<std::optional<StreamItem>> next() override {
    std::optional<T> item = co_await rx_.recv();
    if (!item.has_value()) co_return std::nullopt;
    co_return StreamItem(std::move(*item));
  }

 private:
  runtime::BoundedReceiver<T> rx_;
};

class HashingStream final : public ByteStream {
 public:
  HashingStream(ByteStream& inner, SizeAndHash& hash) : inner_(inner), hash_(hash) {}
  runtime::Future<std::optional<StreamItem>> next() override {
    std::optional<StreamItem> item = co_await inner_.next();
    if (item.has_value()) hash_.update(*item);
    co_return item;
  }

 private:
  ByteStream& inner_;
  SizeAndHash& hash_;
};

}  // namespace

BufferedUpload::BufferedUpload(std::unique_ptr<Upload> inner, uint64_t initial_part_size,
                               uint64_t max_part_size)
    : inner_(std::move(inner)), max_part_size_(max_part_size), part_size_(initial_part_size) {
  buffer_.reserve(std::min(initial_part_size, kMaxReserve));
}

std::optional<Bytes> BufferedUpload::update_buffer_and_get_next(Bytes chunk) {
  const uint64_t n = chunk.size();
  if (buffer_.empty() && part_size_ <= n && n <= max_part_size_) {
    part_size_ = std::min(max_part_size_, 2 * part_size_);
    return chunk;
  }
  // Grow straight to the part's target: doubling from the first reserve would copy a large part
  // several times over while it fills.
  if (buffer_.capacity() < buffer_.size() + n) {
    buffer_.reserve(std::max<uint64_t>(buffer_.size() + n, std::min(part_size_, max_part_size_)));
  }
  buffer_.insert(buffer_.end(), chunk.data(), chunk.data() + chunk.size());
  const uint64_t length = buffer_.size();
  if (length < part_size_) return std::nullopt;
  part_size_ = std::min(max_part_size_, 2 * part_size_);
  if (length > max_part_size_) {
    const auto cut = buffer_.begin() + static_cast<std::ptrdiff_t>(max_part_size_);
    std::vector<uint8_t> rest(cut, buffer_.end());
    buffer_.resize(max_part_size_);
    Bytes part(std::move(buffer_));
    buffer_ = std::move(rest);
    return part;
  }
  Bytes part(std::move(buffer_));
  buffer_ = std::vector<uint8_t>();
  buffer_.reserve(std::min(part_size_, kMaxReserve));
  return part;
}

runtime::Future<void> BufferedUpload::produce(ByteStream& stream,
                                              runtime::BoundedSender<StreamItem> parts) {
  for (;;) {
    std::optional<StreamItem> item = co_await stream.next();
    if (!item.has_value()) {
      parts.close();
      co_return;
    }
    std::optional<StreamItem> to_send;
    if (Bytes* bytes = std::get_if<Bytes>(&*item)) {
      std::optional<Bytes> part = update_buffer_and_get_next(std::move(*bytes));
      if (part.has_value()) to_send.emplace(std::move(*part));
    } else {
      to_send = std::move(*item);
    }
    if (to_send.has_value()) {
      std::optional<StreamItem> refused = co_await parts.send(std::move(*to_send));
      if (refused.has_value()) throw errors::Error("The upload stopped taking parts");
    }
  }
}

runtime::Future<void> BufferedUpload::try_write_parallel(ByteStream& stream) {
  auto [tx, rx] = runtime::bounded_channel<StreamItem>(4);
  ChannelItemStream<StreamItem> parts(std::move(rx));
  auto ex = co_await asio::this_coro::executor;
  auto [order, inner_error, producer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, inner_->try_write_parallel(parts), asio::deferred),
          asio::co_spawn(ex, produce(stream, std::move(tx)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::deferred);
  if (order[0] == 1 && producer_error) std::rethrow_exception(producer_error);
  if (inner_error) std::rethrow_exception(inner_error);
}

runtime::Future<void> BufferedUpload::write(Bytes chunk) {
  std::optional<Bytes> part = update_buffer_and_get_next(std::move(chunk));
  if (part.has_value()) co_await inner_->write(std::move(*part));
}

runtime::Future<void> BufferedUpload::abort() { co_await inner_->abort(); }

runtime::Future<ObjectKey> BufferedUpload::complete() {
  Bytes last(std::move(buffer_));
  buffer_ = std::vector<uint8_t>();
  co_await inner_->write(std::move(last));
  co_return co_await inner_->complete();
}

void SizeAndHash::update(const StreamItem& item) {
  if (error_.has_value()) return;
  if (const Bytes* bytes = std::get_if<Bytes>(&item)) {
    hasher_.write(bytes->as_span());
    size_ += bytes->size();
  } else {
    error_ = std::get<errors::Error>(item).chain();
  }
}

std::pair<uint64_t, value::Sha256Digest> SizeAndHash::finish() {
  if (error_.has_value()) throw errors::Error(*error_);
  return {size_, hasher_.finalize()};
}

runtime::Future<void> write_parallel(BufferedUpload& upload, ByteStream& chunks) {
  co_await upload.try_write_parallel(chunks);
}

runtime::Future<std::pair<uint64_t, value::Sha256Digest>> try_write_parallel_and_hash(
    BufferedUpload& upload, ByteStream& stream) {
  SizeAndHash hash;
  HashingStream measured(stream, hash);
  co_await upload.try_write_parallel(measured);
  co_return hash.finish();
}

ByteStreamPtr channel_stream(runtime::BoundedReceiver<Bytes> receiver) {
  return std::make_unique<ChannelItemStream<Bytes>>(std::move(receiver));
}

ChannelWriter::ChannelWriter(runtime::BoundedSender<Bytes> sender, size_t chunk_size)
    : sender_(std::move(sender)), chunk_size_(std::max<size_t>(1, chunk_size)) {
  buffer_.reserve(chunk_size_);
}

runtime::Future<void> ChannelWriter::send_buffer() {
  Bytes chunk(std::move(buffer_));
  buffer_ = std::vector<uint8_t>();
  buffer_.reserve(chunk_size_);
  std::optional<Bytes> refused = co_await sender_.send(std::move(chunk));
  if (refused.has_value()) throw errors::Error("Channel closed");
}

runtime::Future<size_t> ChannelWriter::write(std::span<const uint8_t> data) {
  if (buffer_.size() >= chunk_size_) co_await send_buffer();
  const size_t n = std::min(data.size(), chunk_size_ - buffer_.size());
  buffer_.insert(buffer_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  co_return n;
}

runtime::Future<void> ChannelWriter::write_all(std::span<const uint8_t> data) {
  while (!data.empty()) {
    size_t n = co_await write(data);
    data = data.subspan(n);
  }
}

runtime::Future<void> ChannelWriter::shutdown() {
  if (buffer_.empty()) co_return;
  co_await send_buffer();
}

}  // namespace quorva::storage
