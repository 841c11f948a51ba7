#include "lumivar/fastfield/fast_fields.h"

#include <algorithm>

#include "base/text/quote.h"
#include "lumivar/error/lumivar_error.h"
#include "lumivar/fastfield_codecs/monotonic_mapping.h"

namespace quorva::lumivar {

// --- Serializer

void CompositeFastFieldSerializer::create_u64_fast_field(Field f, uint64_t idx, const Column<uint64_t>& column,
                                                         std::span<const FastFieldCodecType> codecs) {
  Write& w = composite_.for_field_with_idx(f, idx);
  serialize_new(ValueIndexInfo::kSingleValue, column, codecs, w);
  w.flush();
}

void CompositeFastFieldSerializer::create_u128_fast_field(Field f, uint64_t idx, const U128Generator& values,
                                                          uint32_t num_vals) {
  Write& w = composite_.for_field_with_idx(f, idx);
  serialize_u128_new(ValueIndexInfo::kSingleValue, values, num_vals, w);
  w.flush();
}

// --- Values

uint64_t fast_value_to_u64(const Value& v, std::optional<DatePrecision> precision) {
  if (auto* u = std::get_if<uint64_t>(&v)) return *u;
  if (auto* i = std::get_if<int64_t>(&v)) return i64_to_u64(*i);
  if (auto* f = std::get_if<double>(&v)) return f64_to_u64(*f);
  if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (auto* d = std::get_if<DateTime>(&v)) {
    int64_t m = d->micros;
    if (precision == DatePrecision::kSeconds) m = m / 1000000 * 1000000;
    if (precision == DatePrecision::kMilliseconds) m = m / 1000 * 1000;
    return i64_to_u64(m);
  }
  throw_schema_error("Expected a \"u64/i64/f64/bool/date\" in fast field, but got " + value_debug_string(v));
}

namespace {

// A single-valued writer's values, in stored or remapped order, for the column writer.
class WriterFastFieldAccessProvider final : public IterOnlyColumn<uint64_t> {
 public:
  WriterFastFieldAccessProvider(const BlockedBitpacker& v, const DocIdMapping* m, uint64_t min, uint64_t max, uint32_t n)
      : values_(v), mapping_(m), min_(min), max_(max), n_(n) {}
  uint64_t min_value() const override { return min_; }
  uint64_t max_value() const override { return max_; }
  uint32_t num_vals() const override { return n_; }
  std::unique_ptr<ColumnIter<uint64_t>> iter() const override {
    struct It final : ColumnIter<uint64_t> {
      const WriterFastFieldAccessProvider* p;
      uint32_t i = 0;
      bool next(uint64_t& out) override {
        if (i >= p->n_) return false;
        out = p->values_.get(p->mapping_ ? p->mapping_->get_old_doc_id(i) : i);
        ++i;
        return true;
      }
    };
    auto it = std::make_unique<It>();
    it->p = this;
    return it;
  }

 private:
  const BlockedBitpacker& values_;
  const DocIdMapping* mapping_;
  uint64_t min_, max_;
  uint32_t n_;
};

// The start index of a multi-valued field rebuilt in the new document order.
class MultivalueStartIndex final : public IterOnlyColumn<uint64_t> {
 public:
  MultivalueStartIndex(const std::vector<uint64_t>& starts, const DocIdMapping& m) : starts_(starts), m_(m) {
    QUORVA_CHECK(starts.size() == m.num_new_doc_ids() + 1, "the start index does not match the document mapping");
    uint64_t total = 0;
    for (uint32_t old : m.new_to_old()) total += starts[old + 1] - starts[old];
    max_ = total;
  }
  uint64_t min_value() const override { return 0; }
  uint64_t max_value() const override { return max_; }
  uint32_t num_vals() const override { return static_cast<uint32_t>(m_.num_new_doc_ids() + 1); }
  std::unique_ptr<ColumnIter<uint64_t>> iter() const override {
    struct It final : ColumnIter<uint64_t> {
      const MultivalueStartIndex* p;
      size_t i = 0;
      uint64_t acc = 0;
      bool next(uint64_t& out) override {
        if (i > p->m_.num_new_doc_ids()) return false;
        if (i > 0) {
          const uint32_t old = p->m_.get_old_doc_id(static_cast<uint32_t>(i - 1));
          acc += p->starts_[old + 1] - p->starts_[old];
        }
        out = acc;
        ++i;
        return true;
      }
    };
    auto it = std::make_unique<It>();
    it->p = this;
    return it;
  }

