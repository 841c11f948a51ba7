#include "text_search/tracker/deletion_tracker.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <limits>

#include "base/error/error.h"
#include "base/log/log.h"
#include "common/id_tracker/segment_file_io.h"
#include "metrics/reporting.h"
#include "metrics/timer.h"
#include "text_search/tracker/metrics.h"
#include "text_search/tracker/succinct_codec.h"

namespace quorva::text_search::tracker {

namespace fs = std::filesystem;
using common::id_tracker::BufferedFileReader;
using common::id_tracker::BufferedFileWriter;

namespace {

errors::Error conversion_error() {
  return errors::Error("out of range integral type conversion attempted");
}

void put_u16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(static_cast<uint8_t>(v));
  o.push_back(static_cast<uint8_t>(v >> 8));
}
void put_u32(std::vector<uint8_t>& o, uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& o, uint64_t v) {
  for (int i = 0; i < 8; ++i) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// The whole file, its length taken from its metadata.
std::vector<uint8_t> read_whole_file(const fs::path& path) {
  BufferedFileReader reader(path);
  const uint64_t len = reader.file_len();
  std::vector<uint8_t> bytes(static_cast<size_t>(len));
  reader.read_exact(bytes);
  return bytes;
}

// Creates (or truncates) the file, writes it through an 8 KiB buffer, data-syncs and closes it.
void write_synced(const fs::path& path, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw common::id_tracker::io_error(errno);
  try {
    BufferedFileWriter writer(fd);
    writer.write(bytes);
    writer.flush();
    if (::fdatasync(fd) != 0) throw common::id_tracker::io_error(errno);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw common::id_tracker::io_error(errno);
}

}  // namespace

SegmentTermMetadata& SegmentTermMetadata::operator+=(SegmentTermMetadata other) {
  for (auto& [field, meta] : other.fields) {
    FieldTermMetadata& mine = fields[field];
    for (const auto& [ord, count] : meta.term_documents_deleted) {
      mine.term_documents_deleted[ord] += count;
    }
    mine.num_terms_deleted += meta.num_terms_deleted;
  }
  return *this;
}

std::optional<DeletedTermsTable> DeletedTermsTable::from(const FieldTermMetadata& m) {
  if (m.term_documents_deleted.empty()) return std::nullopt;
  DeletedTermsTable t;
  for (const auto& [ord, count] : m.term_documents_deleted) {
    t.term_ordinals.push_back(ord);
    t.documents_deleted.push_back(count);
  }
  t.num_terms_deleted = m.num_terms_deleted;
  return t;
}

FieldTermMetadata DeletedTermsTable::to_metadata() const {
  FieldTermMetadata m;
  for (size_t i = 0; i < term_ordinals.size() && i < documents_deleted.size(); ++i) {
    if (documents_deleted[i] > std::numeric_limits<uint32_t>::max()) throw conversion_error();
    m.term_documents_deleted[term_ordinals[i]] = static_cast<uint32_t>(documents_deleted[i]);
  }
  m.num_terms_deleted = num_terms_deleted;
  return m;
}

AliveBits::AliveBits(uint32_t max_value, bool full)
    : max_(max_value), words_((uint64_t{max_value} + 63) / 64, full ? ~uint64_t{0} : 0) {
  if (full) {
    if (max_value % 64 != 0 && !words_.empty()) {
      words_.back() = (uint64_t{1} << (max_value % 64)) - 1;
    }
    len_ = max_value;
  }
}

AliveBits AliveBits::from_words(uint32_t max_value, std::vector<uint64_t> words) {
  AliveBits b(max_value, false);
  if (words.size() != b.words_.size()) throw errors::Error("alive bitset word count mismatch");
  if (max_value % 64 != 0 && !words.empty()) words.back() &= (uint64_t{1} << (max_value % 64)) - 1;
  b.words_ = std::move(words);
  b.len_ = 0;
  for (uint64_t w : b.words_) b.len_ += static_cast<uint64_t>(std::popcount(w));
  return b;
}

void AliveBits::remove(uint32_t d) {
  if (!contains(d)) return;
  words_[d >> 6] &= ~(uint64_t{1} << (d & 63));
  --len_;
}

MemoryDeletionTracker::MemoryDeletionTracker(uint32_t num_documents)
    : alive_bitset(num_documents, true) {}

MemoryDeletionTracker MemoryDeletionTracker::load(const fs::path& alive_bitset_path,
                                                  const fs::path& deleted_terms_path) {
  auto span = log::make_span("text_search::tracker::MemoryDeletionTracker::load");
  log::SpanGuard guard(span);
  AliveBits alive;
  {
    BufferedFileReader reader(alive_bitset_path);
    const uint32_t max = reader.read_u32_le();
    const uint64_t nwords = (uint64_t{max} + 63) / 64;
    // A file that ends before its words is a read error, checked before the words are allocated.
    if (reader.file_len() < 4 + nwords * 8) throw common::id_tracker::unexpected_eof_error();
    std::vector<uint64_t> words(static_cast<size_t>(nwords));
    for (uint64_t& w : words) w = reader.read_u64_le();
    alive = AliveBits::from_words(max, std::move(words));
  }
  const std::vector<uint8_t> file = read_whole_file(deleted_terms_path);
  SegmentTermMetadata meta;
  for (auto& [field, table] : StaticDeletionTracker::load_deleted_terms(file)) {
    meta.fields[field] = table.to_metadata();
  }
  return MemoryDeletionTracker(std::move(alive), std::move(meta));
}

void MemoryDeletionTracker::write(std::vector<uint8_t>& alive_out,
                                  std::vector<uint8_t>& deleted_terms_out) && {
  auto span = log::make_span("text_search::tracker::MemoryDeletionTracker::write");
  log::SpanGuard guard(span);
  put_u32(alive_out, alive_bitset.max_value());
  for (uint64_t w : alive_bitset.words()) put_u64(alive_out, w);
  deleted_terms_out.push_back(DELETED_TERMS_TABLE_VERSION);
  struct Encoded {
    lumivar::Field field;
    uint64_t num_terms_deleted;
    std::vector<uint8_t> ef;
    std::vector<uint8_t> dacs;
  };
  std::vector<Encoded> tables;
  for (const auto& [field, meta] : term_metadata.fields) {
    std::optional<DeletedTermsTable> t = DeletedTermsTable::from(meta);
    if (!t) continue;
    tables.push_back(Encoded{field, t->num_terms_deleted, encode_elias_fano(t->term_ordinals),
                             encode_dacs(t->documents_deleted)});
  }
  if (uint64_t{20} * tables.size() > std::numeric_limits<uint16_t>::max()) throw conversion_error();
  for (const Encoded& e : tables) {
    if (e.ef.size() > std::numeric_limits<uint32_t>::max() ||
        e.dacs.size() > std::numeric_limits<uint32_t>::max()) {
      throw conversion_error();
    }
  }
  put_u16(deleted_terms_out, static_cast<uint16_t>(20 * tables.size()));
  for (const Encoded& e : tables) {
    put_u32(deleted_terms_out, e.field.id);
    put_u64(deleted_terms_out, e.num_terms_deleted);
    put_u32(deleted_terms_out, static_cast<uint32_t>(e.ef.size()));
    put_u32(deleted_terms_out, static_cast<uint32_t>(e.dacs.size()));
  }
  for (const Encoded& e : tables) {
    deleted_terms_out.insert(deleted_terms_out.end(), e.ef.begin(), e.ef.end());
    deleted_terms_out.insert(deleted_terms_out.end(), e.dacs.begin(), e.dacs.end());
  }
}

void MemoryDeletionTracker::write_to_path(const fs::path& alive_bitset_path,
                                          const fs::path& deleted_terms_path) && {
  std::vector<uint8_t> alive;
  std::vector<uint8_t> terms;
  std::move(*this).write(alive, terms);
  write_synced(alive_bitset_path, alive);
  write_synced(deleted_terms_path, terms);
}

std::map<lumivar::Field, DeletedTermsTable> StaticDeletionTracker::load_deleted_terms(
    std::span<const uint8_t> file) {
  auto span = log::make_span("text_search::tracker::StaticDeletionTracker::load_deleted_terms");
  log::SpanGuard guard(span);
  const uint64_t file_len = file.size();
  metrics::log_distribution(*DELETED_TERMS_TABLE_SIZE_BYTES, static_cast<double>(file_len));
  metrics::Timer timer(*LOAD_DELETED_TERMS_TABLE_SECONDS);
  size_t pos = 0;
  auto need = [&](uint64_t n) {
    if (n > file.size() - pos) throw common::id_tracker::unexpected_eof_error();
  };
  need(1);
  const uint8_t version = file[pos++];
  if (version != DELETED_TERMS_TABLE_VERSION) {
    throw common::id_tracker::condition_failed("version == DELETED_TERMS_TABLE_VERSION", version,
                                               DELETED_TERMS_TABLE_VERSION);
  }
  need(2);
  const uint16_t header_len = static_cast<uint16_t>(file[pos] | (file[pos + 1] << 8));
  pos += 2;
  struct Header {
    uint32_t field;
    uint64_t num_terms_deleted;
    uint32_t ef_len;
    uint32_t dacs_len;
  };
  std::vector<Header> headers;
  for (size_t i = 0; i < header_len / 20u; ++i) {
    need(20);
    headers.push_back(Header{get_u32(&file[pos]), get_u64(&file[pos + 4]), get_u32(&file[pos + 12]),
                             get_u32(&file[pos + 16])});
    pos += 20;
  }
  uint64_t running = 3 + 20 * (header_len / 20u);
  bool overflowed = false;
  std::map<lumivar::Field, DeletedTermsTable> out;
  for (const Header& h : headers) {
    if (h.ef_len > file.size() - pos) {
      throw common::id_tracker::unexpected_eof_error().context(
          fmt::format("Expected to fill EliasFano buffer with {} bytes", h.ef_len));
    }
    DeletedTermsTable t;
    t.term_ordinals = decode_elias_fano(file.subspan(pos, h.ef_len));
    pos += h.ef_len;
    need(h.dacs_len);
    t.documents_deleted = decode_dacs(file.subspan(pos, h.dacs_len));
    pos += h.dacs_len;
    t.num_terms_deleted = h.num_terms_deleted;
    running += uint64_t{h.ef_len} + h.dacs_len;
    if (running > std::numeric_limits<uint32_t>::max()) overflowed = true;
    out[lumivar::Field{h.field}] = std::move(t);
  }
  if (overflowed || running != file_len) {
    throw errors::Error(
        fmt::format("Deleted terms file length mismatch, expected {}, got {}", running, file_len));
  }
  return out;
}

StaticDeletionTracker StaticDeletionTracker::load(lumivar::AliveBitSet alive,
                                                  const fs::path& deleted_terms_path) {
  const std::vector<uint8_t> file = read_whole_file(deleted_terms_path);
  return StaticDeletionTracker(std::move(alive), load_deleted_terms(file));
}

uint32_t StaticDeletionTracker::term_documents_deleted(lumivar::Field field,
                                                       uint64_t term_ord) const {
  auto it = deleted_terms_.find(field);
  if (it == deleted_terms_.end()) return 0;
  const std::vector<uint64_t>& ords = it->second.term_ordinals;
  size_t lo = 0, hi = ords.size();
  std::optional<size_t> found;
  while (hi - lo > 64) {
    const size_t mid = (lo + hi) / 2;
    if (ords[mid] == term_ord) {
      found = mid;
      break;
    }
    if (ords[mid] < term_ord) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (!found) {
    for (size_t i = lo; i < hi; ++i) {
      if (ords[i] == term_ord) {
        found = i;
        break;
      }
    }
  }
  if (!found) return 0;
  const std::vector<uint64_t>& counts = it->second.documents_deleted;
  if (*found >= counts.size()) {
    throw errors::Error(fmt::format("No documents deleted count found for term {} in position {}",
                                    term_ord, *found));
  }
  if (counts[*found] > std::numeric_limits<uint32_t>::max()) throw conversion_error();
  return static_cast<uint32_t>(counts[*found]);
}

uint32_t StaticDeletionTracker::doc_frequency(lumivar::Field field,
                                              const lumivar::TermDictionary& dict,
                                              uint64_t term_ord) const {
  const uint32_t d = dict.term_info_from_ord(term_ord).doc_freq;
  const uint32_t c = term_documents_deleted(field, term_ord);
  if (c > d) throw errors::Error("doc_frequency underflow");
  return d - c;
}

uint64_t StaticDeletionTracker::num_terms_deleted(lumivar::Field field) const {
  auto it = deleted_terms_.find(field);
  return it == deleted_terms_.end() ? 0 : it->second.num_terms_deleted;
}

lumivar::AliveBitSet load_alive_bitset(const fs::path& path) {
  auto span = log::make_span("text_search::tracker::load_alive_bitset");
  log::SpanGuard guard(span);
  metrics::Timer timer(*LOAD_ALIVE_BITSET_SECONDS);
  std::vector<uint8_t> bytes = read_whole_file(path);
  metrics::log_distribution(*ALIVE_BITSET_SIZE_BYTES, static_cast<double>(bytes.size()));
  return lumivar::AliveBitSet::open(lumivar::OwnedBytes(std::move(bytes)));
}

}  // namespace quorva::text_search::tracker
