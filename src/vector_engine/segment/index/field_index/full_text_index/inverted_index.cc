#include "vector_engine/segment/index/field_index/full_text_index/inverted_index.h"

#include <algorithm>

#include "vector_engine/segment/common/operation_error.h"

namespace quorva::segment {

InvertedIndex::InvertedIndex(bool appendable) {
  if (!appendable) v_ = Immutable{};
}

TokenDocument InvertedIndex::document_from_tokens(const std::set<std::string>& tokens) {
  TokenDocument ids;
  ids.reserve(tokens.size());
  for (const auto& t : tokens) {
    auto [it, inserted] = vocab_.try_emplace(t, static_cast<TokenId>(vocab_.size()));
    ids.push_back(it->second);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

void InvertedIndex::index_document(PointOffsetType id, TokenDocument document) {
  auto* m = std::get_if<Mutable>(&v_);
  if (m == nullptr) throw OperationError::service_error("Can't add values to immutable text index");
  m->points_count += 1;
  if (m->documents.size() <= id) m->documents.resize(size_t{id} + 1);
  for (TokenId t : document) {
    if (m->postings.size() <= t) m->postings.resize(size_t{t} + 1);
    auto& list = m->postings[t];
    if (!list) {
      list.emplace(id);
    } else {
      list->insert(id);
    }
  }
  m->documents[id] = std::move(document);
}

bool InvertedIndex::remove_document(PointOffsetType id) {
  if (auto* im = std::get_if<Immutable>(&v_)) {
    if (id >= im->token_counts.size() || !im->token_counts[id]) return false;
    im->token_counts[id].reset();
    im->points_count -= 1;
    return true;
  }
  auto& m = std::get<Mutable>(v_);
  if (id >= m.documents.size() || !m.documents[id]) return false;
  const TokenDocument doc = std::move(*m.documents[id]);
  m.documents[id].reset();
  m.points_count -= 1;
  for (TokenId t : doc) {
    if (t < m.postings.size() && m.postings[t]) m.postings[t]->remove(id);
  }
  return true;
}

std::optional<TokenId> InvertedIndex::get_token(std::string_view token) const {
  auto it = vocab_.find(absl::string_view(token.data(), token.size()));
  if (it == vocab_.end()) return std::nullopt;
  return it->second;
}

bool InvertedIndex::check_match(const ParsedTextQuery& query, PointOffsetType id) const {
  for (const auto& t : query) {
    if (!t) return false;
  }
  if (const auto* im = std::get_if<Immutable>(&v_)) {
    if (id >= im->token_counts.size() || !im->token_counts[id]) return false;
    for (const auto& t : query) {
      if (*t >= im->postings.size() || !im->postings[*t] || !im->postings[*t]->contains(id))
        return false;
    }
    return true;
  }
  const auto& m = std::get<Mutable>(v_);
  if (id >= m.documents.size() || !m.documents[id]) return false;
  const TokenDocument& doc = *m.documents[id];
  for (const auto& t : query) {
    if (!std::binary_search(doc.begin(), doc.end(), *t)) return false;
  }
  return true;
}

PointIter InvertedIndex::filter(const ParsedTextQuery& query) const {
  if (query.empty()) {
    // A query without tokens holds for every point with a document (as check_match has it), so
    // the candidates of such a condition are all of them.
    return PointIter::of_fn(
        [this, p = PointOffsetType{0}]() mutable -> std::optional<PointOffsetType> {
          while (p < document_slots()) {
            const PointOffsetType id = p++;
            if (has_document(id)) return id;
          }
          return std::nullopt;
        });
  }
  if (const auto* im = std::get_if<Immutable>(&v_)) {
    std::vector<const CompressedPostingList*> lists;
    for (const auto& t : query) {
      if (!t || *t >= im->postings.size() || !im->postings[*t]) return PointIter::of_vector({});
      lists.push_back(&*im->postings[*t]);
    }
    auto it = std::make_shared<CompressedPostingIntersection>(
        std::move(lists),
        [im](PointOffsetType p) { return p < im->token_counts.size() && im->token_counts[p]; });
    return PointIter::of_fn([it] { return it->next(); });
  }
  const auto& m = std::get<Mutable>(v_);
  std::vector<const PostingList*> lists;
  for (const auto& t : query) {
    if (!t || *t >= m.postings.size() || !m.postings[*t]) return PointIter::of_vector({});
    lists.push_back(&*m.postings[*t]);
  }
  auto it = std::make_shared<PostingIntersection>(std::move(lists));
  return PointIter::of_fn([it] { return it->next(); });
}

std::optional<std::vector<size_t>> InvertedIndex::posting_sizes(
    const ParsedTextQuery& query) const {
  std::vector<size_t> sizes;
  for (const auto& t : query) {
    if (!t) return std::nullopt;
    const size_t n = std::visit(
        [&](const auto& f) -> size_t {
          if (*t >= f.postings.size() || !f.postings[*t]) return SIZE_MAX;
          return f.postings[*t]->size();
        },
        v_);
    if (n == SIZE_MAX) return std::nullopt;
    sizes.push_back(n);
  }
  return sizes;
}

CardinalityEstimation InvertedIndex::estimate_cardinality(const ParsedTextQuery& query,
                                                          const FieldCondition& condition) const {
  const size_t points = points_count();
  const auto sizes = posting_sizes(query);
  CardinalityEstimation e = CardinalityEstimation::exact(0);
  if (query.empty()) {
    e = CardinalityEstimation::exact(points);
  } else if (sizes && points > 0) {
    if (sizes->size() == 1) {
      e = CardinalityEstimation::exact(sizes->front());
    } else {
      double expected = static_cast<double>(points);
      for (size_t n : *sizes) expected *= static_cast<double>(n) / static_cast<double>(points);
      e.min = 0;
      e.max = *std::min_element(sizes->begin(), sizes->end());
      e.expected = static_cast<uint64_t>(expected);
    }
  }
  return std::move(e).with_primary_clause(PrimaryCondition::of(condition));
}

std::vector<PayloadBlockCondition> InvertedIndex::payload_blocks(size_t threshold,
                                                                 const JsonPathV2& key) const {
  std::vector<PayloadBlockCondition> out;
  for (const auto& [token, token_id] : vocab_) {
    // A copy for the lambdas: clang 14 cannot capture a structured binding.
    const TokenId id = token_id;
    const size_t n = std::visit(
        [&](const auto& f) -> size_t {
          return id < f.postings.size() && f.postings[id] ? f.postings[id]->size() : 0;
        },
        v_);
    const bool present = std::visit(
        [&](const auto& f) { return id < f.postings.size() && f.postings[id].has_value(); }, v_);
    if (!present || n < threshold) continue;
    FieldCondition c;
    c.key = key;
    c.match = Match::text_match(token);
    out.push_back({std::move(c), n});
  }
  return out;
}

void InvertedIndex::build(
    std::vector<std::pair<PointOffsetType, std::set<std::string>>> documents) {
  const bool appendable = is_appendable();
  vocab_.clear();
  Mutable m;
  for (auto& [p, tokens] : documents) {
    m.points_count += 1;
    if (m.documents.size() <= p) m.documents.resize(size_t{p} + 1);
    m.documents[p] = document_from_tokens(tokens);
  }
  for (PointOffsetType p = 0; p < m.documents.size(); ++p) {
    if (!m.documents[p]) continue;
    for (TokenId t : *m.documents[p]) {
      if (m.postings.size() <= t) m.postings.resize(size_t{t} + 1);
      if (!m.postings[t]) {
        m.postings[t].emplace(p);
      } else {
        m.postings[t]->insert(p);
      }
    }
  }
  if (appendable) {
    v_ = std::move(m);
    return;
  }
  Immutable im;
  im.postings.reserve(m.postings.size());
  for (const auto& list : m.postings) {
    if (list) {
      im.postings.emplace_back(CompressedPostingList(*list));
    } else {
      im.postings.emplace_back();
    }
  }
  im.token_counts.reserve(m.documents.size());
  for (const auto& doc : m.documents) {
    if (doc) {
      im.token_counts.emplace_back(static_cast<uint32_t>(doc->size()));
    } else {
      im.token_counts.emplace_back();
    }
  }
  im.points_count = m.points_count;
  v_ = std::move(im);
}

size_t InvertedIndex::document_slots() const {
  if (const auto* im = std::get_if<Immutable>(&v_)) return im->token_counts.size();
  return std::get<Mutable>(v_).documents.size();
}

bool InvertedIndex::has_document(PointOffsetType id) const {
  if (const auto* im = std::get_if<Immutable>(&v_)) {
    return id < im->token_counts.size() && im->token_counts[id].has_value();
  }
  const auto& m = std::get<Mutable>(v_);
  return id < m.documents.size() && m.documents[id].has_value();
}

size_t InvertedIndex::points_count() const {
  return std::visit([](const auto& f) { return f.points_count; }, v_);
}

size_t InvertedIndex::values_count(PointOffsetType id) const {
  if (const auto* im = std::get_if<Immutable>(&v_)) {
    return id < im->token_counts.size() && im->token_counts[id] ? *im->token_counts[id] : 0;
  }
  const auto& m = std::get<Mutable>(v_);
  return id < m.documents.size() && m.documents[id] ? m.documents[id]->size() : 0;
}

bool InvertedIndex::values_is_empty(PointOffsetType id) const {
  if (const auto* im = std::get_if<Immutable>(&v_)) {
    return id >= im->token_counts.size() || !im->token_counts[id];
  }
  const auto& m = std::get<Mutable>(v_);
  return id >= m.documents.size() || !m.documents[id] || m.documents[id]->empty();
}

}  // namespace quorva::segment
