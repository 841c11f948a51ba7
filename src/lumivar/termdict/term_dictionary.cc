#include "lumivar/termdict/term_dictionary.h"

#include <algorithm>

#include "lumivar/common/binary.h"
#include "lumivar/ownedbytes/io_error.h"

namespace quorva::lumivar {

void TermDictionaryBuilder::insert_key(std::span<const uint8_t> key) {
  fst_.insert(key, next_ordinal_);
  ++next_ordinal_;
}

void TermDictionaryBuilder::finish() {
  fst_.finish();
  CountingWriter counter(&out_);
  infos_.serialize(counter);
  out_.write_u64_le(counter.written_bytes());
}

TermDictionary TermDictionary::open(const FileSlice& file) {
  if (file.len() < 8) throw_io(IoErrorKind::kInvalidData, "term dictionary shorter than its 8-byte footer");
  const OwnedBytes footer = file.read_bytes_slice(file.len() - 8, file.len());
  const uint64_t store_len = load_u64_le(footer.data());
  const uint64_t body = file.len() - 8;
  if (store_len > body) throw_io(IoErrorKind::kInvalidData, "term info store length runs past the term dictionary");
  TermDictionary d;
  d.fst_ = std::make_shared<const Fst>(Fst::open(file.read_bytes_slice(0, body - store_len)));
  d.infos_ = TermInfoStore::open(file.slice(body - store_len, body));
  if (d.fst_->len() != d.infos_.num_terms()) {
    throw_io(IoErrorKind::kInvalidData, "the FST and the term info store of a term dictionary disagree on the number of terms");
  }
  return d;
}

const FileSlice& empty_term_dict_file() {
  static const FileSlice file = [] {
    std::vector<uint8_t> bytes;
    VecWriter w(bytes);
    TermDictionaryBuilder b(w);
    b.finish();
    return FileSlice::from_vec(std::move(bytes));
  }();
  return file;
}

TermDictionary TermDictionary::empty() { return open(empty_term_dict_file()); }

std::optional<TermInfo> TermDictionary::get(std::span<const uint8_t> key) const {
  auto ord = term_ord(key);
  if (!ord) return std::nullopt;
  return term_info_from_ord(*ord);
}

TermMerger::TermMerger(std::vector<TermDictionary> dictionaries) : dicts_(std::move(dictionaries)) {
  streams_.reserve(dicts_.size());
  for (const auto& d : dicts_) streams_.push_back(d.stream());
  live_.assign(dicts_.size(), false);
  for (size_t i = 0; i < streams_.size(); ++i) {
    if (streams_[i].next()) push(i);
  }
}

bool TermMerger::heap_less(size_t a, size_t b) const {
  const auto& ka = streams_[a].key();
  const auto& kb = streams_[b].key();
  if (ka != kb) return std::lexicographical_compare(ka.begin(), ka.end(), kb.begin(), kb.end());
  return a < b;
}

void TermMerger::sift_down(size_t pos) {
  while (true) {
    const size_t l = 2 * pos + 1, r = l + 1;
    size_t best = pos;
    if (l < heap_.size() && heap_less(heap_[l], heap_[best])) best = l;
    if (r < heap_.size() && heap_less(heap_[r], heap_[best])) best = r;
    if (best == pos) return;
    std::swap(heap_[pos], heap_[best]);
    pos = best;
  }
}

void TermMerger::push(size_t idx) {
  heap_.push_back(idx);
  size_t pos = heap_.size() - 1;
  while (pos > 0) {
    const size_t parent = (pos - 1) / 2;
    if (!heap_less(heap_[pos], heap_[parent])) break;
    std::swap(heap_[pos], heap_[parent]);
    pos = parent;
  }
}

size_t TermMerger::pop() {
  const size_t top = heap_.front();
  heap_.front() = heap_.back();
  heap_.pop_back();
  if (!heap_.empty()) sift_down(0);
  return top;
}

bool TermMerger::advance() {
  matches_.clear();
  if (heap_.empty()) return false;
  key_ = streams_[heap_.front()].key();
  std::vector<size_t> hit;
  while (!heap_.empty() && streams_[heap_.front()].key() == key_) hit.push_back(pop());
  std::sort(hit.begin(), hit.end());
  for (size_t i : hit) {
    matches_.emplace_back(i, streams_[i].value());
    if (streams_[i].next()) push(i);
  }
  return true;
}

}  // namespace quorva::lumivar
