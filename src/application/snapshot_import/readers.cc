// g++ 12 reports a false mismatched new/delete when a coroutine frame's allocation is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The readers of uploaded files: CSV records, JSON lines and JSON arrays into row streams. Kept
// apart from the rest of the parsing (storage, schemas, archives) so that they build on their own.
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include "application/snapshot_import/import_error.h"
#include "application/snapshot_import/parse.h"
#include "base/text/utf8.h"
#include "common/knobs/knobs.h"
#include "common/runtime/join_set.h"

namespace quorva::application::snapshot_import {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

class VectorRows final : public RowStream {
 public:
  explicit VectorRows(std::vector<json::Value> rows) : rows_(std::move(rows)) {}

 protected:
  runtime::Future<std::optional<json::Value>> pull() override {
    if (at_ == rows_.size()) co_return std::nullopt;
    co_return std::move(rows_[at_++]);
  }

 private:
  std::vector<json::Value> rows_;
  size_t at_ = 0;
};

class MappedRows final : public RowStream {
 public:
  MappedRows(RowStreamPtr inner, std::function<void(json::Value&)> f)
      : inner_(std::move(inner)), f_(std::move(f)) {}

 protected:
  runtime::Future<std::optional<json::Value>> pull() override {
    std::optional<json::Value> row = co_await inner_->next();
    if (row) f_(*row);
    co_return row;
  }

 private:
  RowStreamPtr inner_;
  std::function<void(json::Value&)> f_;
};

class NoStoredFiles final : public StoredFileStream {
 public:
  runtime::Future<std::optional<StoredFile>> next() override { co_return std::nullopt; }
};

// ---- CSV

// The CSV records of a byte source: fields split at ",", quoted with '"' ('""' inside quotes is
// one quote), records ended by CR, LF or CR LF; empty lines are no records. Each record carries
// the line it starts on.
class CsvReader {
 public:
  struct Record {
    std::vector<std::string> fields;
    uint64_t line = 0;
  };

  CsvReader(ByteReaderPtr reader, uint64_t max_record_bytes)
      : reader_(std::move(reader)), buf_(kCsvBufferBytes), max_record_(max_record_bytes) {}

  runtime::Future<std::optional<Record>> next_record() {
    enum class S { StartField, Unquoted, Quoted, QuoteInQuoted };
    if (!started_) {
      started_ = true;
      // Gather three bytes (or the whole file) to look for a byte-order mark.
      while (end_ < 3 && !eof_) {
        size_t n = co_await reader_->read(std::span(buf_).subspan(end_));
        if (n == 0) eof_ = true;
        end_ += n;
      }
      if (end_ >= 3 && std::memcmp(buf_.data(), kBom.data(), 3) == 0) begin_ = 3;
    }
    Record rec;
    std::string field;
    S s = S::StartField;
    bool any = false;
    uint64_t bytes = 0;
    rec.line = line_;
    for (;;) {
      if (begin_ == end_) {
        if (!eof_) {
          begin_ = end_ = 0;
          size_t n = co_await reader_->read(buf_);
          if (n == 0) eof_ = true;
          end_ = n;
          continue;
        }
        if (!any) co_return std::nullopt;
        rec.fields.push_back(std::move(field));
        co_return rec;
      }
      const char c = static_cast<char>(buf_[begin_++]);
      if (skip_lf_) {
        // The LF of a CR LF: one line end. Inside quotes it stays part of the field.
        skip_lf_ = false;
        if (c == '\n') {
          if (s == S::Quoted) field.push_back('\n');
          continue;
        }
      }
      if (++bytes > max_record_) {
        throw ImportError::csv_invalid_row(
            rec.line, fmt::format("row is longer than the limit of {} bytes", max_record_))
            .to_error();
      }
      const bool newline = c == '\n' || c == '\r';
      if (newline) {
        ++line_;
        if (c == '\r') skip_lf_ = true;
      }
      switch (s) {
        case S::StartField:
        case S::Unquoted:
        case S::QuoteInQuoted:
          if (c == '"' && s == S::StartField) {
            s = S::Quoted;
            any = true;
          } else if (c == '"' && s == S::QuoteInQuoted) {
            field.push_back('"');
            s = S::Quoted;
          } else if (c == ',') {
            rec.fields.push_back(std::move(field));
            field.clear();
            s = S::StartField;
            any = true;
          } else if (newline) {
            if (!any) {
              // An empty line: no record; the next one starts on the next line.
              rec.line = line_;
              bytes = 0;
              continue;
            }
            rec.fields.push_back(std::move(field));
            co_return rec;
          } else {
            field.push_back(c);
            s = S::Unquoted;
            any = true;
          }
          break;
        case S::Quoted:
          if (c == '"') {
            s = S::QuoteInQuoted;
          } else {
            field.push_back(c);
          }
          break;
      }
    }
  }

