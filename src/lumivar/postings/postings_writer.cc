#include "lumivar/postings/postings_writer.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "base/error/panic.h"
#include "base/log/log.h"
#include "base/text/quote.h"
#include "base/text/utf8.h"
#include "lumivar/error/lumivar_error.h"
#include "lumivar/fastfield_codecs/monotonic_mapping.h"
#include "lumivar/postings/recorder.h"
#include "lumivar/schema/date_time.h"
#include "lumivar/stacker/murmurhash2.h"

namespace quorva::lumivar {

namespace {

constexpr const char* kLogTarget = "lumivar::postings::postings_writer";

template <typename Rec>
class SpecializedPostingsWriter final : public PostingsWriter {
 public:
  uint64_t subscribe(uint32_t doc, uint32_t position, const Term& term, IndexingBuffers& ctx) override {
    const auto key = term.serialized();
    return subscribe_hashed(doc, position, key, ArenaHashMap::hash_of(key), ctx);
  }

  uint64_t subscribe_hashed(uint32_t doc, uint32_t position, std::span<const uint8_t> key, uint32_t hash,
                            IndexingBuffers& ctx) {
    ++total_num_tokens_;
    MemoryArena& arena = ctx.arena;
    return ctx.term_index.mutate_or_create_hashed<Rec>(key, hash, [&](Rec& r, bool exists) {
      if (!exists) {
        r.new_doc(doc, arena);
      } else if (r.current_doc != doc) {
        r.close_doc(arena);
        r.new_doc(doc, arena);
      }
      r.record_position(position, arena);
    });
  }

  // One term with this writer's recorder.
  void serialize_one(const TermEntry& e, const DocIdMapping* mapping, const IndexingBuffers& ctx, FieldSerializer& s) {
    const Rec r = ctx.term_index.read_value<Rec>(e.value);
    s.new_term(e.term.subspan(kTermHeaderLen), r.term_doc_freq());
    r.serialize(ctx.arena, mapping, s, scratch_);
    s.close_term();
  }

  void serialize(std::span<const TermEntry> terms, const DocIdMapping* mapping, const IndexingBuffers& ctx,
                 FieldSerializer& s) override {
    for (const TermEntry& e : terms) serialize_one(e, mapping, ctx, s);
  }

  // Tokens are taken in batches: every key of a batch is built and hashed, and its bucket and
  // record fetched ahead, before the batch updates the table, so that the cache misses of a
  // batch overlap instead of following one another.
  void index_text(uint32_t doc, TokenStream& tokens, Term& term, IndexingBuffers& ctx, IndexingPosition& pos,
                  std::vector<uint64_t>* term_ids) override {
    const size_t base_len = term.value_len();
    const std::span<const uint8_t> prefix = term.serialized();
    uint32_t end = pos.end_position;
    uint32_t count = 0;
    bool more = true;
    while (more) {
      keys_used_ = 0;
      batch_.clear();
      while (batch_.size() < kBatch && (more = tokens.advance())) {
        const Token& t = tokens.token();
        if (t.text.size() > kMaxTokenLen) {
          log::warn(kLogTarget,
                    "A token exceeding MAX_TOKEN_LEN ({}>{}) was dropped. Search for MAX_TOKEN_LEN in the "
                    "documentation for more information.",
                    t.text.size(), kMaxTokenLen);
          continue;
        }
        const uint32_t start = pos.end_position + static_cast<uint32_t>(t.position);
        end = std::max(end, start + static_cast<uint32_t>(t.position_length));
        const size_t offset = keys_used_;
        const size_t key_len = prefix.size() + t.text.size();
        if (keys_.size() < offset + key_len) keys_.resize(std::max(keys_.size() * 2, offset + key_len));
        std::memcpy(keys_.data() + offset, prefix.data(), prefix.size());
        std::memcpy(keys_.data() + offset + prefix.size(), t.text.data(), t.text.size());
        keys_used_ += key_len;
        const std::span<const uint8_t> key(keys_.data() + offset, key_len);
        const uint32_t h = ArenaHashMap::hash_of(key);
        ctx.term_index.prefetch_bucket(h);
        batch_.push_back(Pending{offset, static_cast<uint32_t>(key.size()), h, start});
      }
      for (const Pending& p : batch_) ctx.term_index.prefetch_record(p.hash);
      // Then where each term's posting list goes on (every recorder starts with its list).
      for (const Pending& p : batch_) {
        if (const uint8_t* v = ctx.term_index.peek_value(p.hash, p.len)) {
          ExpUnrolledLinkedList list;
          std::memcpy(&list, v, sizeof list);
          if (list.len > 16) __builtin_prefetch(ctx.arena.ptr(list.tail));
        }
      }
      for (const Pending& p : batch_) {
        const std::span<const uint8_t> key(keys_.data() + p.offset, p.len);
        const uint64_t id = subscribe_hashed(doc, p.position, key, p.hash, ctx);
        if (term_ids) term_ids->push_back(id);
        ++count;
      }
    }
    pos.end_position = end + 1;
    pos.num_tokens += count;
    term.truncate_value_bytes(base_len);
  }

