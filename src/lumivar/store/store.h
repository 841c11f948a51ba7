#pragma once
// The document store of a segment (".store"): the stored fields of every document, gathered into
// blocks of about the configured size, each compressed and appended; then the skip index; then a
// 28-byte footer (u32 version 1, u64 offset of the skip index, u8 compressor id, 15 zero bytes).
//
// An uncompressed block: the documents' bytes back to back, each document's start offset (u32
// little-endian), then the number of documents (u32 little-endian).
//
// Compression can run on a dedicated thread fed through a channel of capacity 3, so that indexing
// and compression overlap; a merge can append another store's compressed blocks unchanged.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <atomic>

#include "lumivar/common/file_slice.h"
#include "lumivar/ownedbytes/io_error.h"
#include "lumivar/common/writer.h"
#include "lumivar/postings/alive_bitset.h"
#include "lumivar/schema/document.h"
#include "lumivar/store/compressor.h"
#include "lumivar/store/skip_index.h"

namespace quorva::lumivar {

struct DocStoreFooter {
  static constexpr size_t kSize = 28;
  uint32_t version = 1;
  uint64_t offset = 0;
  uint8_t compressor_id = 1;

  void serialize(std::vector<uint8_t>& out) const;
  // The footer and the file without it. Too short: unexpected end "File corrupted. The file is
  // smaller than Footer::SIZE_IN_BYTES (len={})."; another version or an unknown compressor id:
  // invalid data.
  static std::pair<DocStoreFooter, FileSlice> extract_footer(const FileSlice& file);
};

class StoreReader {
 public:
  // `cache_blocks` decompressed blocks are kept (none for 0).
  static StoreReader open(const FileSlice& file, size_t cache_blocks);

  std::vector<Checkpoint> block_checkpoints() const { return skip_index_->checkpoints(); }
  const Decompressor& decompressor() const { return decompressor_; }
  // The blocks section, unchanged (for stacking).
  const FileSlice& block_data() const { return data_; }
  OwnedBytes read_block(const Checkpoint& c) const;
  // "Failed to lookup Doc #{}." (invalid argument) for an id no checkpoint covers.
  OwnedBytes get_document_bytes(uint32_t doc) const;

  // Every document from 0 to the store's last one that is alive (all without a bitset), in
  // increasing id. `next` throws for a document that cannot be read and goes on after it.
  class RawIter {
   public:
    bool next(OwnedBytes& out);
    uint32_t doc() const { return doc_; }

   private:
    friend class StoreReader;
    const StoreReader* reader_ = nullptr;
    const AliveBitSet* alive_ = nullptr;
    std::vector<Checkpoint> checkpoints_;
    size_t cp_ = 0;
    uint32_t last_ = 0;
    uint32_t doc_ = 0;  // the next id
    uint32_t pos_ = 0;
    std::optional<OwnedBytes> block_;
    std::optional<IoErrorKind> block_error_;
    bool started_ = false;
    void enter_block();
  };
  RawIter iter_raw(const AliveBitSet* alive) const;

  uint64_t cache_hits() const { return cache_->hits; }
  uint64_t cache_misses() const { return cache_->misses; }
  uint64_t data_size() const { return data_.len(); }

 private:
  struct Cache {
    std::mutex mu;
    size_t capacity = 0;
    std::list<std::pair<uint64_t, OwnedBytes>> lru;  // most recent first
    std::unordered_map<uint64_t, std::list<std::pair<uint64_t, OwnedBytes>>::iterator> map;
    std::atomic<uint64_t> hits{0};
    std::atomic<uint64_t> misses{0};
  };
  Decompressor decompressor_;
  FileSlice data_;
  std::shared_ptr<const SkipIndex> skip_index_;
  std::shared_ptr<Cache> cache_;
};

// The byte range of the document at `pos` within a decompressed block.
std::pair<size_t, size_t> block_read_index(const OwnedBytes& block, uint32_t pos);

class StoreWriter {
 public:
  // Over the store file's writer. Starting the compressor thread may fail with an `IoError`.
  StoreWriter(WritePtr out, Compressor compressor, size_t block_size, bool dedicated_thread);
  ~StoreWriter();
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  void store(const Document& doc, const Schema& schema);
  void store_bytes(std::span<const uint8_t> bytes);
  // Appends the reader's compressed blocks unchanged; its compressor must be the writer's.
  void stack(StoreReader reader);
  const Compressor& compressor() const { return compressor_; }
  // Finishes the file: the last block, the skip index, the footer.
  void close();

 private:
  void after_store();
  void send_current_block();
  struct Impl;
  Compressor compressor_;
  size_t block_size_;
  uint32_t docs_in_block_ = 0;
  std::vector<uint8_t> block_;
  std::vector<uint32_t> doc_offsets_;
  std::unique_ptr<Impl> impl_;
  bool closed_ = false;
};

}  // namespace quorva::lumivar
