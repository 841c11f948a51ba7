#pragma once
// Between producers that hand over chunks of any size and backends that write objects in parts:
//
// - `BufferedUpload` gathers chunks into parts whose target size starts at 5 MiB and doubles after
//   every part up to the backend's largest part, and feeds them through a channel of 4 parts to the
//   backend's `Upload`, which may write several at once. A chunk that alone fills a part while
//   nothing is buffered is passed on without a copy. What is left buffered is written as the last
//   part by `complete`, which gives the new object's key.
// - `SizeAndHash` counts the bytes of a stream and feeds them to SHA-256; an error item is
//   remembered (its whole chain) and given at the end instead of a result.
// - `ChannelWriter` is a byte sink over the sending side of a bounded channel of chunks: it fills
//   a buffer of a fixed size and sends each full buffer (and the rest at shutdown) as one chunk;
//   "Channel closed" once the receiving side is gone.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/runtime/bounded_channel.h"
#include "storage/storage.h"
#include "value/sha256.h"

namespace quorva::storage {

// The first target size of a part, and the size of the producers' chunks.
inline constexpr uint64_t kInitialPartSize = 5 * 1024 * 1024;

class BufferedUpload {
 public:
  BufferedUpload(std::unique_ptr<Upload> inner, uint64_t initial_part_size, uint64_t max_part_size);
  BufferedUpload(BufferedUpload&&) noexcept = default;
  BufferedUpload& operator=(BufferedUpload&&) noexcept = default;

  // Cuts the stream's bytes into parts and hands them to the backend while the stream is read.
  // An error item reaches the backend and ends the call with that error. Returns when the stream
  // ended and the backend took every part; bytes short of a part stay buffered.
  runtime::Future<void> try_write_parallel(ByteStream& stream);
  // Writes the whole buffer (even when empty) as the last part, then completes the backend's
  // upload. Nothing may follow.
  runtime::Future<ObjectKey> complete();
  // Buffers one chunk, writing a part when one is cut.
  runtime::Future<void> write(Bytes chunk);
  runtime::Future<void> abort();

  uint64_t part_size() const { return part_size_; }
  size_t buffered() const { return buffer_.size(); }

  // The part cutting rule, exposed for its tests: the next part, if `chunk` completes one.
  std::optional<Bytes> update_buffer_and_get_next(Bytes chunk);

 private:
  runtime::Future<void> produce(ByteStream& stream, runtime::BoundedSender<StreamItem> parts);

  std::vector<uint8_t> buffer_;
  std::unique_ptr<Upload> inner_;
  uint64_t max_part_size_;
  uint64_t part_size_;
};

class SizeAndHash {
 public:
  void update(const StreamItem& item);
  // (bytes seen, digest), or the remembered error.
  std::pair<uint64_t, value::Sha256Digest> finish();

 private:
  value::Sha256 hasher_;
  uint64_t size_ = 0;
  std::optional<std::string> error_;
};

// Each chunk wrapped as a success item and written through `try_write_parallel`.
runtime::Future<void> write_parallel(BufferedUpload& upload, ByteStream& chunks);
// The stream measured while it is written; the upload is not completed (the caller checks the
// digest first). A failure of the upload is returned and the measurement dropped.
runtime::Future<std::pair<uint64_t, value::Sha256Digest>> try_write_parallel_and_hash(
    BufferedUpload& upload, ByteStream& stream);

// The receiving side of a channel of chunks, as a stream of success items.
ByteStreamPtr channel_stream(runtime::BoundedReceiver<Bytes> receiver);

class ChannelWriter {
 public:
  ChannelWriter(runtime::BoundedSender<Bytes> sender, size_t chunk_size);

  // Copies as much of `data` as fits into the buffer, first sending a full buffer (waiting for
  // room in the channel); returns how many bytes it took.
  runtime::Future<size_t> write(std::span<const uint8_t> data);
  // All of `data`.
  runtime::Future<void> write_all(std::span<const uint8_t> data);
  // Sends what is buffered as the last chunk. The channel closes when the writer is dropped.
  runtime::Future<void> shutdown();

 private:
  runtime::Future<void> send_buffer();

  runtime::BoundedSender<Bytes> sender_;
  size_t chunk_size_;
  std::vector<uint8_t> buffer_;
};

}  // namespace quorva::storage
