#include "lumivar/indexer/merger.h"

#include <algorithm>
#include <limits>

#include "base/log/log.h"
#include "base/text/quote.h"
#include "lumivar/error/lumivar_error.h"
#include "lumivar/termdict/term_dictionary.h"

namespace quorva::lumivar {

namespace {

constexpr const char* kLogTarget = "lumivar::indexer::merger";
constexpr uint64_t kMaxDocLimit = uint64_t{1} << 31;
constexpr uint32_t kNoDoc = std::numeric_limits<uint32_t>::max();

std::shared_ptr<const Column<uint64_t>> sort_column(const SegmentReader& r, const std::string& field) {
  r.schema().get_field(field);
  return r.fast_fields().typed_u64_with_idx(field, 0);
}

}  // namespace

std::span<const uint32_t> DeltaComputer::compute_delta(std::span<const uint32_t> positions) {
  if (buffer_.size() < positions.size()) buffer_.resize(positions.size(), 0);
  uint32_t prev = 0;
  for (size_t i = 0; i < positions.size(); ++i) {
    buffer_[i] = positions[i] - prev;
    prev = positions[i];
  }
  return std::span<const uint32_t>(buffer_).first(positions.size());
}

IndexMerger IndexMerger::open_with_custom_alive_set(Schema schema, IndexSettings settings,
                                                    const std::vector<Segment>& segments,
                                                    std::vector<std::optional<AliveBitSet>> alive_sets) {
  return lumivar_op([&] {
    IndexMerger m;
    m.schema_ = std::move(schema);
    m.settings_ = std::move(settings);
    alive_sets.resize(segments.size());
    uint64_t total = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
      const SegmentMeta& meta = segments[i].meta();
      const bool no_live = meta.deletes() ? meta.max_doc() == meta.num_deleted_docs() : meta.max_doc() == 0;
      if (no_live) continue;
      m.readers_.push_back(SegmentReader::open_with_custom_alive_set(segments[i], std::move(alive_sets[i])));
      m.input_pos_.push_back(i);
      total += m.readers_.back().num_docs();
    }
    if (m.settings_.sort_by_field) {
      const IndexSortByField& by = *m.settings_.sort_by_field;
      std::vector<std::pair<uint64_t, size_t>> keys;
      for (size_t i = 0; i < m.readers_.size(); ++i) keys.emplace_back(sort_column(m.readers_[i], by.field)->min_value(), i);
      std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        return by.order == Order::kAsc ? a.first < b.first : a.first > b.first;
      });
      std::vector<SegmentReader> readers;
      std::vector<size_t> pos;
      for (const auto& [k, i] : keys) {
        readers.push_back(std::move(m.readers_[i]));
        pos.push_back(m.input_pos_[i]);
      }
      m.readers_ = std::move(readers);
      m.input_pos_ = std::move(pos);
    }
    if (total >= kMaxDocLimit) {
      throw_invalid_argument("The segment resulting from this merge would have " + std::to_string(total) +
                             " docs,which exceeds the limit " + std::to_string(kMaxDocLimit) + ".");
    }
    m.max_doc_ = static_cast<uint32_t>(total);
    return m;
  });
}

std::vector<const SegmentReader*> IndexMerger::reader_ptrs() const {
  std::vector<const SegmentReader*> out;
  for (const auto& r : readers_) out.push_back(&r);
  return out;
}