 private:
  const std::vector<uint64_t>& starts_;
  const DocIdMapping& m_;
  uint64_t max_ = 0;
};

void write_start_index(CompositeFastFieldSerializer& s, Field f, std::vector<uint64_t>& starts, const DocIdMapping* m) {
  if (m) {
    s.create_u64_fast_field(f, 0, MultivalueStartIndex(starts, *m));
  } else {
    s.create_u64_fast_field(f, 0, VecColumn<uint64_t>::from_values(starts));
  }
}

// Document ids in new order: the mapping's old ids, or 0 up to `n`.
std::vector<uint32_t> docs_in_order(const DocIdMapping* m, size_t n) {
  if (m) return m->new_to_old();
  std::vector<uint32_t> d(n);
  for (uint32_t i = 0; i < n; ++i) d[i] = i;
  return d;
}

enum class MultiValueKind { kNumeric, kText, kFacet };

}  // namespace

void IntFastFieldWriter::add_document(const Document& doc) {
  const Value* v = doc.get_first(field_);
  const uint64_t x = v ? fast_value_to_u64(*v, precision_) : missing_;
  values_.add(x);
  min_ = std::min(min_, x);
  max_ = std::max(max_, x);
  ++count_;
}

void IntFastFieldWriter::serialize(CompositeFastFieldSerializer& s, const DocIdMapping* mapping) const {
  const bool none = min_ > max_;
  s.create_u64_fast_field(field_, 0, WriterFastFieldAccessProvider(values_, mapping, none ? 0 : min_, none ? 0 : max_,
                                                                  static_cast<uint32_t>(count_)));
}

class MultiValuedFastFieldWriter {
 public:
  MultiValuedFastFieldWriter(Field f, std::optional<DatePrecision> p, MultiValueKind k) : field_(f), precision_(p), kind_(k) {}
  void add_document(const Document& doc) {
    starts_.push_back(values_.size());
    if (kind_ != MultiValueKind::kNumeric) return;
    for (const FieldValue& fv : doc.field_values()) {
      if (fv.field == field_) values_.push_back(fast_value_to_u64(fv.value, precision_));
    }
  }
  void serialize(CompositeFastFieldSerializer& s, const TermOrdinals* ordinals, const DocIdMapping* m) {
    starts_.push_back(values_.size());
    write_start_index(s, field_, starts_, m);
    std::vector<uint64_t> collected;
    collected.reserve(values_.size());
    std::vector<uint64_t> doc_buf;
    doc_buf.reserve(100);
    const bool map = ordinals && kind_ != MultiValueKind::kNumeric;
    for (uint32_t d : docs_in_order(m, starts_.size() - 1)) {
      const uint64_t b = starts_[d], e = starts_[d + 1];
      doc_buf.assign(values_.begin() + static_cast<ptrdiff_t>(b), values_.begin() + static_cast<ptrdiff_t>(e));
      if (map) {
        for (uint64_t& v : doc_buf) v = (*ordinals)[v];
        if (kind_ == MultiValueKind::kFacet) std::sort(doc_buf.begin(), doc_buf.end());
      }
      collected.insert(collected.end(), doc_buf.begin(), doc_buf.end());
    }
    s.create_u64_fast_field(field_, 1, VecColumn<uint64_t>::from_values(collected), kValuesCodecs);
  }
  std::vector<uint64_t>& values() { return values_; }
  Field field() const { return field_; }

