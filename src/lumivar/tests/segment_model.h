#pragma once
// A naive in-memory model of what a segment holds (postings with positions, field norms, fast
// fields, stored bytes) and the checks that compare a written segment with it. Shared by the
// segment writer and merger tests.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "lumivar/core/index.h"
#include "lumivar/core/segment_reader.h"
#include "lumivar/directory/ram_directory.h"
#include "lumivar/fastfield_codecs/monotonic_mapping.h"
#include "lumivar/indexer/segment_writer.h"
#include "lumivar/schema/document.h"
#include "lumivar/schema/term.h"
#include "lumivar/tokenizer/tokenizer_manager.h"

namespace quorva::lumivar::testing {

struct Fields {
  Field title, body, kw, n, i, f, d, b, ip, facet, j, plain;
};

inline Schema model_schema(Fields& fl) {
  SchemaBuilder sb;
  TextOptions title;
  title.set_indexing_options(
      TextFieldIndexing().set_index_option(IndexRecordOption::kWithFreqsAndPositions));
  title.stored = true;
  fl.title = sb.add_field(FieldEntry::new_text("title", title));
  TextOptions body;
  body.set_indexing_options(TextFieldIndexing().set_index_option(IndexRecordOption::kWithFreqs));
  fl.body = sb.add_field(FieldEntry::new_text("body", body));
  TextOptions kw;
  kw.set_indexing_options(TextFieldIndexing().set_tokenizer("raw").set_fieldnorms(false));
  kw.fast = true;
  kw.stored = true;
  fl.kw = sb.add_field(FieldEntry::new_text("kw", kw));
  fl.n = sb.add_field(
      FieldEntry::new_u64("n", NumericOptions{true, true, Cardinality::kSingleValue, true}));
  fl.i = sb.add_field(
      FieldEntry::new_i64("i", NumericOptions{true, false, Cardinality::kMultiValues, false}));
  fl.f = sb.add_field(
      FieldEntry::new_f64("f", NumericOptions{false, false, Cardinality::kSingleValue, true}));
  fl.d = sb.add_field(FieldEntry::new_date(
      "d", DateOptions{true, false, Cardinality::kSingleValue, false, DatePrecision::kSeconds}));
  fl.b = sb.add_field(FieldEntry::new_bytes("b", BytesOptions{true, false, true, true}));
  fl.ip = sb.add_field(
      FieldEntry::new_ip_addr("ip", IpAddrOptions{Cardinality::kSingleValue, false, true, false}));
  fl.facet = sb.add_field(FieldEntry::new_facet("facet", FacetOptions{false}));
  fl.j = sb.add_field(FieldEntry::new_json(
      "j",
      JsonObjectOptions{
          true, TextFieldIndexing().set_index_option(IndexRecordOption::kWithFreqsAndPositions),
          true}));
  TextOptions plain;
  plain.stored = true;
  fl.plain = sb.add_field(FieldEntry::new_text("plain", plain));
  return sb.build();
}

inline std::string random_text(std::mt19937& rng, int max_words) {
  static const char* words[] = {"alpha",  "beta", "gamma", "delta", "Alpha", "x",  "y",    "z",
                                "common", "rare", "w1",    "w2",    "w3",    "w4", "w5",   "w6",
                                "w7",     "w8",   "w9",    "w10",   "stop",  "go", "état", "ÉCOLE"};
  std::string s;
  const int n = static_cast<int>(rng() % (max_words + 1));
  for (int k = 0; k < n; ++k) {
    if (k) s += rng() % 4 == 0 ? ", " : " ";
    // "common" in nearly every document makes postings past a block of 128.
    s += rng() % 3 == 0 ? "common" : words[rng() % (sizeof(words) / sizeof(words[0]))];
  }
  return s;
}

inline Document random_document(std::mt19937& rng, const Fields& fl, uint64_t sort_value) {
  Document d;
  const int titles = static_cast<int>(rng() % 3);
  for (int k = 0; k < titles; ++k) d.add_text(fl.title, random_text(rng, 6));
  if (rng() % 5 == 0) {
    // A pre-tokenized value, stored tokens as given.
    PreTokenizedString p{"pre tok", {}};
    Token a;
    a.text = "pre";
    a.position = 0;
    Token b;
    b.text = "tok";
    b.position = 1;
    p.tokens = {a, b};
    d.add_pre_tokenized_text(fl.title, p);
  }
  if (rng() % 4) d.add_text(fl.body, random_text(rng, 20));
  d.add_u64(fl.n, sort_value);
  if (rng() % 2) d.add_text(fl.title, random_text(rng, 3));  // interleaved with other fields
  for (int k = 0; k < static_cast<int>(rng() % 3); ++k)
    d.add_text(fl.kw, "k" + std::to_string(rng() % 7));
  for (int k = 0; k < static_cast<int>(rng() % 4); ++k)
    d.add_i64(fl.i, static_cast<int64_t>(rng() % 200) - 100);
  if (rng() % 3) d.add_f64(fl.f, (static_cast<double>(rng() % 2000) - 1000) / 8);
  if (rng() % 3)
    d.add_date(fl.d, DateTime{static_cast<int64_t>(rng() % 100000000000ull) - 50000000000ll});
  if (rng() % 2) {
    std::vector<uint8_t> bytes(rng() % 5);
    for (auto& x : bytes) x = static_cast<uint8_t>(rng() % 4);
    d.add_bytes(fl.b, bytes);
  }
  if (rng() % 2) {
    IpAddr a;
    a.octets[15] = static_cast<uint8_t>(rng() % 20);
    a.octets[0] = rng() % 5 == 0 ? 0xFE : 0;
    d.add_ip_addr(fl.ip, a);
  }
  if (rng() % 2) d.add_facet(fl.facet, Facet::from_segments({"top", rng() % 2 ? "a" : "b"}));
  if (rng() % 3 == 0) {
    json::Object o;
    o.push_back("t", random_text(rng, 3));
    o.push_back("num", static_cast<uint64_t>(rng() % 3));
    o.push_back("neg", -static_cast<int64_t>(rng() % 3) - 1);
    json::Object inner;
    inner.push_back("ok", rng() % 2 == 0);
    inner.push_back("when", "2021-05-02T10:00:00.5+02:00");
    inner.push_back("fl", 1.5);
    o.push_back("in.ner", std::move(inner));
    json::Array arr;
    arr.push_back(static_cast<uint64_t>(7));
    arr.push_back("deep word");
    arr.push_back(nullptr);
    o.push_back("arr", std::move(arr));
    d.add_json_object(fl.j, std::move(o));
  }
  if (rng() % 2) d.add_text(fl.plain, "stored only");
  return d;
}

using TermKey = std::vector<uint8_t>;
struct Posting {
  uint32_t tf = 0;
  std::vector<uint32_t> positions;
  friend bool operator==(const Posting&, const Posting&) = default;
};

// field -> term value bytes -> doc -> posting
using PostingsModel = std::map<uint32_t, std::map<TermKey, std::map<uint32_t, Posting>>>;

struct Model {
  PostingsModel postings;
  std::map<uint32_t, std::vector<uint32_t>> norms;  // field -> tokens per doc
  std::map<uint32_t, uint64_t> total_tokens;
};

inline TermKey bytes_of(std::string_view s) { return TermKey(s.begin(), s.end()); }

inline void add_posting(Model& m, Field f, TermKey key, uint32_t doc, uint32_t pos,
                        bool counted = true) {
  Posting& p = m.postings[f.id][std::move(key)][doc];
  ++p.tf;
  p.positions.push_back(pos);
  if (counted) ++m.total_tokens[f.id];
}

inline TermKey be64(uint64_t v) {
  TermKey k;
  for (int i = 7; i >= 0; --i) k.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return k;
}

inline void model_json(Model& m, Field f, const TextAnalyzer& an, uint32_t doc,
                       const std::string& path, const json::Value& v,
                       std::map<std::string, uint32_t>& ends) {
  auto key = [&](char type, const TermKey& value) {
    TermKey k = bytes_of(path);
    k.push_back(0);
    k.push_back(static_cast<uint8_t>(type));
    k.insert(k.end(), value.begin(), value.end());
    return k;
  };
  switch (v.kind()) {
    case json::Kind::kNull:
      return;
    case json::Kind::kBool:
      add_posting(m, f, key('o', be64(v.as_bool())), doc, 0);
      return;
    case json::Kind::kNumber: {
      const auto& n = v.as_number();
      if (n.kind() == json::NumberKind::kUnsigned)
        add_posting(m, f, key('u', be64(*n.as_u64())), doc, 0);
      if (n.kind() == json::NumberKind::kSigned)
        add_posting(m, f, key('i', be64(i64_to_u64(*n.as_i64()))), doc, 0);
      if (n.kind() == json::NumberKind::kFloat)
        add_posting(m, f, key('f', be64(f64_to_u64(n.as_double()))), doc, 0);
      return;
    }
    case json::Kind::kString: {
      if (v.as_string().rfind("2021", 0) == 0) {
        add_posting(m, f, key('d', be64(i64_to_u64(int64_t{1619942400} * 1000000))), doc, 0);
        return;
      }
      uint32_t& end_pos = ends[path];
      const uint32_t base = end_pos;
      uint32_t end = base;
      auto s = an.token_stream(v.as_string());
      s->process([&](const Token& t) {
        const uint32_t p = base + static_cast<uint32_t>(t.position);
        add_posting(m, f, key('s', bytes_of(t.text)), doc, p);
        end = std::max(end, p + 1);
      });
      end_pos = end + 1;
      return;
    }
    case json::Kind::kArray:
      for (const auto& e : v.as_array()) model_json(m, f, an, doc, path, e, ends);
      return;
    case json::Kind::kObject:
      for (const auto& mem : v.as_object()) {
        std::string p = path;
        if (!p.empty()) p.push_back('\x01');
        for (char c : mem.key) p.push_back(c == '.' ? '\x01' : c);
        model_json(m, f, an, doc, p, mem.value, ends);
      }
      return;
  }
}

inline Model build_model(const Schema& schema, const Fields& fl,
                         const std::vector<Document>& docs) {
  Model m;
  const TokenizerManager tm = TokenizerManager::default_manager();
  const TextAnalyzer def = *tm.get("default");
  const TextAnalyzer raw = *tm.get("raw");
  for (uint32_t f : {fl.title.id, fl.body.id, fl.n.id}) m.norms[f].assign(docs.size(), 0);
  for (uint32_t doc = 0; doc < docs.size(); ++doc) {
    std::map<uint32_t, uint32_t> end_pos;  // per text field
    std::map<std::string, uint32_t> json_ends;
    // Values of a field group in document order whatever fields stand between them.
    for (uint32_t fid = 0; fid < schema.num_fields(); ++fid) {
      const Field f{fid};
      for (const FieldValue& fv : docs[doc].field_values()) {
        if (fv.field != f) continue;
        if (f == fl.title || f == fl.body || f == fl.kw) {
          const TextAnalyzer& an = f == fl.kw ? raw : def;
          std::vector<Token> tokens;
          if (auto* s = std::get_if<std::string>(&fv.value)) {
            an.token_stream(*s)->process([&](const Token& t) { tokens.push_back(t); });
          } else {
            tokens = std::get<PreTokenizedString>(fv.value).tokens;
          }
          uint32_t& ep = end_pos[fid];
          uint32_t end = ep;
          for (const Token& t : tokens) {
            const uint32_t p = ep + static_cast<uint32_t>(t.position);
            add_posting(m, f, bytes_of(t.text), doc, p);
            end = std::max(end, p + static_cast<uint32_t>(t.position_length));
            if (m.norms.count(fid)) ++m.norms[fid][doc];
          }
          ep = end + 1;
        } else if (f == fl.n) {
          add_posting(m, f, be64(std::get<uint64_t>(fv.value)), doc, 0);
          ++m.norms[fid][doc];
        } else if (f == fl.i) {
          add_posting(m, f, be64(i64_to_u64(std::get<int64_t>(fv.value))), doc, 0);
        } else if (f == fl.d) {
          add_posting(m, f,
                      be64(i64_to_u64(std::get<DateTime>(fv.value).truncate_to_seconds().micros)),
                      doc, 0);
        } else if (f == fl.b) {
          add_posting(m, f, std::get<Bytes>(fv.value).bytes, doc, 0);
        } else if (f == fl.ip) {
          const auto& o = std::get<IpAddr>(fv.value).octets;
          add_posting(m, f, TermKey(o.begin(), o.end()), doc, 0);
        } else if (f == fl.facet) {
          const std::string& e = std::get<Facet>(fv.value).encoded;
          add_posting(m, f, TermKey{}, doc, 0);
          for (size_t p = 1; p <= e.size(); ++p) {
            if (p == e.size() || e[p] == '\0') add_posting(m, f, bytes_of(e.substr(0, p)), doc, 0);
          }
        } else if (f == fl.j) {
          model_json(m, f, def, doc, "", json::Value(std::get<json::Object>(fv.value)), json_ends);
        }
      }
    }
  }
  return m;
}

// Reads every term, posting and position of a segment back into the model's shape.
inline Model read_segment(const SegmentReader& r, const Fields& fl) {
  Model m;
  for (uint32_t fid = 0; fid < r.schema().num_fields(); ++fid) {
    const Field f{fid};
    auto inv = r.inverted_index(f);
    const IndexRecordOption option = inv->record_option();
    auto stream = inv->terms().stream();
    uint64_t expect_ord = 0;
    while (stream.next()) {
      EXPECT_EQ(stream.value(), expect_ord++);
      const TermInfo info = inv->terms().term_info_from_ord(stream.value());
      SegmentPostings p =
          inv->read_postings_from_terminfo(info, IndexRecordOption::kWithFreqsAndPositions);
      uint32_t n = 0;
      std::vector<uint32_t> positions;
      for (uint32_t d = p.doc(); d != kDocEnd; d = p.advance()) {
        ++n;
        Posting& post = m.postings[fid][stream.key()][d];
        p.positions(positions);
        post.tf = has_freqs(option) ? p.term_freq() : 1;
        post.positions = positions;
      }
      EXPECT_EQ(n, info.doc_freq);
    }
    if (auto norms = r.fieldnorms_readers().get_field(f)) {
      auto& v = m.norms[fid];
      for (uint32_t d = 0; d < r.max_doc(); ++d) v.push_back(norms->norm(d));
    }
    m.total_tokens[fid] = inv->total_num_tokens();
  }
  (void)fl;
  return m;
}

// The model as the segment records it: term frequencies only where the field keeps them,
// positions only where it keeps them, norms through their one-byte ids.
inline Model as_recorded(Model m, const Schema& schema) {
  for (auto& [fid, terms] : m.postings) {
    const IndexRecordOption o = schema.get_field_entry(Field{fid}).field_type.index_record_option();
    for (auto& [key, docs] : terms) {
      for (auto& [d, p] : docs) {
        // Non-text terms of a JSON field with positions record no frequencies either.
        const bool json_non_text =
            schema.get_field_entry(Field{fid}).field_type.kind() == FieldType::Kind::kJsonObject &&
            [&] {
              auto z = std::find(key.begin(), key.end(), uint8_t{0});
              return z + 1 < key.end() && *(z + 1) != 's';
            }();
        if (!has_freqs(o) || json_non_text) p.tf = json_non_text && has_freqs(o) ? 0 : 1;
        if (!has_positions(o) || json_non_text) p.positions.clear();
      }
    }
  }
  for (auto& [fid, v] : m.norms) {
    for (auto& n : v) n = decode_norm(encode_norm(n));
  }
  return m;
}

// Every part of the segment against the model of `docs` (in the segment's document order).
// `exact_totals`: token totals are exact (a merge with deletes estimates them for fields without
// norms).
inline void check_segment(const Index& index, const Fields& fl, const std::vector<Document>& docs,
                          bool exact_totals = true) {
  const auto segments = index.searchable_segments();
  ASSERT_EQ(segments.size(), 1u);
  const SegmentReader r = SegmentReader::open(segments[0]);
  ASSERT_EQ(r.max_doc(), docs.size());
  const Schema& schema = index.schema();
  const Model want = as_recorded(build_model(schema, fl, docs), schema);
  const Model got = read_segment(r, fl);
  for (const auto& [fid, terms] : want.postings) {
    ASSERT_TRUE(got.postings.count(fid)) << schema.get_field_entry(Field{fid}).name;
    const auto& g = got.postings.at(fid);
    ASSERT_EQ(g.size(), terms.size()) << schema.get_field_entry(Field{fid}).name;
    for (const auto& [key, docs_of] : terms) {
      ASSERT_TRUE(g.count(key)) << schema.get_field_entry(Field{fid}).name;
      ASSERT_EQ(g.at(key), docs_of) << schema.get_field_entry(Field{fid}).name << " term "
                                    << std::string(key.begin(), key.end());
    }
  }
  for (const auto& [fid, terms] : got.postings) {
    if (!terms.empty()) {
      EXPECT_TRUE(want.postings.count(fid)) << fid;
    }
  }
  for (const auto& [fid, norms] : want.norms) EXPECT_EQ(got.norms.at(fid), norms) << fid;
  for (const auto& [fid, total] : want.total_tokens) {
    if (exact_totals || want.norms.count(fid)) {
      EXPECT_EQ(got.total_tokens.at(fid), total) << fid;
    }
  }
  EXPECT_FALSE(got.norms.count(fl.kw.id));
  EXPECT_FALSE(got.norms.count(fl.facet.id));

  // Fast fields.
  const FastFieldReaders& ff = r.fast_fields();
  auto n = ff.u64("n");
  auto f = ff.f64("f");
  auto d = ff.typed_u64_with_idx("d", 0);
  auto ip = ff.u128("ip");
  auto i = ff.u64s("i");
  auto kw = ff.u64s("kw");
  auto facet = ff.u64s("facet");
  auto b = ff.bytes("b");
  const StoreReader store = r.get_store_reader(2);
  // Ordinals of terms, to check the term-id columns.
  auto ord_of = [&](Field field, const TermKey& key) {
    return *r.inverted_index(field)->terms().term_ord(key);
  };
  std::vector<uint64_t> vals;
  for (uint32_t doc = 0; doc < docs.size(); ++doc) {
    const Document& x = docs[doc];
    EXPECT_EQ(n->get_val(doc), std::get<uint64_t>(*x.get_first(fl.n)));
    const Value* fv = x.get_first(fl.f);
    EXPECT_EQ(f->get_val(doc), fv ? std::get<double>(*fv) : 0.0);
    const Value* dv = x.get_first(fl.d);
    EXPECT_EQ(d->get_val(doc), dv ? i64_to_u64(std::get<DateTime>(*dv).micros / 1000000 * 1000000)
                                  : uint64_t{1} << 63);
    const Value* ipv = x.get_first(fl.ip);
    EXPECT_TRUE(ip->get_val(doc) == (ipv ? std::get<IpAddr>(*ipv).to_u128() : 0));
    std::vector<uint64_t> want_i, want_kw, want_facet;
    std::vector<uint8_t> want_b;
    bool have_b = false;
    for (const FieldValue& v : x.field_values()) {
      if (v.field == fl.i) want_i.push_back(i64_to_u64(std::get<int64_t>(v.value)));
      if (v.field == fl.kw)
        want_kw.push_back(ord_of(fl.kw, bytes_of(std::get<std::string>(v.value))));
      if (v.field == fl.facet)
        want_facet.push_back(ord_of(fl.facet, bytes_of(std::get<Facet>(v.value).encoded)));
      if (v.field == fl.b && !have_b) {
        want_b = std::get<Bytes>(v.value).bytes;
        have_b = true;
      }
    }
    std::sort(want_facet.begin(), want_facet.end());
    i.get_vals(doc, vals);
    EXPECT_EQ(vals, want_i);
    kw.get_vals(doc, vals);
    EXPECT_EQ(vals, want_kw);
    facet.get_vals(doc, vals);
    EXPECT_EQ(vals, want_facet);
    const auto got_b = b.get_bytes(doc);
    EXPECT_EQ(std::vector<uint8_t>(got_b.begin(), got_b.end()), want_b);
    std::vector<uint8_t> stored;
    x.serialize_stored(schema, stored);
    const OwnedBytes sb = store.get_document_bytes(doc);
    ASSERT_EQ(std::vector<uint8_t>(sb.data(), sb.data() + sb.len()), stored) << doc;
  }
}

}  // namespace quorva::lumivar::testing
