#pragma once
// The user-caused failures of a snapshot import, each a bad request tagged with its kind's name,
// and `wrap_import_err`, through which every import failure passes before it is recorded.
//
// `ImportError` is an error object of its own: thrown as the root of an `errors::Error`
// (`to_error()`), it is still found by type (`Error::find<ImportError>()`) after callers add
// context layers around it. Its causes live only inside its message.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "errors/error_metadata.h"
#include "value/table_name.h"

namespace quorva::application::snapshot_import {

class ImportError final : public errors::ErrorObjectBase<ImportError> {
 public:
  // In declaration order.
  enum class Kind {
    TableExists,
    InvalidName,
    NotUtf8,
    Utf8BomNotSupported,
    JsonArrayTooLarge,
    CsvInvalidHeader,
    CsvInvalidRow,
    CsvRowMissingFields,
    JsonInvalidRow,
    InvalidQuorvaValue,
    NotAnObject,
    NotJsonArray,
    NotJson,
  };

  static ImportError table_exists(const value::TableName& table);
  static ImportError invalid_name(std::string_view name, std::string_view cause);
  static ImportError not_utf8(std::string_view cause);
  static ImportError utf8_bom_not_supported();
  static ImportError json_array_too_large(uint64_t bytes_read);
  static ImportError csv_invalid_header(std::string_view header, std::string_view cause);
  static ImportError csv_invalid_row(uint64_t line, std::string_view cause);
  static ImportError csv_row_missing_fields(uint64_t line);
  static ImportError json_invalid_row(uint64_t line, std::string_view cause);
  static ImportError invalid_quorva_value(uint64_t line, std::string_view cause);
  static ImportError not_an_object(uint64_t line);
  static ImportError not_json_array();
  static ImportError not_json(std::string_view cause);

  Kind kind() const { return kind_; }
  // The kind's name: also the error tag.
  std::string_view name() const;
  std::string display() const override { return message_; }
  // BadRequest, tag the kind's name, message the kind's message.
  errors::ErrorMetadata error_metadata() const;
  errors::Error to_error() const { return errors::Error(*this); }

 private:
  ImportError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// `TRANSACTION_MAX_USER_WRITE_SIZE_BYTES` in binary units ("16 MiB", "9.54 MiB", "1023 B"),
// computed once.
const std::string& import_size_limit();
// The same text for any byte count.
std::string format_binary_size(uint64_t bytes);

// Prefixes the failure's message with "Hit an error while importing: " and, when an
// `ImportError` is anywhere in it, classifies the whole failure by that kind (its message then
// without the prefix).
errors::Error wrap_import_err(errors::Error e);

}  // namespace quorva::application::snapshot_import
