#include "lumivar/indexer/remapped_columns.h"

#include <algorithm>

#include "lumivar/error/lumivar_error.h"

namespace quorva::lumivar {

namespace {

// A source column shorter than its segment comes only from a damaged segment.
void check_covers(const Column<uint64_t>& c, uint64_t need, const std::string& field) {
  if (c.num_vals() < need) {
    throw_data_corruption(std::nullopt, "the fast field " + field + " of a source segment holds " +
                                            std::to_string(c.num_vals()) + " values for " + std::to_string(need) +
                                            " documents");
  }
}

}  // namespace

RemappedDocIdColumn::RemappedDocIdColumn(const std::vector<const SegmentReader*>& readers,
                                         const MergeDocIdMapping& mapping, const std::string& field)
    : mapping_(mapping) {
  bool have = false;
  for (const SegmentReader* r : readers) {
    auto col = r->fast_fields().typed_u64_with_idx(field, 0);
    check_covers(*col, r->max_doc(), field);
    std::optional<std::pair<uint64_t, uint64_t>> bounds;
    if (r->max_doc() == 0) {
    } else if (!r->alive_bitset()) {
      bounds = std::pair{col->min_value(), col->max_value()};
    } else {
      for (uint32_t d : r->doc_ids_alive()) {
        const uint64_t v = col->get_val(d);
        bounds = bounds ? std::pair{std::min(bounds->first, v), std::max(bounds->second, v)} : std::pair{v, v};
      }
    }
    if (bounds) {
      min_ = have ? std::min(min_, bounds->first) : bounds->first;
      max_ = have ? std::max(max_, bounds->second) : bounds->second;
      have = true;
    }
    columns_.push_back(std::move(col));
  }
}

std::unique_ptr<ColumnIter<uint64_t>> RemappedDocIdColumn::iter() const {
  struct It final : ColumnIter<uint64_t> {
    const RemappedDocIdColumn* c;
    size_t i = 0;
    bool next(uint64_t& out) override {
      if (i >= c->mapping_.len()) return false;
      const DocAddress& a = c->mapping_.new_to_old[i++];
      out = c->columns_[a.segment_ord]->get_val(a.doc_id);
      return true;
    }
  };
  auto it = std::make_unique<It>();
  it->c = this;
  return it;
}

RemappedDocIdMultiValueColumn::RemappedDocIdMultiValueColumn(const std::vector<const SegmentReader*>& readers,
                                                             const MergeDocIdMapping& mapping, const std::string& field)
    : mapping_(mapping) {
  std::vector<uint64_t> buf;
  bool seen = false;
  for (const SegmentReader* r : readers) {
    readers_.push_back(r->fast_fields().u64s(field));
    for (uint32_t d : r->doc_ids_alive()) {
      readers_.back().get_vals(d, buf);
      for (uint64_t v : buf) {
        min_ = seen ? std::min(min_, v) : v;
        max_ = seen ? std::max(max_, v) : v;
        seen = true;
      }
      num_vals_ += static_cast<uint32_t>(buf.size());
    }
  }
}

std::unique_ptr<ColumnIter<uint64_t>> RemappedDocIdMultiValueColumn::iter() const {
  // Flat map over the mapping with one reused buffer, kept reversed so values pop from its back.
  struct It final : ColumnIter<uint64_t> {
    const RemappedDocIdMultiValueColumn* c;
    size_t i = 0;
    std::vector<uint64_t> buf;
    bool next(uint64_t& out) override {
      while (buf.empty()) {
        if (i >= c->mapping_.len()) return false;
        const DocAddress& a = c->mapping_.new_to_old[i++];
        c->readers_[a.segment_ord].get_vals(a.doc_id, buf);
        std::reverse(buf.begin(), buf.end());
      }
      out = buf.back();
      buf.pop_back();
      return true;
    }
  };
  auto it = std::make_unique<It>();
  it->c = this;
  it->buf.reserve(10);
  return it;
}

RemappedDocIdMultiValueIndexColumn::RemappedDocIdMultiValueIndexColumn(
    const std::vector<std::pair<const SegmentReader*, std::shared_ptr<const Column<uint64_t>>>>& readers,
    const MergeDocIdMapping& mapping)
    : mapping_(mapping) {
  uint64_t alive = 0;
  for (const auto& [r, starts] : readers) {
    check_covers(*starts, uint64_t{r->max_doc()} + 1, "start index");
    if (r->num_docs() == r->max_doc()) {
      max_ += static_cast<uint32_t>(starts->max_value());
    } else {
      for (uint32_t d : r->doc_ids_alive()) {
        max_ += static_cast<uint32_t>(starts->get_val(d + 1)) - static_cast<uint32_t>(starts->get_val(d));
      }
    }
    alive += r->num_docs();
    starts_.push_back(starts);
  }
  num_vals_ = static_cast<uint32_t>(alive + 1);
}

std::unique_ptr<ColumnIter<uint64_t>> RemappedDocIdMultiValueIndexColumn::iter() const {
  struct It final : ColumnIter<uint64_t> {
    const RemappedDocIdMultiValueIndexColumn* c;
    size_t i = 0;
    bool started = false;
    uint32_t offset = 0;
    bool next(uint64_t& out) override {
      if (!started) {
        started = true;
        out = 0;
        return true;
      }
      if (i >= c->mapping_.len()) return false;
      const DocAddress& a = c->mapping_.new_to_old[i++];
      const auto& s = *c->starts_[a.segment_ord];
      offset += static_cast<uint32_t>(s.get_val(a.doc_id + 1)) - static_cast<uint32_t>(s.get_val(a.doc_id));
      out = offset;
      return true;
    }
  };
  auto it = std::make_unique<It>();
  it->c = this;
  return it;
}

}  // namespace quorva::lumivar
