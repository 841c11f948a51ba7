#include "lumivar/store/store.h"

#include <condition_variable>
#include <deque>
#include <thread>
#include <variant>

#include "base/error/panic.h"
#include "lumivar/common/binary.h"
#include "lumivar/common/thread_name.h"
#include "lumivar/error/lumivar_error.h"

namespace quorva::lumivar {

// --- Footer

void DocStoreFooter::serialize(std::vector<uint8_t>& out) const {
  append_u32_le(out, version);
  append_u64_le(out, offset);
  out.push_back(compressor_id);
  out.insert(out.end(), 15, 0);
}

std::pair<DocStoreFooter, FileSlice> DocStoreFooter::extract_footer(const FileSlice& file) {
  if (file.len() < kSize) {
    throw_io(IoErrorKind::kUnexpectedEof,
             "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len=" +
                 std::to_string(file.len()) + ").");
  }
  auto [body, tail] = file.split_from_end(kSize);
  const OwnedBytes b = tail.read_bytes();
  DocStoreFooter f;
  f.version = load_u32_le(b.data());
  f.offset = load_u64_le(b.data() + 4);
  f.compressor_id = b[12];
  if (f.version != 1) {
    throw_io(IoErrorKind::kInvalidData,
             "actual doc store version: " + std::to_string(f.version) + ", expected: 1");
  }
  if (f.compressor_id > 4)
    throw_io(IoErrorKind::kInvalidData, "unknown compressor id " + std::to_string(f.compressor_id));
  return {f, body};
}

// --- Reader

StoreReader StoreReader::open(const FileSlice& file, size_t cache_blocks) {
  auto [footer, body] = DocStoreFooter::extract_footer(file);
  if (footer.offset > body.len())
    throw_io(IoErrorKind::kInvalidData, "the doc store skip index offset lies past the file");
  StoreReader r;
  r.decompressor_ = Decompressor{footer.compressor_id};
  r.data_ = body.slice_to(footer.offset);
  r.skip_index_ = std::make_shared<const SkipIndex>(
      SkipIndex::open(body.slice_from(footer.offset).read_bytes()));
  r.cache_ = std::make_shared<Cache>();
  r.cache_->capacity = cache_blocks;
  return r;
}

OwnedBytes StoreReader::read_block(const Checkpoint& c) const {
  const uint64_t key = c.byte_start;
  if (cache_->capacity > 0) {
    std::lock_guard lock(cache_->mu);
    if (auto it = cache_->map.find(key); it != cache_->map.end()) {
      cache_->lru.splice(cache_->lru.begin(), cache_->lru, it->second);
      ++cache_->hits;
      return it->second->second;
    }
  }
  ++cache_->misses;
  if (c.byte_start > c.byte_end || c.byte_end > data_.len()) {
    throw_io(IoErrorKind::kInvalidData, "a doc store checkpoint points past the blocks");
  }
  const OwnedBytes compressed = data_.read_bytes_slice(c.byte_start, c.byte_end);
  OwnedBytes block(decompressor_.decompress(compressed.as_slice()));
  if (cache_->capacity > 0) {
    std::lock_guard lock(cache_->mu);
    if (auto it = cache_->map.find(key); it != cache_->map.end()) {
      it->second->second = block;
      cache_->lru.splice(cache_->lru.begin(), cache_->lru, it->second);
    } else {
      cache_->lru.emplace_front(key, block);
      cache_->map[key] = cache_->lru.begin();
      if (cache_->lru.size() > cache_->capacity) {
        cache_->map.erase(cache_->lru.back().first);
        cache_->lru.pop_back();
      }
    }
  }
  return block;
}

std::pair<size_t, size_t> block_read_index(const OwnedBytes& block, uint32_t pos) {
  const size_t len = block.len();
  if (len < 4)
    throw_io(IoErrorKind::kInvalidData, "a doc store block is shorter than its document count");
  const uint32_t n = load_u32_le(block.data() + len - 4);
  if (uint64_t{n} * 4 + 4 > len)
    throw_io(IoErrorKind::kInvalidData, "a doc store block's document count does not fit it");
  if (pos >= n)
    throw_lumivar(LumivarError::internal_error("Attempted to read doc from wrong block"));
  const size_t index_start = len - 4 - 4 * size_t{n};
  const size_t start = load_u32_le(block.data() + index_start + 4 * size_t{pos});
  const size_t end =
      pos + 1 < n ? load_u32_le(block.data() + index_start + 4 * (size_t{pos} + 1)) : index_start;
  if (start > end || end > index_start)
    throw_io(IoErrorKind::kInvalidData, "a doc store block's offsets are out of order");
  return {start, end};
}

OwnedBytes StoreReader::get_document_bytes(uint32_t doc) const {
  const auto c = skip_index_->seek(doc);
  if (!c) throw_invalid_argument("Failed to lookup Doc #" + std::to_string(doc) + ".");
  const OwnedBytes block = read_block(*c);
  const auto [s, e] = block_read_index(block, doc - c->doc_start);
  return block.slice(s, e);
}

StoreReader::RawIter StoreReader::iter_raw(const AliveBitSet* alive) const {
  RawIter it;
  it.reader_ = this;
  it.alive_ = alive;
  it.checkpoints_ = skip_index_->checkpoints();
  it.last_ = it.checkpoints_.empty() ? 0 : it.checkpoints_.back().doc_end;
  return it;
}

void StoreReader::RawIter::enter_block() {
  block_.reset();
  block_error_.reset();
  if (cp_ >= checkpoints_.size()) return;
  try {
    block_ = reader_->read_block(checkpoints_[cp_]);
  } catch (const errors::Error& e) {
    const IoError* io = find_io_error(e);
    block_error_ = io ? io->kind() : IoErrorKind::kOther;
  }
}

bool StoreReader::RawIter::next(OwnedBytes& out) {
  if (!started_) {
    started_ = true;
    enter_block();
  }
  while (doc_ < last_) {
    const uint32_t d = doc_++;
    if (cp_ < checkpoints_.size() && d >= checkpoints_[cp_].doc_end) {
      ++cp_;
      enter_block();
      pos_ = 0;
    }
    const uint32_t pos = pos_++;
    if (alive_ && !alive_->is_alive(d)) continue;
    if (cp_ >= checkpoints_.size()) {
      throw_data_corruption(
          std::nullopt,
          "the current checkpoint in the doc store iterator is none, this should never happen");
    }
    if (block_error_) throw_io(*block_error_, "error when reading block in doc store");
    const auto [s, e] = block_read_index(*block_, pos);
    out = block_->slice(s, e);
    return true;
  }
  return false;
}

// --- Writer

namespace {

class BlockCompressorImpl {
 public:
  BlockCompressorImpl(Compressor c, WritePtr out) : compressor_(c), output_(std::move(out)) {}