 private:
  ByteReaderPtr reader_;
  std::vector<uint8_t> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool started_ = false;
  bool skip_lf_ = false;
  uint64_t line_ = 1;
  uint64_t max_record_;
};

void check_record_utf8(const CsvReader::Record& r) {
  for (size_t i = 0; i < r.fields.size(); ++i) {
    if (!text::is_valid_utf8(r.fields[i])) {
      throw ImportError::csv_invalid_row(
          r.line, fmt::format("invalid UTF-8 in field {} of the record", i))
          .to_error();
    }
  }
}

class CsvRows final : public RowStream {
 public:
  explicit CsvRows(ByteReaderPtr reader) : csv_(std::move(reader), IMPORT_MAX_ROW_BYTES.get()) {}

 protected:
  runtime::Future<std::optional<json::Value>> pull() override {
    if (!header_) {
      std::optional<CsvReader::Record> h = co_await csv_.next_record();
      if (!h) co_return std::nullopt;
      check_record_utf8(*h);
      header_.emplace();
      for (const std::string& cell : h->fields) {
        size_t b = cell.find_first_not_of(' ');
        size_t e = cell.find_last_not_of(' ');
        std::string trimmed = b == std::string::npos ? std::string() : cell.substr(b, e - b + 1);
        try {
          header_->push_back(value::FieldName::from_str(trimmed));
        } catch (const errors::Error& err) {
          throw ImportError::csv_invalid_header(trimmed, err.display()).to_error();
        }
      }
    }
    std::optional<CsvReader::Record> r = co_await csv_.next_record();
    if (!r) co_return std::nullopt;
    if (r->fields.size() != header_->size()) {
      throw ImportError::csv_row_missing_fields(r->line).to_error();
    }
    check_record_utf8(*r);
    std::map<std::string, json::Value> sorted;
    for (size_t i = 0; i < r->fields.size(); ++i) {
      sorted[(*header_)[i].to_string()] = parse_csv_cell(r->fields[i]);
    }
    json::Object obj;
    obj.reserve(sorted.size());
    for (auto& [k, v] : sorted) obj.push_back(k, std::move(v));
    co_return json::Value(std::move(obj));
  }

 private:
  CsvReader csv_;
  std::optional<std::vector<value::FieldName>> header_;
};

// ---- JSON lines of a whole file

class JsonLinesRows final : public RowStream {
 public:
  explicit JsonLinesRows(ByteReaderPtr reader)
      : lines_(std::move(reader), kLineBufferBytes, IMPORT_MAX_ROW_BYTES.get()) {}

 protected:
  runtime::Future<std::optional<json::Value>> pull() override {
    std::optional<std::string> line;
    try {
      line = co_await lines_.read_line();
    } catch (const errors::Error& e) {
      if (e.find<LineTooLong>() == nullptr) throw;
      throw ImportError::json_invalid_row(n_ + 1, e.display()).to_error();
    }
    if (!line) co_return std::nullopt;
    ++n_;
    if (!text::is_valid_utf8(*line)) {
      throw ImportError::not_utf8("stream did not contain valid UTF-8").to_error();
    }
    if (n_ == 1 && line->size() > 2 && line->starts_with(kBom)) {
      throw ImportError::utf8_bom_not_supported().to_error();
    }
    try {
      co_return json::parse(*line);
    } catch (const errors::Error& e) {
      throw ImportError::json_invalid_row(n_, e.display()).to_error();
    }
  }

