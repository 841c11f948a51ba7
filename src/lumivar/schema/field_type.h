#pragma once
// The kinds of fields of a text index and their options.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorva::lumivar {

// The value type of a field, as its one-byte code in terms ("s" text, "u" u64, ...).
enum class Type : uint8_t {
  kStr = 's',
  kU64 = 'u',
  kI64 = 'i',
  kF64 = 'f',
  kBool = 'o',
  kDate = 'd',
  kFacet = 'h',
  kBytes = 'b',
  kJson = 'j',
  kIpAddr = 'p',
};

// "Str", "U64", ..., the debug name used in messages.
std::string_view type_debug_name(Type t);
std::optional<Type> type_from_code(uint8_t code);

// What postings record, each level including the one before.
enum class IndexRecordOption : uint8_t { kBasic = 0, kWithFreqs = 1, kWithFreqsAndPositions = 2 };
inline bool has_freqs(IndexRecordOption o) { return o != IndexRecordOption::kBasic; }
inline bool has_positions(IndexRecordOption o) { return o == IndexRecordOption::kWithFreqsAndPositions; }
inline IndexRecordOption min_option(IndexRecordOption a, IndexRecordOption b) { return a < b ? a : b; }

// How many values a document holds in a fast field column.
enum class Cardinality : uint8_t { kSingleValue, kMultiValues };
// "SingleValue", "MultiValues".
std::string_view cardinality_name(Cardinality c);

enum class DatePrecision : uint8_t { kSeconds, kMilliseconds, kMicroseconds };

struct TextFieldIndexing {
  IndexRecordOption record = IndexRecordOption::kBasic;
  bool fieldnorms = true;
  std::string tokenizer = "default";
  TextFieldIndexing& set_tokenizer(std::string_view name) {
    tokenizer = std::string(name);
    return *this;
  }
  TextFieldIndexing& set_index_option(IndexRecordOption o) {
    record = o;
    return *this;
  }
  TextFieldIndexing& set_fieldnorms(bool on) {
    fieldnorms = on;
    return *this;
  }
  friend bool operator==(const TextFieldIndexing&, const TextFieldIndexing&) = default;
};

struct TextOptions {
  std::optional<TextFieldIndexing> indexing;
  bool stored = false;
  bool fast = false;
  TextOptions& set_indexing_options(TextFieldIndexing i) {
    indexing = std::move(i);
    return *this;
  }
  TextOptions& set_stored(bool s = true) {
    stored = s;
    return *this;
  }
  TextOptions& set_fast(bool f = true) {
    fast = f;
    return *this;
  }
  friend bool operator==(const TextOptions&, const TextOptions&) = default;
};

struct NumericOptions {
  bool indexed = false;
  bool fieldnorms = false;
  std::optional<Cardinality> fast;
  bool stored = false;
  friend bool operator==(const NumericOptions&, const NumericOptions&) = default;
};

struct DateOptions {
  bool indexed = false;
  bool fieldnorms = false;
  std::optional<Cardinality> fast;
  bool stored = false;
  DatePrecision precision = DatePrecision::kSeconds;
  friend bool operator==(const DateOptions&, const DateOptions&) = default;
};

struct BytesOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  friend bool operator==(const BytesOptions&, const BytesOptions&) = default;
};

struct FacetOptions {
  bool stored = false;
  friend bool operator==(const FacetOptions&, const FacetOptions&) = default;
};

struct JsonObjectOptions {
  bool stored = false;
  std::optional<TextFieldIndexing> indexing;
  bool expand_dots_enabled = false;
  JsonObjectOptions& set_indexing_options(TextFieldIndexing i) {
    indexing = std::move(i);
    return *this;
  }
  friend bool operator==(const JsonObjectOptions&, const JsonObjectOptions&) = default;
};

struct IpAddrOptions {
  std::optional<Cardinality> fast;
  bool stored = false;
  bool indexed = false;
  bool fieldnorms = false;
  friend bool operator==(const IpAddrOptions&, const IpAddrOptions&) = default;
};

// A field's kind with its options, in the schema's kind order.
class FieldType {
 public:
  enum class Kind : uint8_t { kText, kU64, kI64, kF64, kBool, kDate, kFacet, kBytes, kJsonObject, kIpAddr };

  static FieldType text(TextOptions o) { return FieldType(Kind::kText, std::move(o)); }
  static FieldType numeric(Kind k, NumericOptions o) { return FieldType(k, o); }  // u64, i64, f64, bool
  static FieldType date(DateOptions o) { return FieldType(Kind::kDate, o); }
  static FieldType facet(FacetOptions o) { return FieldType(Kind::kFacet, o); }
  static FieldType bytes(BytesOptions o) { return FieldType(Kind::kBytes, o); }
  static FieldType json_object(JsonObjectOptions o) { return FieldType(Kind::kJsonObject, std::move(o)); }
  static FieldType ip_addr(IpAddrOptions o) { return FieldType(Kind::kIpAddr, o); }

  Kind kind() const { return kind_; }
  Type value_type() const;
  // "text", "u64", ..., "json_object", "ip_addr".
  std::string_view kind_name() const;

  const TextOptions* text_options() const { return std::get_if<TextOptions>(&options_); }
  const NumericOptions* numeric_options() const { return std::get_if<NumericOptions>(&options_); }
  const DateOptions* date_options() const { return std::get_if<DateOptions>(&options_); }
  const FacetOptions* facet_options() const { return std::get_if<FacetOptions>(&options_); }
  const BytesOptions* bytes_options() const { return std::get_if<BytesOptions>(&options_); }
  const JsonObjectOptions* json_options() const { return std::get_if<JsonObjectOptions>(&options_); }
  const IpAddrOptions* ip_options() const { return std::get_if<IpAddrOptions>(&options_); }

  // Text and JSON fields with indexing options; facets always; the others by their flag.
  bool is_indexed() const;
  // What the field's postings record: the text indexing's record option, basic otherwise.
  IndexRecordOption index_record_option() const;
  // The text indexing options of a text or JSON field.
  const TextFieldIndexing* text_indexing() const;
  bool has_fieldnorms() const;
  bool is_stored() const;
  // The fast-field cardinality of a numeric, date or IP field.
  std::optional<Cardinality> fast_cardinality() const;

  friend bool operator==(const FieldType&, const FieldType&) = default;

 private:
  using Options = std::variant<TextOptions, NumericOptions, DateOptions, FacetOptions, BytesOptions,
                               JsonObjectOptions, IpAddrOptions>;
  FieldType(Kind k, Options o) : kind_(k), options_(std::move(o)) {}
  Kind kind_;
  Options options_;
};

}  // namespace quorva::lumivar