  void compress_block_and_write(std::span<const uint8_t> block, uint32_t num_docs) {
    QUORVA_CHECK(num_docs > 0, "assertion failed: num_docs_in_block > 0");
    compress_block(compressor_, block, scratch_);
    const uint64_t start = output_.written_bytes();
    output_.write_all(scratch_);
    skip_index_.insert(
        Checkpoint{first_doc_, first_doc_ + num_docs, start, output_.written_bytes()});
    first_doc_ += num_docs;
  }

  void stack(const StoreReader& reader) {
    const uint32_t doc_shift = first_doc_;
    const uint64_t byte_shift = output_.written_bytes();
    const OwnedBytes data = reader.block_data().read_bytes();
    output_.write_all(data.as_slice());
    for (const Checkpoint& c : reader.block_checkpoints()) {
      const Checkpoint shifted{c.doc_start + doc_shift, c.doc_end + doc_shift,
                               c.byte_start + byte_shift, c.byte_end + byte_shift};
      skip_index_.insert(shifted);
      first_doc_ = shifted.doc_end;
    }
  }

  void close() {
    const uint64_t skip_offset = output_.written_bytes();
    skip_index_.serialize_into(output_);
    std::vector<uint8_t> footer;
    DocStoreFooter{1, skip_offset, compressor_.id()}.serialize(footer);
    output_.write_all(footer);
    output_.terminate_ref();
  }

 private:
  Compressor compressor_;
  uint32_t first_doc_ = 0;
  SkipIndexBuilder skip_index_;
  std::vector<uint8_t> scratch_;
  CountingWriter output_;
};

struct BlockMessage {
  std::vector<uint8_t> block;
  uint32_t num_docs;
};
using Message = std::variant<BlockMessage, StoreReader>;

}  // namespace

struct StoreWriter::Impl {
  // Same thread: the compressor itself. Dedicated thread: a channel of capacity 3 to it.
  std::optional<BlockCompressorImpl> same_thread;

  std::thread thread;
  bool joined = false;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Message> queue;
  bool sender_closed = false;
  bool thread_done = false;
  std::optional<errors::Error> thread_error;