 private:
  LineReader lines_;
  uint64_t n_ = 0;
};

}  // namespace

runtime::Future<std::optional<json::Value>> RowStream::next() {
  if (ended_) co_return std::nullopt;
  // A pull mostly completes at once (the next line is already buffered): each row takes a unit of
  // the task's budget, so that counting or writing millions of rows gives the other tasks of its
  // thread, and its own cancellation, their turn.
  co_await runtime::consume_budget();
  try {
    std::optional<json::Value> row = co_await pull();
    if (!row) ended_ = true;
    co_return row;
  } catch (...) {
    ended_ = true;
    throw;
  }
}

RowStreamPtr rows_of(std::vector<json::Value> rows) {
  return std::make_unique<VectorRows>(std::move(rows));
}
RowStreamPtr map_rows(RowStreamPtr inner, std::function<void(json::Value&)> f) {
  return std::make_unique<MappedRows>(std::move(inner), std::move(f));
}
StoredFileStreamPtr no_stored_files() { return std::make_unique<NoStoredFiles>(); }

json::Value parse_csv_cell(std::string_view cell) {
  std::string_view s = cell;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string rest;
  for (char c : s.substr(i)) rest.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (rest == "inf" || rest == "infinity" || rest == "nan") return json::Value(nullptr);
  size_t digits = 0;
  size_t j = i;
  while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j, ++digits;
  if (j < s.size() && s[j] == '.') {
    ++j;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j, ++digits;
  }
  if (digits == 0) return json::Value(std::string(cell));
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    size_t k = j + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    size_t exp_digits = 0;
    while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) ++k, ++exp_digits;
    if (exp_digits == 0) return json::Value(std::string(cell));
    j = k;
  }
  if (j != s.size()) return json::Value(std::string(cell));
  std::string text(cell);
  double v = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(v)) return json::Value(nullptr);
  return json::Value(v);
}

RowStreamPtr parse_csv_import(ByteReaderPtr reader) {
  return std::make_unique<CsvRows>(std::move(reader));
}

RowStreamPtr parse_json_lines(ByteReaderPtr reader) {
  return std::make_unique<JsonLinesRows>(std::move(reader));
}

runtime::Future<RowStreamPtr> parse_json_array(ByteReaderPtr reader) {
  const uint64_t limit = common::knobs::TRANSACTION_MAX_USER_WRITE_SIZE_BYTES.get();
  std::string bytes;
  std::vector<uint8_t> buf(65536);
  while (bytes.size() <= limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit + 1 - bytes.size()));
    size_t n = co_await reader->read(std::span(buf).first(want));
    if (n == 0) break;
    bytes.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  if (bytes.size() > limit) throw ImportError::json_array_too_large(bytes.size()).to_error();
  if (bytes.size() > 2 && std::string_view(bytes).starts_with(kBom)) {
    throw ImportError::utf8_bom_not_supported().to_error();
  }
  json::Value v;
  try {
    v = json::parse(bytes);
  } catch (const errors::Error& e) {
    throw ImportError::not_json(e.display()).to_error();
  }
  if (!v.is_array()) throw ImportError::not_json_array().to_error();
  co_return rows_of(std::move(v.as_array()));
}

void remove_empty_string_optional_entries(const std::set<value::IdentifierFieldName>& optional_fields,
                                          json::Value& value) {
  if (!value.is_object()) return;
  auto& members = value.as_object().members();
  std::erase_if(members, [&](const json::Member& m) {
    if (!m.value.is_string() || !m.value.as_string().empty()) return false;
    try {
      return optional_fields.contains(value::IdentifierFieldName::from_str(m.key));
    } catch (const errors::Error&) {
      return false;
    }
  });
}

}  // namespace quorva::application::snapshot_import
