#pragma once
// The one error type of the vector engine: fourteen kinds with fixed message templates. A few are
// meant for callers to tell apart (wrong dimension, unknown vector name, missing point, payload
// type clash, cancellation, out of memory); everything else is a `ServiceError` that carries a
// text and a backtrace captured when it was made (never part of the message).
//
// Engine operations throw it. It is also an object of the server's error chain, so code outside
// the engine wraps it into `errors::Error` and callers read its text.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "base/error/error.h"
#include "vector_engine/segment/json_path/json_path.h"
#include "vector_engine/segment/types/point_id.h"

namespace quorva::segment {

class OperationError final : public std::exception, public errors::ErrorObjectBase<OperationError> {
 public:
  enum class Kind : uint8_t {
    kWrongVector,
    kVectorNameNotExists,
    kMissedVectorName,
    kPointIdError,
    kTypeError,
    kTypeInferenceError,
    kServiceError,
    kInconsistentStorage,
    kOutOfMemory,
    kCancelled,
    kValidationError,
    kWrongSparse,
    kWrongMulti,
    kWrongPayloadKey,
  };

  static OperationError wrong_vector(size_t expected_dim, size_t received_dim);
  static OperationError vector_name_not_exists(std::string received_name);
  static OperationError missed_vector_name(std::string received_name);
  static OperationError point_id_error(ExtendedPointId missed_point_id);
  static OperationError type_error(JsonPathV2 field_name, std::string expected_type);
  static OperationError type_inference_error(JsonPathV2 field_name);
  // A backtrace of the calling thread is captured and rendered to text.
  static OperationError service_error(std::string description);
  static OperationError inconsistent_storage(std::string description);
  static OperationError out_of_memory(std::string description, uint64_t free);
  static OperationError cancelled(std::string description);
  static OperationError validation_error(std::string description);
  static OperationError wrong_sparse();
  static OperationError wrong_multi();
  static OperationError wrong_payload_key(std::string description);

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }

  size_t expected_dim() const { return expected_dim_; }
  size_t received_dim() const { return received_dim_; }
  const std::string& received_name() const { return text_; }
  const ExtendedPointId& missed_point_id() const { return point_id_; }
  const JsonPathV2& field_name() const { return path_; }
  const std::string& expected_type() const { return text_; }
  // ServiceError, InconsistentStorage, OutOfMemory, Cancelled, ValidationError, WrongPayloadKey.
  const std::string& description() const { return text_; }
  const std::optional<std::string>& backtrace() const { return backtrace_; }
  uint64_t free() const { return free_; }

  // The message ("Service runtime error: {}" and so on).
  std::string display() const override;
  const char* what() const noexcept override;
  // The variant name and its fields, for debug logs.
  std::string debug() const;

  OperationError(const OperationError& other)
      : std::exception(other),
        errors::ErrorObjectBase<OperationError>(other),
        kind_(other.kind_),
        expected_dim_(other.expected_dim_),
        received_dim_(other.received_dim_),
        text_(other.text_),
        point_id_(other.point_id_),
        path_(other.path_),
        backtrace_(other.backtrace_),
        free_(other.free_) {}
  OperationError& operator=(const OperationError& other);

 private:
  explicit OperationError(Kind kind) : kind_(kind) {}
  Kind kind_;
  size_t expected_dim_ = 0;
  size_t received_dim_ = 0;
  std::string text_;
  ExtendedPointId point_id_;
  JsonPathV2 path_;
  std::optional<std::string> backtrace_;
  uint64_t free_ = 0;
  mutable std::string what_;
};

// The machine's available memory in bytes (MemAvailable), read now; 0 when unknown.
uint64_t available_memory_bytes();

// Converts whatever the current exception is into an OperationError and throws it: an
// OperationError as it is; I/O errors ("IO Error: {}", out of memory becoming OutOfMemory),
// file-operation errors, typed memory-map view errors, JSON errors ("Json error: {}"), CBOR
// decoding errors ("Failed to parse data: {}"), quantization encoding errors, version parse
// errors and allocation failures ("Failed to reserve memory: {}"). Anything else becomes a
// ServiceError with its text. Call inside a catch block.
[[noreturn]] void rethrow_as_operation_error();

// Runs `f`, turning every error it throws into an OperationError.
template <typename F>
decltype(auto) convert_errors(F&& f) {
  try {
    return f();
  } catch (const OperationError&) {
    throw;
  } catch (...) {
    rethrow_as_operation_error();
  }
}

// The error a routine that may fail returns instead of throwing (flush routines, background
// threads): nothing, or the error.
using OperationResult = std::optional<OperationError>;

}  // namespace quorva::segment