  void run(BlockCompressorImpl impl) {
    name_current_thread("docstore-compressor");
    try {
      while (true) {
        Message m;
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return !queue.empty() || sender_closed; });
          if (queue.empty()) break;
          m = std::move(queue.front());
          queue.pop_front();
        }
        cv.notify_all();
        if (auto* b = std::get_if<BlockMessage>(&m)) {
          impl.compress_block_and_write(b->block, b->num_docs);
        } else {
          impl.stack(std::get<StoreReader>(m));
        }
      }
      impl.close();
    } catch (const errors::Error& e) {
      std::lock_guard lock(mu);
      thread_error = e;
    } catch (const std::exception& e) {
      std::lock_guard lock(mu);
      thread_error = errors::Error(IoError(IoErrorKind::kOther, "Compressing thread panicked."));
    }
    {
      std::lock_guard lock(mu);
      thread_done = true;
      queue.clear();
    }
    cv.notify_all();
  }

  // Joins the ended thread and throws its outcome.
  [[noreturn]] void harvest() {
    if (joined) throw_io(IoErrorKind::kOther, "Thread already joined.");
    thread.join();
    joined = true;
    if (thread_error) throw *thread_error;
    throw_io(IoErrorKind::kOther, "Unidentified error.");
  }

  void send(Message m) {
    if (same_thread) {
      if (auto* b = std::get_if<BlockMessage>(&m)) {
        same_thread->compress_block_and_write(b->block, b->num_docs);
      } else {
        same_thread->stack(std::get<StoreReader>(m));
      }
      return;
    }
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return queue.size() < 3 || thread_done; });
      if (!thread_done) {
        queue.push_back(std::move(m));
        lock.unlock();
        cv.notify_all();
        return;
      }
    }
    harvest();
  }

  void close() {
    if (same_thread) {
      same_thread->close();
      return;
    }
    {
      std::lock_guard lock(mu);
      sender_closed = true;
    }
    cv.notify_all();
    if (joined) throw_io(IoErrorKind::kOther, "Thread already joined.");
    thread.join();
    joined = true;
    if (thread_error) throw *thread_error;
  }
};

StoreWriter::StoreWriter(WritePtr out, Compressor compressor, size_t block_size,
                         bool dedicated_thread)
    : compressor_(compressor), block_size_(block_size), impl_(std::make_unique<Impl>()) {
  BlockCompressorImpl impl(compressor, std::move(out));
  if (!dedicated_thread) {
    impl_->same_thread.emplace(std::move(impl));
    return;
  }
  try {
    Impl* p = impl_.get();
    impl_->thread = std::thread([p, i = std::move(impl)]() mutable { p->run(std::move(i)); });
  } catch (const std::system_error& e) {
    throw_io(IoErrorKind::kOther,
             std::string("failed to start the doc store compressor thread: ") + e.what());
  }
}

StoreWriter::~StoreWriter() {
  // A writer dropped without close leaves an unfinished file; its thread still has to end.
  if (impl_ && !impl_->same_thread && !impl_->joined && impl_->thread.joinable()) {
    {
      std::lock_guard lock(impl_->mu);
      impl_->sender_closed = true;
      impl_->queue.clear();
    }
    impl_->cv.notify_all();
    impl_->thread.join();
  }
}

void StoreWriter::after_store() {
  ++docs_in_block_;
  if (block_.size() + 8 * doc_offsets_.size() > block_size_) send_current_block();
}

void StoreWriter::store(const Document& doc, const Schema& schema) {
  doc_offsets_.push_back(static_cast<uint32_t>(block_.size()));
  doc.serialize_stored(schema, block_);
  after_store();
}

void StoreWriter::store_bytes(std::span<const uint8_t> bytes) {
  doc_offsets_.push_back(static_cast<uint32_t>(block_.size()));
  block_.insert(block_.end(), bytes.begin(), bytes.end());
  after_store();
}

void StoreWriter::send_current_block() {
  if (docs_in_block_ == 0) return;
  for (uint32_t o : doc_offsets_) append_u32_le(block_, o);
  append_u32_le(block_, static_cast<uint32_t>(doc_offsets_.size()));
  impl_->send(BlockMessage{block_, docs_in_block_});
  block_.clear();
  doc_offsets_.clear();
  docs_in_block_ = 0;
}

void StoreWriter::stack(StoreReader reader) {
  send_current_block();
  impl_->send(std::move(reader));
}

void StoreWriter::close() {
  QUORVA_CHECK(!closed_, "store writer closed twice");
  closed_ = true;
  send_current_block();
  impl_->close();
}

}  // namespace quorva::lumivar