MergeDocIdMapping IndexMerger::build_mapping() const {
  MergeDocIdMapping stacked;
  stacked.new_to_old.reserve(max_doc_);
  for (uint32_t s = 0; s < readers_.size(); ++s) {
    for (uint32_t d : readers_[s].doc_ids_alive()) stacked.new_to_old.push_back(DocAddress{s, d});
  }
  if (!settings_.sort_by_field) return stacked;
  const IndexSortByField& by = *settings_.sort_by_field;
  const bool asc = by.order == Order::kAsc;
  std::vector<std::shared_ptr<const Column<uint64_t>>> cols;
  for (const auto& r : readers_) {
    cols.push_back(sort_column(r, by.field));
    if (cols.back()->num_vals() < r.max_doc()) {
      throw_data_corruption(std::nullopt, "the sort field column of a source segment is shorter than the segment");
    }
  }
  bool disjunct = true;
  for (size_t i = 1; i < cols.size(); ++i) {
    disjunct &= asc ? cols[i - 1]->max_value() <= cols[i]->min_value() : cols[i - 1]->min_value() >= cols[i]->max_value();
  }
  if (disjunct) return stacked;

  // A k-way merge of the readers' alive documents by sort value, through an array heap.
  struct Stream {
    std::vector<uint32_t> docs;
    size_t pos = 0;
  };
  struct Entry {
    uint32_t seg;
    uint32_t doc;
    uint64_t value;
  };
  std::vector<Stream> streams(readers_.size());
  for (size_t s = 0; s < readers_.size(); ++s) streams[s].docs = readers_[s].doc_ids_alive();
  auto less = [&](const Entry& a, const Entry& b) { return asc ? a.value < b.value : a.value > b.value; };
  std::vector<Entry> heap;
  for (uint32_t s = 0; s < streams.size(); ++s) {
    if (!streams[s].docs.empty()) heap.push_back({s, streams[s].docs[0], cols[s]->get_val(streams[s].docs[0])});
  }
  auto sift_down = [&](size_t p) {
    while (2 * p + 2 < heap.size()) {
      size_t c = 2 * p + 1;
      if (less(heap[2 * p + 2], heap[c])) c = 2 * p + 2;
      if (!less(heap[c], heap[p])) return;
      std::swap(heap[p], heap[c]);
      p = c;
    }
    if (2 * p + 1 < heap.size() && less(heap[2 * p + 1], heap[p])) std::swap(heap[p], heap[2 * p + 1]);
  };
  for (size_t p = heap.size() / 2; p-- > 0;) sift_down(p);
  MergeDocIdMapping sorted;
  sorted.trivial = false;
  sorted.new_to_old.reserve(max_doc_);
  while (!heap.empty()) {
    Entry& root = heap[0];
    sorted.new_to_old.push_back(DocAddress{root.seg, root.doc});
    Stream& st = streams[root.seg];
    if (++st.pos < st.docs.size()) {
      root.doc = st.docs[st.pos];
      root.value = cols[root.seg]->get_val(root.doc);
    } else {
      heap[0] = heap.back();
      heap.pop_back();
    }
    if (!heap.empty()) sift_down(0);
  }
  return sorted;
}

void IndexMerger::write_fieldnorms(FieldNormsSerializer s) {
  for (uint32_t fid = 0; fid < schema_.num_fields(); ++fid) {
    const Field f{fid};
    if (!schema_.get_field_entry(f).has_fieldnorms()) continue;
    std::vector<FieldNormReader> norms;
    for (const auto& r : readers_) norms.push_back(r.get_fieldnorms_reader(f));
    std::vector<uint8_t> bytes;
    bytes.reserve(mapping_.len());
    for (const DocAddress& a : mapping_.new_to_old) bytes.push_back(norms[a.segment_ord].norm_id(a.doc_id));
    s.serialize_field(f, bytes);
  }
  s.close();
}