 private:
  Field field_;
  std::optional<DatePrecision> precision_;
  MultiValueKind kind_;
  std::vector<uint64_t> values_;
  std::vector<uint64_t> starts_;
};

namespace {

u128 ip_value(const Value& v) {
  if (auto* ip = std::get_if<IpAddr>(&v)) return ip->to_u128();
  throw_schema_error("Expected a \"ip\" in fast field, but got " + value_debug_string(v));
}

class U128FastFieldWriter {
 public:
  explicit U128FastFieldWriter(Field f) : field_(f) {}
  void add_document(const Document& doc) {
    const Value* v = doc.get_first(field_);
    values_.push_back(v ? ip_value(*v) : 0);
  }
  void serialize(CompositeFastFieldSerializer& s, const DocIdMapping* m) {
    const auto docs = docs_in_order(m, values_.size());
    s.create_u128_fast_field(
        field_, 0, [&](const std::function<void(u128)>& f) { for (uint32_t d : docs) f(values_[d]); },
        static_cast<uint32_t>(values_.size()));
  }

 private:
  Field field_;
  std::vector<u128> values_;
};

class MultiValueU128FastFieldWriter {
 public:
  explicit MultiValueU128FastFieldWriter(Field f) : field_(f) {}
  void add_document(const Document& doc) {
    starts_.push_back(values_.size());
    for (const FieldValue& fv : doc.field_values()) {
      if (fv.field == field_) values_.push_back(ip_value(fv.value));
    }
  }
  void serialize(CompositeFastFieldSerializer& s, const DocIdMapping* m) {
    starts_.push_back(values_.size());
    write_start_index(s, field_, starts_, m);
    const auto docs = docs_in_order(m, starts_.size() - 1);
    s.create_u128_fast_field(
        field_, 1,
        [&](const std::function<void(u128)>& f) {
          for (uint32_t d : docs) {
            for (uint64_t i = starts_[d]; i < starts_[d + 1]; ++i) f(values_[i]);
          }
        },
        static_cast<uint32_t>(values_.size()));
  }

 private:
  Field field_;
  std::vector<u128> values_;
  std::vector<uint64_t> starts_;
};

class BytesFastFieldWriter {
 public:
  explicit BytesFastFieldWriter(Field f) : field_(f) {}
  void add_document(const Document& doc) {
    starts_.push_back(values_.size());
    for (const FieldValue& fv : doc.field_values()) {
      if (fv.field != field_) continue;
      if (auto* b = std::get_if<Bytes>(&fv.value)) {
        values_.insert(values_.end(), b->bytes.begin(), b->bytes.end());
        break;
      }
    }
  }
  void serialize(CompositeFastFieldSerializer& s, const DocIdMapping* m) {
    starts_.push_back(values_.size());
    write_start_index(s, field_, starts_, m);
    Write& w = s.new_bytes_fast_field(field_);
    if (!m) {
      w.write_all(values_);
    } else {
      for (uint32_t old : m->new_to_old()) {
        w.write_all(std::span<const uint8_t>(values_).subspan(starts_[old], starts_[old + 1] - starts_[old]));
      }
    }
    w.flush();
  }