  uint64_t total_num_tokens() const override { return total_num_tokens_; }

 private:
  static constexpr size_t kBatch = 32;
  struct Pending {
    size_t offset;
    uint32_t len;
    uint32_t hash;
    uint32_t position;
  };
  uint64_t total_num_tokens_ = 0;
  ScratchBuffers scratch_;
  std::vector<uint8_t> keys_ = std::vector<uint8_t>(4096);
  size_t keys_used_ = 0;
  std::vector<Pending> batch_;
};

template <typename Rec>
class JsonPostingsWriter final : public PostingsWriter {
 public:
  uint64_t subscribe(uint32_t doc, uint32_t position, const Term& term, IndexingBuffers& ctx) override {
    return non_text_.subscribe(doc, position, term, ctx);
  }
  void index_text(uint32_t doc, TokenStream& tokens, Term& term, IndexingBuffers& ctx, IndexingPosition& pos,
                  std::vector<uint64_t>*) override {
    text_.index_text(doc, tokens, term, ctx, pos, nullptr);
  }
  uint64_t total_num_tokens() const override { return text_.total_num_tokens() + non_text_.total_num_tokens(); }

  void serialize(std::span<const TermEntry> terms, const DocIdMapping* mapping, const IndexingBuffers& ctx,
                 FieldSerializer& s) override {
    for (const TermEntry& e : terms) {
      const std::span<const uint8_t> value = e.term.subspan(kTermHeaderLen);
      const auto zero = std::find(value.begin(), value.end(), uint8_t{0});
      if (zero == value.end() || zero + 1 == value.end()) continue;
      const auto* p = value.data();
      const auto* path_end = &*zero;
      bool utf8 = true;
      while (p < path_end && utf8) {
        if (*p < 0x80) {
          ++p;
        } else if (const size_t n = text::utf8_sequence_length(p, path_end); n) {
          p += n;
        } else {
          utf8 = false;
        }
      }
      if (!utf8) continue;
      switch (*(zero + 1)) {
        case 's':
          text_.serialize_one(e, mapping, ctx, s);
          break;
        case 'b':
        case 'd':
        case 'f':
        case 'h':
        case 'i':
        case 'j':
        case 'o':
        case 'p':
        case 'u':
          non_text_.serialize_one(e, mapping, ctx, s);
          break;
        default:
          break;
      }
    }
  }

 private:
  SpecializedPostingsWriter<Rec> text_;
  SpecializedPostingsWriter<DocIdRecorder> non_text_;
};

template <template <typename> class W>
std::unique_ptr<PostingsWriter> by_option(const TextFieldIndexing* indexing) {
  if (!indexing || indexing->record == IndexRecordOption::kBasic) return std::make_unique<W<DocIdRecorder>>();
  if (indexing->record == IndexRecordOption::kWithFreqs) return std::make_unique<W<TermFrequencyRecorder>>();
  return std::make_unique<W<TfAndPositionRecorder>>();
}

}  // namespace

std::unique_ptr<PostingsWriter> posting_writer_from_field_entry(const FieldEntry& entry) {
  const FieldType& t = entry.field_type;
  if (t.kind() == FieldType::Kind::kText) return by_option<SpecializedPostingsWriter>(t.text_indexing());
  if (t.kind() == FieldType::Kind::kJsonObject) return by_option<JsonPostingsWriter>(t.text_indexing());
  return std::make_unique<SpecializedPostingsWriter<DocIdRecorder>>();
}

// --- JSON

JsonTermWriter::JsonTermWriter(Term& term, bool expand_dots) : term_(term), expand_dots_(expand_dots) {
  term_.set_field_and_type(term_.field(), Type::kJson);
  path_stack_.reserve(10);
  path_stack_.push_back(0);
}

void JsonTermWriter::push_path_segment(std::string_view key) {
  term_.truncate_value_bytes(path_stack_.back());
  if (path_stack_.size() > 1) term_.set_last_byte(1);
  for (char c : key) term_.append_u8(expand_dots_ && c == '.' ? 1 : static_cast<uint8_t>(c));
  term_.append_u8(1);
  path_stack_.push_back(term_.value_len());
}

void JsonTermWriter::pop_path_segment() {
  path_stack_.pop_back();
  QUORVA_CHECK(!path_stack_.empty(), "assertion failed: !self.path_stack.is_empty()");
  term_.truncate_value_bytes(path_stack_.back());
}

void JsonTermWriter::close_path_and_set_type(Type t) {
  term_.truncate_value_bytes(path_stack_.back());
  if (term_.has_no_value()) {
    term_.append_u8(0);
  } else {
    term_.set_last_byte(0);
  }
  term_.append_u8(static_cast<uint8_t>(t));
}

namespace {

struct JsonIndexer {
  uint32_t doc;
  const TextAnalyzer& analyzer;
  JsonTermWriter& w;
  PostingsWriter& writer;
  IndexingBuffers& ctx;
  std::unordered_map<uint32_t, IndexingPosition> path_positions;

