#include "lumivar/indexer/segment_writer.h"

#include <algorithm>

#include "base/log/log.h"
#include "base/text/quote.h"
#include "lumivar/error/lumivar_error.h"
#include "lumivar/fastfield_codecs/monotonic_mapping.h"
#include "lumivar/tokenizer/facet_token_stream.h"
#include "lumivar/tokenizer/tokenizer_manager.h"

namespace quorva::lumivar {

namespace {

constexpr const char* kLogTarget = "lumivar::indexer::segment_writer";

[[noreturn]] void wrong_kind(const FieldEntry& e) {
  throw_schema_error("Expected a " + std::string(type_debug_name(e.field_type.value_type())) +
                     " for field " + text::debug_quote(e.name));
}

}  // namespace

size_t compute_initial_table_size(uint64_t budget) {
  const uint64_t limit = budget / 3;
  if (16 * (uint64_t{1} << 10) >= limit) {
    throw_invalid_argument(
        "per thread memory budget (=" + std::to_string(budget) +
        ") is too small. Raise the memory budget or lower the number of threads.");
  }
  unsigned k = 10;
  while (k < 19 && 16 * (uint64_t{1} << (k + 1)) < limit) ++k;
  return size_t{1} << k;
}

SegmentWriter::SegmentWriter(Segment segment, size_t table_size)
    : segment_(segment),
      schema_(segment.schema()),
      ctx_(table_size),
      fieldnorms_writer_(FieldNormsWriter::for_schema(schema_)),
      fast_fields_writer_(FastFieldsWriter::from_schema(schema_)) {
  doc_opstamps_.reserve(1000);
}

std::unique_ptr<SegmentWriter> SegmentWriter::for_segment(uint64_t memory_budget, Segment segment) {
  return lumivar_op([&] {
    const size_t table_size = compute_initial_table_size(memory_budget);
    std::unique_ptr<SegmentWriter> w(new SegmentWriter(segment, table_size));
    w->serializer_.emplace(SegmentSerializer::for_segment(segment, false));
    const TokenizerManager& tokenizers = segment.index().tokenizers();
    for (const FieldEntry& e : w->schema_.fields()) {
      w->postings_writers_.push_back(posting_writer_from_field_entry(e));
      const TextFieldIndexing* indexing = e.field_type.text_indexing();
      std::optional<TextAnalyzer> a;
      if (indexing) a = tokenizers.get(indexing->tokenizer);
      w->analyzers_.push_back(a ? std::move(*a) : empty_analyzer());
    }
    return w;
  });
}

size_t SegmentWriter::mem_usage() const {
  return ctx_.term_index.mem_usage() + ctx_.arena.mem_usage();
}

void SegmentWriter::add_document(uint64_t opstamp, const Document& doc) {
  lumivar_op([&] {
    for (const FieldValue& fv : doc.field_values()) {
      if (fv.field.id >= schema_.num_fields()) {
        throw_invalid_argument("the document names field " + std::to_string(fv.field.id) +
                               ", which the schema of " + std::to_string(schema_.num_fields()) +
                               " fields does not have");
      }
    }
    doc_opstamps_.push_back(opstamp);
    fast_fields_writer_.add_document(doc);
    index_document(max_doc_, doc);
    serializer_->store_writer().store(doc, schema_);
    ++max_doc_;
  });
}

void SegmentWriter::index_document(uint32_t doc_id, const Document& doc) {
  const auto& values = doc.field_values();
  field_order_.clear();
  for (uint32_t i = 0; i < values.size(); ++i) field_order_.emplace_back(values[i].field.id, i);
  std::stable_sort(field_order_.begin(), field_order_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t g = 0;
  while (g < field_order_.size()) {
    const uint32_t fid = field_order_[g].first;
    size_t end = g;
    while (end < field_order_.size() && field_order_[end].first == fid) ++end;
    const Field field{fid};
    const FieldEntry& entry = schema_.get_field_entry(field);
    const FieldType& type = entry.field_type;
    PostingsWriter& writer = *postings_writers_[fid];
    if (!entry.is_indexed()) {
      g = end;
      continue;
    }
    term_buffer_.set_field_and_type(field, type.value_type());
    using K = FieldType::Kind;
    switch (type.kind()) {
      case K::kFacet: {
        std::vector<uint64_t>* ids = fast_fields_writer_.term_id_values(field);
        for (size_t i = g; i < end; ++i) {
          const auto* facet = std::get_if<Facet>(&values[field_order_[i].second].value);
          if (!facet) wrong_kind(entry);
          FacetTokenStream stream(facet->encoded);
          std::optional<uint64_t> last;
          while (stream.advance()) {
            term_buffer_.truncate_value_bytes(0);
            term_buffer_.append_bytes(stream.token().text);
            last = writer.subscribe(doc_id, 0, term_buffer_, ctx_);
          }
          if (last && ids) ids->push_back(*last);
        }
        break;
      }
      case K::kText: {
        IndexingPosition pos;
        std::vector<uint64_t>* ids = fast_fields_writer_.term_id_values(field);
        for (size_t i = g; i < end; ++i) {
          const Value& v = values[field_order_[i].second].value;
          BoxTokenStream stream;
          if (auto* s = std::get_if<std::string>(&v)) {
            stream = analyzers_[fid].token_stream(*s);
          } else if (auto* p = std::get_if<PreTokenizedString>(&v)) {
            stream = std::make_unique<PreTokenizedStream>(p->tokens);
          } else {
            continue;
          }
          QUORVA_CHECK(term_buffer_.has_no_value(), "assertion failed: term_buffer.is_empty()");
          writer.index_text(doc_id, *stream, term_buffer_, ctx_, pos, ids);
        }
        if (entry.has_fieldnorms()) fieldnorms_writer_.record(doc_id, field, pos.num_tokens);
        break;
      }
      case K::kJsonObject: {
        std::vector<const Value*> vs;
        for (size_t i = g; i < end; ++i) vs.push_back(&values[field_order_[i].second].value);
        index_json_values(doc_id, vs, analyzers_[fid], type.json_options()->expand_dots_enabled,
                          entry.name, term_buffer_, writer, ctx_);
        break;
      }
      default: {
        uint32_t count = 0;
        for (size_t i = g; i < end; ++i) {
          const Value& v = values[field_order_[i].second].value;
          term_buffer_.truncate_value_bytes(0);
          switch (type.kind()) {
            case K::kU64:
              if (!std::holds_alternative<uint64_t>(v)) wrong_kind(entry);
              term_buffer_.append_u64_be(std::get<uint64_t>(v));
              break;
            case K::kI64:
              if (!std::holds_alternative<int64_t>(v)) wrong_kind(entry);
              term_buffer_.append_u64_be(i64_to_u64(std::get<int64_t>(v)));
              break;
            case K::kF64:
              if (!std::holds_alternative<double>(v)) wrong_kind(entry);
              term_buffer_.append_u64_be(f64_to_u64(std::get<double>(v)));
              break;
            case K::kBool:
              if (!std::holds_alternative<bool>(v)) wrong_kind(entry);
              term_buffer_.append_u64_be(std::get<bool>(v) ? 1 : 0);
              break;
            case K::kDate:
              if (!std::holds_alternative<DateTime>(v)) wrong_kind(entry);
              term_buffer_.append_u64_be(
                  i64_to_u64(std::get<DateTime>(v).truncate_to_seconds().micros));
              break;
            case K::kBytes: {
              if (!std::holds_alternative<Bytes>(v)) wrong_kind(entry);
              const auto& b = std::get<Bytes>(v).bytes;
              if (b.size() > kMaxTokenLen) {
                throw_invalid_argument("a bytes value of " + std::to_string(b.size()) +
                                       " bytes is too long to be indexed (at most " +
                                       std::to_string(kMaxTokenLen) + " bytes)");
              }
              term_buffer_.append_bytes(b);
              break;
            }
            case K::kIpAddr:
              if (!std::holds_alternative<IpAddr>(v)) wrong_kind(entry);
              term_buffer_.append_bytes(std::span<const uint8_t>(std::get<IpAddr>(v).octets));
              break;
            default:
              break;
          }
          writer.subscribe(doc_id, 0, term_buffer_, ctx_);
          ++count;
        }
        if (entry.has_fieldnorms()) fieldnorms_writer_.record(doc_id, field, count);
        break;
      }
    }
    g = end;
  }
}

std::vector<uint64_t> SegmentWriter::finalize() {
  return lumivar_op([&] {
    fieldnorms_writer_.fill_up_to_max_doc(max_doc_);
    std::optional<DocIdMapping> mapping;
    const IndexSettings& settings = segment_.settings();
    if (settings.sort_by_field) {
      const std::string& name = settings.sort_by_field->field;
      const auto field = schema_.find_field(name);
      if (!field)
        throw_invalid_argument("field to sort index by not found: " + text::debug_quote(name));
      const IntFastFieldWriter* w = fast_fields_writer_.single_value_writer(*field);
      if (!w)
        throw_invalid_argument("sort index by field is required to be a fast field " +
                               text::debug_quote(name));
      std::vector<std::pair<uint32_t, uint64_t>> docs(max_doc_);
      for (uint32_t d = 0; d < max_doc_; ++d) docs[d] = {d, w->get(d)};
      if (settings.sort_by_field->order == Order::kAsc) {
        std::stable_sort(docs.begin(), docs.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
      } else {
        std::stable_sort(docs.begin(), docs.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
      }
      std::vector<uint32_t> new_to_old(max_doc_);
      for (uint32_t i = 0; i < max_doc_; ++i) new_to_old[i] = docs[i].first;
      mapping = DocIdMapping::from_new_id_to_old_id(std::move(new_to_old));
    }
    const DocIdMapping* m = mapping ? &*mapping : nullptr;
    log::debug(kLogTarget, "remap-and-write");
    if (auto norms = serializer_->extract_fieldnorms_serializer()) {
      fieldnorms_writer_.serialize(std::move(*norms), m ? &m->new_to_old() : nullptr);
    }
    const FieldNormReaders norm_readers =
        FieldNormReaders::open(segment_.open_read(SegmentComponent::kFieldNorms));
    const TermOrdinals ordinals = serialize_postings(ctx_, postings_writers_, norm_readers, m,
                                                     schema_, serializer_->postings_serializer());
    log::debug(kLogTarget, "fastfield-serialize");
    fast_fields_writer_.serialize(serializer_->fast_field_serializer(), &ordinals, m);
    if (m) {
      log::debug(kLogTarget, "resort-docstore");
      auto store = std::make_unique<StoreWriter>(
          segment_.open_write(SegmentComponent::kStore), settings.docstore_compression,
          settings.docstore_blocksize, settings.docstore_compress_dedicated_thread);
      std::unique_ptr<StoreWriter> temp = serializer_->replace_store_writer(std::move(store));
      temp->close();
      const StoreReader reader =
          StoreReader::open(segment_.open_read(SegmentComponent::kTempStore), 1);
      for (uint32_t old : m->new_to_old()) {
        const OwnedBytes bytes = reader.get_document_bytes(old);
        serializer_->store_writer().store_bytes(bytes.as_slice());
      }
    }
    log::debug(kLogTarget, "serializer-close");
    serializer_->close();
    if (!m) return doc_opstamps_;
    std::vector<uint64_t> opstamps(max_doc_);
    for (uint32_t i = 0; i < max_doc_; ++i) opstamps[i] = doc_opstamps_[m->get_old_doc_id(i)];
    return opstamps;
  });
}

SingleSegmentIndexWriter::SingleSegmentIndexWriter(Index index, uint64_t memory_budget)
    : segment_(index.new_segment()), writer_(SegmentWriter::for_segment(memory_budget, segment_)) {}

void SingleSegmentIndexWriter::add_document(const Document& doc) {
  writer_->add_document(opstamp_++, doc);
}

Index SingleSegmentIndexWriter::finalize() {
  return lumivar_op([&] {
    const uint32_t max_doc = writer_->max_doc();
    writer_->finalize();
    segment_.set_meta(segment_.meta().with_max_doc(max_doc));
    IndexMeta meta;
    meta.index_settings = segment_.index().settings();
    meta.segments = {segment_.meta()};
    meta.schema = segment_.index().schema();
    save_metas(meta, segment_.index().directory());
    segment_.index().directory().sync_directory();
    return segment_.index();
  });
}

}  // namespace quorva::lumivar