std::optional<std::vector<std::vector<uint64_t>>> IndexMerger::write_postings_for_field(
    Field field, InvertedIndexSerializer& serializer, std::optional<FieldNormReader> norms) {
  const FieldEntry& entry = schema_.get_field_entry(field);
  const FieldType::Kind kind = entry.field_type.kind();
  std::vector<uint32_t> positions;
  positions.reserve(1000);
  DeltaComputer delta;
  std::vector<std::shared_ptr<const InvertedIndexReader>> inverted;
  std::vector<TermDictionary> dicts;
  for (const auto& r : readers_) {
    inverted.push_back(r.inverted_index(field));
    dicts.push_back(inverted.back()->terms());
  }
  std::optional<std::vector<std::vector<uint64_t>>> ordinals;
  if (kind == FieldType::Kind::kFacet || (kind == FieldType::Kind::kText && entry.field_type.text_options()->fast)) {
    ordinals.emplace();
    for (const auto& d : dicts) ordinals->emplace_back(static_cast<size_t>(d.num_terms()), 0);
  }
  TermMerger merger(dicts);
  std::vector<std::vector<uint32_t>> old_to_new(readers_.size());
  for (size_t s = 0; s < readers_.size(); ++s) old_to_new[s].assign(readers_[s].max_doc(), kNoDoc);
  for (uint32_t i = 0; i < mapping_.len(); ++i) {
    const DocAddress& a = mapping_.new_to_old[i];
    old_to_new[a.segment_ord][a.doc_id] = i;
  }
  uint64_t total_tokens = 0;
  for (size_t s = 0; s < readers_.size(); ++s) {
    const SegmentReader& r = readers_[s];
    if (r.num_docs() == r.max_doc()) {
      total_tokens += inverted[s]->total_num_tokens();
    } else if (auto fr = r.fieldnorms_readers().get_field(field)) {
      uint64_t histogram[256] = {};
      for (uint32_t d : r.doc_ids_alive()) ++histogram[fr->norm_id(d)];
      for (int id = 0; id < 256; ++id) total_tokens += histogram[id] * decode_norm(static_cast<uint8_t>(id));
    } else if (r.max_doc() > 0) {
      total_tokens += static_cast<uint64_t>(static_cast<double>(inverted[s]->total_num_tokens()) *
                                            (static_cast<double>(r.num_docs()) / static_cast<double>(r.max_doc())));
    }
  }
  auto field_serializer = serializer.new_field(field, total_tokens, std::move(norms));
  const IndexRecordOption option = entry.field_type.index_record_option();
  struct Collected {
    uint32_t doc;
    uint32_t tf;
    std::vector<uint32_t> positions;
  };
  std::vector<Collected> collected;
  std::vector<std::pair<size_t, SegmentPostings>> kept;
  while (merger.advance()) {
    kept.clear();
    uint64_t total = 0;
    for (const auto& [seg, ord] : merger.matches()) {
      const TermInfo info = dicts[seg].term_info_from_ord(ord);
      SegmentPostings p = inverted[seg]->read_postings_from_terminfo(info, option);
      const auto& alive = readers_[seg].alive_bitset();
      const uint32_t df = alive ? p.doc_freq_given_deletes(*alive) : p.doc_freq();
      if (df > 0) {
        kept.emplace_back(seg, std::move(p));
        total += df;
      }
    }
    if (total == 0) continue;
    const uint64_t new_ord = field_serializer->new_term(merger.key(), static_cast<uint32_t>(std::min<uint64_t>(total, kNoDoc)));
    if (ordinals) {
      for (const auto& [seg, ord] : merger.matches()) {
        auto& v = (*ordinals)[seg];
        if (ord >= v.size()) throw_data_corruption(std::nullopt, "a term ordinal lies past its dictionary");
        v[ord] = new_ord;
      }
    }
    for (auto& [seg, p] : kept) {
      for (uint32_t d = p.doc(); d != kDocEnd; d = p.advance()) {
        if (d >= old_to_new[seg].size() || old_to_new[seg][d] == kNoDoc) continue;
        const uint32_t tf = has_freqs(option) ? p.term_freq() : 0;
        p.positions(positions);
        if (mapping_.trivial) {
          field_serializer->write_doc(old_to_new[seg][d], tf, delta.compute_delta(positions));
        } else {
          collected.push_back(Collected{old_to_new[seg][d], tf, positions});
        }
      }
    }
    if (!mapping_.trivial) {
      std::sort(collected.begin(), collected.end(), [](const Collected& a, const Collected& b) { return a.doc < b.doc; });
      for (const Collected& c : collected) field_serializer->write_doc(c.doc, c.tf, delta.compute_delta(c.positions));
      collected.clear();
    }
    field_serializer->close_term();
  }
  field_serializer->close();
  return ordinals;
}