  void index(const json::Value& v) {
    switch (v.kind()) {
      case json::Kind::kNull:
        return;
      case json::Kind::kBool:
        w.close_path_and_set_type(Type::kBool);
        w.term().append_u64_be(v.as_bool() ? 1 : 0);
        writer.subscribe(doc, 0, w.term(), ctx);
        return;
      case json::Kind::kNumber: {
        const json::Number& n = v.as_number();
        if (n.kind() == json::NumberKind::kUnsigned) {
          w.close_path_and_set_type(Type::kU64);
          w.term().append_u64_be(*n.as_u64());
        } else if (n.kind() == json::NumberKind::kSigned) {
          w.close_path_and_set_type(Type::kI64);
          w.term().append_u64_be(i64_to_u64(*n.as_i64()));
        } else {
          w.close_path_and_set_type(Type::kF64);
          w.term().append_u64_be(f64_to_u64(n.as_double()));
        }
        writer.subscribe(doc, 0, w.term(), ctx);
        return;
      }
      case json::Kind::kString: {
        const std::string& s = v.as_string();
        if (auto micros = parse_rfc3339_micros(s)) {
          w.close_path_and_set_type(Type::kDate);
          w.term().append_u64_be(i64_to_u64(DateTime{*micros}.truncate_to_seconds().micros));
          writer.subscribe(doc, 0, w.term(), ctx);
          return;
        }
        w.close_path_and_set_type(Type::kStr);
        const auto bytes = w.term().serialized();
        IndexingPosition& pos = path_positions[murmurhash2(bytes.data(), bytes.size())];
        auto stream = analyzer.token_stream(s);
        writer.index_text(doc, *stream, w.term(), ctx, pos, nullptr);
        return;
      }
      case json::Kind::kArray:
        for (const json::Value& e : v.as_array()) index(e);
        return;
      case json::Kind::kObject:
        index_object(v.as_object());
        return;
    }
  }
  void index_object(const json::Object& o) {
    for (const json::Member& m : o) {
      w.push_path_segment(m.key);
      index(m.value);
      w.pop_path_segment();
    }
  }
};

}  // namespace

void index_json_values(uint32_t doc, std::span<const Value* const> values, const TextAnalyzer& analyzer,
                       bool expand_dots, const std::string& field_name, Term& term, PostingsWriter& writer,
                       IndexingBuffers& ctx) {
  JsonTermWriter w(term, expand_dots);
  JsonIndexer indexer{doc, analyzer, w, writer, ctx, {}};
  for (const Value* v : values) {
    const auto* o = std::get_if<json::Object>(v);
    if (!o) throw_schema_error("Expected a Json for field " + text::debug_quote(field_name));
    indexer.index_object(*o);
  }
}

// --- Serialization

TermOrdinals serialize_postings(IndexingBuffers& ctx, std::vector<std::unique_ptr<PostingsWriter>>& writers,
                                const FieldNormReaders& norms, const DocIdMapping* mapping, const Schema& schema,
                                InvertedIndexSerializer& serializer) {
  std::vector<TermEntry> terms;
  terms.reserve(static_cast<size_t>(ctx.term_index.len()));
  ctx.term_index.for_each([&](std::span<const uint8_t> key, Addr value, uint64_t id) { terms.push_back({key, value, id}); });
  std::sort(terms.begin(), terms.end(), [](const TermEntry& a, const TermEntry& b) {
    const size_t n = std::min(a.term.size(), b.term.size());
    const int c = n ? std::memcmp(a.term.data(), b.term.data(), n) : 0;
    return c != 0 ? c < 0 : a.term.size() < b.term.size();
  });
  TermOrdinals ordinals(terms.size(), 0);
  auto field_of = [](std::span<const uint8_t> t) {
    return Field{(uint32_t{t[0]} << 24) | (uint32_t{t[1]} << 16) | (uint32_t{t[2]} << 8) | t[3]};
  };
  size_t start = 0;
  while (start < terms.size()) {
    const Field field = field_of(terms[start].term);
    size_t end = start;
    while (end < terms.size() && field_of(terms[end].term) == field) ++end;
    const FieldType::Kind kind = schema.get_field_entry(field).field_type.kind();
    if (kind == FieldType::Kind::kText || kind == FieldType::Kind::kFacet) {
      for (size_t i = start; i < end; ++i) ordinals[terms[i].term_id] = i - start;
    }
    auto field_serializer = serializer.new_field(field, writers[field.id]->total_num_tokens(), norms.get_field(field));
    writers[field.id]->serialize(std::span<const TermEntry>(terms).subspan(start, end - start), mapping, ctx,
                                 *field_serializer);
    field_serializer->close();
    start = end;
  }
  return ordinals;
}

}  // namespace quorva::lumivar