 private:
  Field field_;
  std::vector<uint8_t> values_;
  std::vector<uint64_t> starts_;
};

}  // namespace

struct FastFieldsWriter::Impl {
  std::vector<MultiValuedFastFieldWriter> term_id_writers;
  std::vector<IntFastFieldWriter> single_value_writers;
  std::vector<MultiValuedFastFieldWriter> multi_value_writers;
  std::vector<BytesFastFieldWriter> bytes_writers;
  std::vector<U128FastFieldWriter> u128_writers;
  std::vector<MultiValueU128FastFieldWriter> u128_multi_writers;
};

FastFieldsWriter::FastFieldsWriter() : impl_(std::make_unique<Impl>()) {}
FastFieldsWriter::FastFieldsWriter(FastFieldsWriter&&) noexcept = default;
FastFieldsWriter& FastFieldsWriter::operator=(FastFieldsWriter&&) noexcept = default;
FastFieldsWriter::~FastFieldsWriter() = default;

FastFieldsWriter FastFieldsWriter::from_schema(const Schema& schema) {
  FastFieldsWriter w;
  Impl& i = *w.impl_;
  for (uint32_t id = 0; id < schema.num_fields(); ++id) {
    const Field f{id};
    const FieldType& t = schema.get_field_entry(f).field_type;
    using K = FieldType::Kind;
    switch (t.kind()) {
      case K::kText:
        if (t.text_options()->fast) i.term_id_writers.emplace_back(f, std::nullopt, MultiValueKind::kText);
        break;
      case K::kU64:
      case K::kI64:
      case K::kF64:
      case K::kBool:
      case K::kDate: {
        const auto card = t.fast_cardinality();
        if (!card) break;
        const std::optional<DatePrecision> precision =
            t.kind() == K::kDate ? std::optional<DatePrecision>(t.date_options()->precision) : std::nullopt;
        if (*card == Cardinality::kSingleValue) {
          const uint64_t missing = (t.kind() == K::kU64 || t.kind() == K::kBool) ? 0 : uint64_t{1} << 63;
          i.single_value_writers.emplace_back(f, precision, missing);
        } else {
          i.multi_value_writers.emplace_back(f, precision, MultiValueKind::kNumeric);
        }
        break;
      }
      case K::kFacet:
        i.term_id_writers.emplace_back(f, std::nullopt, MultiValueKind::kFacet);
        break;
      case K::kBytes:
        if (t.bytes_options()->fast) i.bytes_writers.emplace_back(f);
        break;
      case K::kIpAddr: {
        const auto card = t.fast_cardinality();
        if (card == Cardinality::kSingleValue) i.u128_writers.emplace_back(f);
        if (card == Cardinality::kMultiValues) i.u128_multi_writers.emplace_back(f);
        break;
      }
      case K::kJsonObject:
        break;
    }
  }
  return w;
}

void FastFieldsWriter::add_document(const Document& doc) {
  Impl& i = *impl_;
  for (auto& w : i.term_id_writers) w.add_document(doc);
  for (auto& w : i.single_value_writers) w.add_document(doc);
  for (auto& w : i.multi_value_writers) w.add_document(doc);
  for (auto& w : i.bytes_writers) w.add_document(doc);
  for (auto& w : i.u128_writers) w.add_document(doc);
  for (auto& w : i.u128_multi_writers) w.add_document(doc);
}

std::vector<uint64_t>* FastFieldsWriter::term_id_values(Field f) {
  for (auto& w : impl_->term_id_writers) {
    if (w.field() == f) return &w.values();
  }
  return nullptr;
}

const IntFastFieldWriter* FastFieldsWriter::single_value_writer(Field f) const {
  for (const auto& w : impl_->single_value_writers) {
    if (w.field() == f) return &w;
  }
  return nullptr;
}

void FastFieldsWriter::serialize(CompositeFastFieldSerializer& s, const TermOrdinals* ordinals, const DocIdMapping* m) {
  Impl& i = *impl_;
  for (auto& w : i.term_id_writers) w.serialize(s, ordinals, m);
  for (auto& w : i.single_value_writers) w.serialize(s, m);
  for (auto& w : i.multi_value_writers) w.serialize(s, nullptr, m);
  for (auto& w : i.bytes_writers) w.serialize(s, m);
  for (auto& w : i.u128_writers) w.serialize(s, m);
  for (auto& w : i.u128_multi_writers) w.serialize(s, m);
}

// --- Readers

std::string_view fast_type_name(FastType t) {
  switch (t) {
    case FastType::kI64:
      return "I64";
    case FastType::kU64:
      return "U64";
    case FastType::kU128:
      return "U128";
    case FastType::kF64:
      return "F64";
    case FastType::kBool:
      return "Bool";
    case FastType::kDate:
      return "Date";
  }
  return "?";
}

template <typename T>
std::pair<uint32_t, uint32_t> MultiValuedFastFieldReader<T>::range(uint32_t doc) const {
  if (uint64_t{doc} + 1 >= idx_->num_vals()) throw_io(IoErrorKind::kInvalidData, "document past the start index of a fast field");
  const uint32_t s = static_cast<uint32_t>(idx_->get_val(doc));
  const uint32_t e = static_cast<uint32_t>(idx_->get_val(doc + 1));
  if (s > e || e > vals_->num_vals()) throw_io(IoErrorKind::kInvalidData, "a fast field's start index points past its values");
  return {s, e};
}

template <typename T>
void MultiValuedFastFieldReader<T>::get_vals(uint32_t doc, std::vector<T>& out) const {
  const auto [s, e] = range(doc);
  out.resize(e - s);
  vals_->get_range(s, out);
}

template <typename T>
uint32_t MultiValuedFastFieldReader<T>::num_vals(uint32_t doc) const {
  const auto [s, e] = range(doc);
  return e - s;
}

template class MultiValuedFastFieldReader<uint64_t>;
template class MultiValuedFastFieldReader<u128>;

BytesFastFieldReader BytesFastFieldReader::open(std::shared_ptr<const Column<uint64_t>> idx, const FileSlice& values) {
  BytesFastFieldReader r;
  r.idx_ = std::move(idx);
  r.values_ = lumivar_op([&] { return values.read_bytes(); });
  return r;
}

std::span<const uint8_t> BytesFastFieldReader::get_bytes(uint32_t doc) const {
  if (uint64_t{doc} + 1 >= idx_->num_vals()) throw_io(IoErrorKind::kInvalidData, "document past the start index of a bytes fast field");
  const uint32_t s = static_cast<uint32_t>(idx_->get_val(doc));
  const uint32_t e = static_cast<uint32_t>(idx_->get_val(doc + 1));
  if (s > e || e > values_.len()) throw_io(IoErrorKind::kInvalidData, "a bytes fast field's start index points past its bytes");
  return values_.as_slice().subspan(s, e - s);
}

namespace {

struct FastKind {
  FastType type;
  Cardinality card;
};

std::optional<FastKind> fast_kind(const FieldType& t) {
  using K = FieldType::Kind;
  const auto card = t.fast_cardinality();
  switch (t.kind()) {
    case K::kU64:
      return card ? std::optional<FastKind>({FastType::kU64, *card}) : std::nullopt;
    case K::kI64:
      return card ? std::optional<FastKind>({FastType::kI64, *card}) : std::nullopt;
    case K::kF64:
      return card ? std::optional<FastKind>({FastType::kF64, *card}) : std::nullopt;
    case K::kBool:
      return card ? std::optional<FastKind>({FastType::kBool, *card}) : std::nullopt;
    case K::kDate:
      return card ? std::optional<FastKind>({FastType::kDate, *card}) : std::nullopt;
    case K::kIpAddr:
      return card ? std::optional<FastKind>({FastType::kU128, *card}) : std::nullopt;
    case K::kFacet:
      return FastKind{FastType::kU64, Cardinality::kMultiValues};
    case K::kText:
      if (t.text_options()->fast) return FastKind{FastType::kU64, Cardinality::kMultiValues};
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

void FastFieldReaders::check_type(Field f, FastType expected, Cardinality cardinality) const {
  const FieldEntry& e = schema_.get_field_entry(f);
  const std::string name = text::debug_quote(e.name);
  const auto k = fast_kind(e.field_type);
  if (!k) throw_schema_error("Field " + name + " is not a fast field.");
  if (k->type != expected) {
    throw_schema_error("Field " + name + " is of type " + std::string(fast_type_name(k->type)) + ", expected " +
                       std::string(fast_type_name(expected)) + ".");
  }
  if (k->card != cardinality) {
    throw_schema_error("Field " + name + " is of cardinality " + std::string(cardinality_name(k->card)) + ", expected " +
                       std::string(cardinality_name(cardinality)) + ".");
  }
}

OwnedBytes FastFieldReaders::sub_file(Field f, std::string_view name, uint64_t idx) const {
  auto s = file_->open_read_with_idx(f, idx);
  if (!s) throw_schema_error("Field(" + std::string(name) + ") data was not found");
  return lumivar_op([&] { return s->read_bytes(); });
}

std::shared_ptr<const Column<uint64_t>> FastFieldReaders::typed_u64_with_idx(std::string_view name, uint64_t idx) const {
  const Field f = schema_.get_field(name);
  OwnedBytes b = sub_file(f, name, idx);
  return lumivar_op([&] { return open_u64(std::move(b)); });
}

std::shared_ptr<const Column<double>> FastFieldReaders::typed_f64_with_idx(std::string_view name, uint64_t idx) const {
  const Field f = schema_.get_field(name);
  OwnedBytes b = sub_file(f, name, idx);
  return lumivar_op([&] { return open_f64(std::move(b)); });
}

std::shared_ptr<const Column<uint64_t>> FastFieldReaders::u64(std::string_view name) const {
  check_type(schema_.get_field(name), FastType::kU64, Cardinality::kSingleValue);
  return typed_u64_with_idx(name, 0);
}

std::shared_ptr<const Column<double>> FastFieldReaders::f64(std::string_view name) const {
  check_type(schema_.get_field(name), FastType::kF64, Cardinality::kSingleValue);
  return typed_f64_with_idx(name, 0);
}

std::shared_ptr<const Column<unsigned __int128>> FastFieldReaders::u128(std::string_view name) const {
  const Field f = schema_.get_field(name);
  check_type(f, FastType::kU128, Cardinality::kSingleValue);
  OwnedBytes b = sub_file(f, name, 0);
  return lumivar_op([&] { return open_u128(std::move(b)); });
}

MultiValuedFastFieldReader<unsigned __int128> FastFieldReaders::u128s(std::string_view name) const {
  const Field f = schema_.get_field(name);
  check_type(f, FastType::kU128, Cardinality::kMultiValues);
  auto idx = typed_u64_with_idx(name, 0);
  OwnedBytes b = sub_file(f, name, 1);
  return MultiValuedFastFieldReader<unsigned __int128>(std::move(idx), lumivar_op([&] { return open_u128(std::move(b)); }));
}

MultiValuedFastFieldReader<uint64_t> FastFieldReaders::u64s(std::string_view name) const {
  return MultiValuedFastFieldReader<uint64_t>(typed_u64_with_idx(name, 0), typed_u64_with_idx(name, 1));
}

BytesFastFieldReader FastFieldReaders::bytes(std::string_view name) const {
  const Field f = schema_.get_field(name);
  const FieldEntry& e = schema_.get_field_entry(f);
  if (e.field_type.kind() != FieldType::Kind::kBytes) {
    throw_schema_error("Fast field not available: '" + text::debug_quote(e.name) + "'");
  }
  if (!e.field_type.bytes_options()->fast) throw_schema_error("Field " + text::debug_quote(e.name) + " is not a fast field.");
  auto idx = typed_u64_with_idx(name, 0);
  auto s = file_->open_read_with_idx(f, 1);
  if (!s) throw_schema_error("Field(" + std::string(name) + ") data was not found");
  return BytesFastFieldReader::open(std::move(idx), *s);
}

}  // namespace quorva::lumivar