void IndexMerger::write_fast_fields(CompositeFastFieldSerializer& s,
                                    const std::vector<std::optional<std::vector<std::vector<uint64_t>>>>& term_ordinals) {
  const auto readers = reader_ptrs();
  auto index_column = [&](const std::string& name) {
    std::vector<std::pair<const SegmentReader*, std::shared_ptr<const Column<uint64_t>>>> pairs;
    for (const SegmentReader* r : readers) pairs.emplace_back(r, r->fast_fields().typed_u64_with_idx(name, 0));
    return RemappedDocIdMultiValueIndexColumn(pairs, mapping_);
  };
  for (uint32_t fid = 0; fid < schema_.num_fields(); ++fid) {
    const Field f{fid};
    const FieldEntry& e = schema_.get_field_entry(f);
    const FieldType& t = e.field_type;
    using K = FieldType::Kind;
    const bool term_ids = t.kind() == K::kFacet || (t.kind() == K::kText && t.text_options()->fast);
    if (term_ids) {
      s.create_u64_fast_field(f, 0, index_column(e.name));
      std::vector<uint64_t> all, buf;
      std::vector<MultiValuedFastFieldReader<uint64_t>> mv;
      for (const SegmentReader* r : readers) {
        r->fast_fields().check_type(f, FastType::kU64, Cardinality::kMultiValues);
        mv.push_back(r->fast_fields().u64s(e.name));
      }
      const auto& ords = term_ordinals[fid];
      for (const DocAddress& a : mapping_.new_to_old) {
        mv[a.segment_ord].get_vals(a.doc_id, buf);
        for (uint64_t old : buf) {
          if (!ords || old >= (*ords)[a.segment_ord].size()) {
            throw_lumivar(LumivarError::internal_error("a term id of field " + text::debug_quote(e.name) +
                                                       " has no ordinal in the merged segment"));
          }
          all.push_back((*ords)[a.segment_ord][old]);
        }
      }
      s.create_u64_fast_field(f, 1, VecColumn<uint64_t>::from_values(all), kValuesCodecs);
      continue;
    }
    switch (t.kind()) {
      case K::kU64:
      case K::kI64:
      case K::kF64:
      case K::kBool:
      case K::kDate: {
        const auto card = t.fast_cardinality();
        if (!card) break;
        if (*card == Cardinality::kSingleValue) {
          s.create_u64_fast_field(f, 0, RemappedDocIdColumn(readers, mapping_, e.name));
        } else {
          s.create_u64_fast_field(f, 0, index_column(e.name));
          s.create_u64_fast_field(f, 1, RemappedDocIdMultiValueColumn(readers, mapping_, e.name), kValuesCodecs);
        }
        break;
      }
      case K::kBytes: {
        if (!t.bytes_options()->fast) break;
        std::vector<BytesFastFieldReader> br;
        std::vector<std::pair<const SegmentReader*, std::shared_ptr<const Column<uint64_t>>>> pairs;
        for (const SegmentReader* r : readers) {
          br.push_back(r->fast_fields().bytes(e.name));
          pairs.emplace_back(r, br.back().start_index_ptr());
        }
        s.create_u64_fast_field(f, 0, RemappedDocIdMultiValueIndexColumn(pairs, mapping_));
        Write& w = s.new_bytes_fast_field(f);
        for (const DocAddress& a : mapping_.new_to_old) w.write_all(br[a.segment_ord].get_bytes(a.doc_id));
        w.flush();
        break;
      }
      case K::kIpAddr: {
        const auto card = t.fast_cardinality();
        if (card == Cardinality::kSingleValue) {
          std::vector<std::shared_ptr<const Column<u128>>> cols;
          for (const SegmentReader* r : readers) {
            cols.push_back(r->fast_fields().u128(e.name));
            if (cols.back()->num_vals() < r->max_doc()) throw_data_corruption(std::nullopt, "a 128-bit column is shorter than its segment");
          }
          s.create_u128_fast_field(
              f, 0,
              [&](const std::function<void(u128)>& out) {
                for (const DocAddress& a : mapping_.new_to_old) out(cols[a.segment_ord]->get_val(a.doc_id));
              },
              static_cast<uint32_t>(mapping_.len()));
        } else if (card == Cardinality::kMultiValues) {
          std::vector<MultiValuedFastFieldReader<u128>> mv;
          std::vector<std::pair<const SegmentReader*, std::shared_ptr<const Column<uint64_t>>>> pairs;
          uint64_t count = 0;
          for (const SegmentReader* r : readers) {
            mv.push_back(r->fast_fields().u128s(e.name));
            pairs.emplace_back(r, mv.back().start_index_ptr());
            if (r->alive_bitset()) {
              for (uint32_t d : r->doc_ids_alive()) count += mv.back().num_vals(d);
            } else {
              count += mv.back().start_index().max_value();
            }
          }
          s.create_u64_fast_field(f, 0, RemappedDocIdMultiValueIndexColumn(pairs, mapping_));
          std::vector<u128> buf;
          s.create_u128_fast_field(
              f, 1,
              [&](const std::function<void(u128)>& out) {
                for (const DocAddress& a : mapping_.new_to_old) {
                  mv[a.segment_ord].get_vals(a.doc_id, buf);
                  for (u128 v : buf) out(v);
                }
              },
              static_cast<uint32_t>(count));
        }
        break;
      }
      default:
        break;
    }
  }
}

void IndexMerger::write_storable_fields(StoreWriter& w) {
  log::debug(kLogTarget, "write-storable-field");
  if (!mapping_.trivial) {
    log::debug(kLogTarget, "non-trivial-doc-id-mapping");
    std::vector<StoreReader> stores;
    for (const auto& r : readers_) stores.push_back(r.get_store_reader(50));
    std::vector<StoreReader::RawIter> iters;
    for (size_t s = 0; s < readers_.size(); ++s) {
      iters.push_back(stores[s].iter_raw(readers_[s].alive_bitset() ? &*readers_[s].alive_bitset() : nullptr));
    }
    OwnedBytes bytes;
    for (const DocAddress& a : mapping_.new_to_old) {
      if (!iters[a.segment_ord].next(bytes)) {
        throw_data_corruption(std::nullopt, "unexpected missing document in docstore on merge, doc address " +
                                                a.debug_string());
      }
      w.store_bytes(bytes.as_slice());
    }
    return;
  }
  log::debug(kLogTarget, "trivial-doc-id-mapping");
  for (const auto& r : readers_) {
    StoreReader store = r.get_store_reader(1);
    const size_t checkpoints = store.block_checkpoints().size();
    if (r.num_docs() == r.max_doc() && checkpoints >= 6 && store.decompressor().id == w.compressor().id()) {
      w.stack(std::move(store));
      continue;
    }
    auto it = store.iter_raw(r.alive_bitset() ? &*r.alive_bitset() : nullptr);
    OwnedBytes bytes;
    while (it.next(bytes)) w.store_bytes(bytes.as_slice());
  }
}

uint32_t IndexMerger::write(SegmentSerializer serializer) {
  return lumivar_op([&] {
    mapping_ = build_mapping();
    log::debug(kLogTarget, "write-fieldnorms");
    if (auto norms = serializer.extract_fieldnorms_serializer()) write_fieldnorms(std::move(*norms));
    log::debug(kLogTarget, "write-postings");
    const FieldNormReaders new_norms = FieldNormReaders::open(serializer.segment().open_read(SegmentComponent::kFieldNorms));
    std::vector<std::optional<std::vector<std::vector<uint64_t>>>> ordinals(schema_.num_fields());
    for (uint32_t fid = 0; fid < schema_.num_fields(); ++fid) {
      const Field f{fid};
      auto norms = new_norms.get_field(f);
      if (schema_.get_field_entry(f).is_indexed()) {
        ordinals[fid] = write_postings_for_field(f, serializer.postings_serializer(), std::move(norms));
      }
    }
    log::debug(kLogTarget, "write-fastfields");
    write_fast_fields(serializer.fast_field_serializer(), ordinals);
    log::debug(kLogTarget, "write-storagefields");
    write_storable_fields(serializer.store_writer());
    log::debug(kLogTarget, "close-serializer");
    serializer.close();
    return max_doc_;
  });
}

FilteredMerge merge_filtered_segments(const std::vector<Segment>& segments, const IndexSettings& target_settings,
                                      std::vector<std::optional<AliveBitSet>> alive_sets,
                                      std::unique_ptr<Directory> directory) {
  return lumivar_op([&] {
    if (segments.empty()) throw_invalid_argument("No segments given to merge");
    const Schema schema = segments[0].schema();
    for (size_t i = 1; i < segments.size(); ++i) {
      if (!(segments[i].schema() == schema)) throw_invalid_argument("Attempt to merge different schema indices");
    }
    Index index = Index::create(std::move(directory), schema, target_settings);
    Segment segment = index.new_segment();
    IndexMerger merger = IndexMerger::open_with_custom_alive_set(index.schema(), index.settings(), segments, std::move(alive_sets));
    const uint32_t n = merger.write(SegmentSerializer::for_segment(segment, true));
    IndexMeta meta;
    meta.index_settings = index.settings();
    meta.segments = {index.new_segment_meta(segment.id(), n)};
    meta.schema = index.schema();
    std::string ids;
    for (const Segment& s : segments) ids += s.id().uuid_string() + " ";
    if (!ids.empty()) ids.pop_back();
    meta.payload = "Segments Merge: [" + ids + "]";
    save_metas(meta, index.directory());
    FilteredMerge out{index, {}};
    out.doc_mapping.reserve(merger.doc_id_mapping().len());
    for (const DocAddress& a : merger.doc_id_mapping().new_to_old) {
      out.doc_mapping.push_back(DocAddress{static_cast<uint32_t>(merger.reader_input_positions()[a.segment_ord]), a.doc_id});
    }
    return out;
  });
}

}  // namespace quorva::lumivar
