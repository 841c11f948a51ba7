#include "vector_engine/segment/common/operation_error.h"

#include <fmt/format.h>

#include <fstream>
#include <new>
#include <sstream>

#include "base/cbor/cbor.h"
#include "base/json/json.h"
#include "base/semver/semver.h"
#include "base/stack_trace/stack_trace.h"
#include "vector_engine/common/file_operations.h"
#include "vector_engine/common/io_error.h"
#include "vector_engine/common/mmap_type.h"
#include "vector_engine/quantization/encoding_error.h"

namespace quorva::segment {

using Kind = OperationError::Kind;

namespace {

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + '"';
}

}  // namespace

OperationError& OperationError::operator=(const OperationError& other) {
  kind_ = other.kind_;
  expected_dim_ = other.expected_dim_;
  received_dim_ = other.received_dim_;
  text_ = other.text_;
  point_id_ = other.point_id_;
  path_ = other.path_;
  backtrace_ = other.backtrace_;
  free_ = other.free_;
  what_.clear();
  return *this;
}

OperationError OperationError::wrong_vector(size_t expected_dim, size_t received_dim) {
  OperationError e(Kind::kWrongVector);
  e.expected_dim_ = expected_dim;
  e.received_dim_ = received_dim;
  return e;
}
OperationError OperationError::vector_name_not_exists(std::string received_name) {
  OperationError e(Kind::kVectorNameNotExists);
  e.text_ = std::move(received_name);
  return e;
}
OperationError OperationError::missed_vector_name(std::string received_name) {
  OperationError e(Kind::kMissedVectorName);
  e.text_ = std::move(received_name);
  return e;
}
OperationError OperationError::point_id_error(ExtendedPointId missed_point_id) {
  OperationError e(Kind::kPointIdError);
  e.point_id_ = missed_point_id;
  return e;
}
OperationError OperationError::type_error(JsonPathV2 field_name, std::string expected_type) {
  OperationError e(Kind::kTypeError);
  e.path_ = std::move(field_name);
  e.text_ = std::move(expected_type);
  return e;
}
OperationError OperationError::type_inference_error(JsonPathV2 field_name) {
  OperationError e(Kind::kTypeInferenceError);
  e.path_ = std::move(field_name);
  return e;
}
OperationError OperationError::service_error(std::string description) {
  OperationError e(Kind::kServiceError);
  e.text_ = std::move(description);
  e.backtrace_ = stack_trace::StackTrace::capture()->to_string();
  return e;
}
OperationError OperationError::inconsistent_storage(std::string description) {
  OperationError e(Kind::kInconsistentStorage);
  e.text_ = std::move(description);
  return e;
}
OperationError OperationError::out_of_memory(std::string description, uint64_t free) {
  OperationError e(Kind::kOutOfMemory);
  e.text_ = std::move(description);
  e.free_ = free;
  return e;
}
OperationError OperationError::cancelled(std::string description) {
  OperationError e(Kind::kCancelled);
  e.text_ = std::move(description);
  return e;
}
OperationError OperationError::validation_error(std::string description) {
  OperationError e(Kind::kValidationError);
  e.text_ = std::move(description);
  return e;
}
OperationError OperationError::wrong_sparse() { return OperationError(Kind::kWrongSparse); }
OperationError OperationError::wrong_multi() { return OperationError(Kind::kWrongMulti); }
OperationError OperationError::wrong_payload_key(std::string description) {
  OperationError e(Kind::kWrongPayloadKey);
  e.text_ = std::move(description);
  return e;
}

std::string OperationError::display() const {
  switch (kind_) {
    case Kind::kWrongVector:
      return fmt::format("Vector inserting error: expected dim: {}, got {}", expected_dim_,
                         received_dim_);
    case Kind::kVectorNameNotExists:
      return "Not existing vector name error: " + text_;
    case Kind::kMissedVectorName:
      return "Missed vector name error: " + text_;
    case Kind::kPointIdError:
      return "No point with id " + point_id_.to_string();
    case Kind::kTypeError:
      return fmt::format(
          "Payload type does not match with previously given for field {}. Expected: {}",
          path_.to_string(), text_);
    case Kind::kTypeInferenceError:
      return fmt::format("Unable to infer type for the field '{}'. Please specify `field_type`",
                         path_.to_string());
    case Kind::kServiceError:
      return "Service runtime error: " + text_;
    case Kind::kInconsistentStorage:
      return "Inconsistent storage: " + text_;
    case Kind::kOutOfMemory:
      return fmt::format("Out of memory, free: {}, {}", free_, text_);
    case Kind::kCancelled:
      return "Operation cancelled: " + text_;
    case Kind::kValidationError:
      return "Validation failed: " + text_;
    case Kind::kWrongSparse:
      return "Wrong usage of sparse vectors";
    case Kind::kWrongMulti:
      return "Wrong usage of multi vectors";
    case Kind::kWrongPayloadKey:
      return "Wrong key of payload";
  }
  return {};
}

const char* OperationError::what() const noexcept {
  try {
    if (what_.empty()) what_ = display();
    return what_.c_str();
  } catch (...) {
    return "OperationError";
  }
}

std::string OperationError::debug() const {
  switch (kind_) {
    case Kind::kWrongVector:
      return fmt::format("WrongVector {{ expected_dim: {}, received_dim: {} }}", expected_dim_,
                         received_dim_);
    case Kind::kVectorNameNotExists:
      return "VectorNameNotExists { received_name: " + quote(text_) + " }";
    case Kind::kMissedVectorName:
      return "MissedVectorName { received_name: " + quote(text_) + " }";
    case Kind::kPointIdError:
      return "PointIdError { missed_point_id: " + point_id_.debug() + " }";
    case Kind::kTypeError:
      return "TypeError { field_name: " + path_.debug() + ", expected_type: " + quote(text_) + " }";
    case Kind::kTypeInferenceError:
      return "TypeInferenceError { field_name: " + path_.debug() + " }";
    case Kind::kServiceError:
      return "ServiceError { description: " + quote(text_) + ", backtrace: " +
             (backtrace_ ? "Some(" + quote(*backtrace_) + ")" : std::string("None")) + " }";
    case Kind::kInconsistentStorage:
      return "InconsistentStorage { description: " + quote(text_) + " }";
    case Kind::kOutOfMemory:
      return fmt::format("OutOfMemory {{ description: {}, free: {} }}", quote(text_), free_);
    case Kind::kCancelled:
      return "Cancelled { description: " + quote(text_) + " }";
    case Kind::kValidationError:
      return "ValidationError { description: " + quote(text_) + " }";
    case Kind::kWrongSparse:
      return "WrongSparse";
    case Kind::kWrongMulti:
      return "WrongMulti";
    case Kind::kWrongPayloadKey:
      return "WrongPayloadKey { description: " + quote(text_) + " }";
  }
  return {};
}

uint64_t available_memory_bytes() {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line)) {
    if (line.rfind("MemAvailable:", 0) == 0) {
      std::istringstream in(line.substr(13));
      uint64_t kb = 0;
      in >> kb;
      return kb * 1024;
    }
  }
  return 0;
}

void rethrow_as_operation_error() {
  try {
    throw;
  } catch (const OperationError&) {
    throw;
  } catch (const brenix_common::IoError& e) {
    if (e.kind() == brenix_common::IoErrorKind::kOutOfMemory) {
      throw OperationError::out_of_memory("IO Error: " + e.message(), available_memory_bytes());
    }
    throw OperationError::service_error("IO Error: " + e.message());
  } catch (const brenix_common::FileOperationsError& e) {
    throw OperationError::service_error(e.message());
  } catch (const brenix_common::MmapTypeError& e) {
    throw OperationError::service_error(e.message());
  } catch (const cbor::DecodeError& e) {
    throw OperationError::service_error(std::string("Failed to parse data: ") + e.what());
  } catch (const quantization::EncodingError& e) {
    if (e.is_stopped()) throw OperationError::cancelled("process cancelled by service");
    throw OperationError::service_error("Quantization encoding error: " + e.message());
  } catch (const semver::ParseError& e) {
    throw OperationError::service_error(e.what());
  } catch (const std::bad_alloc& e) {
    throw OperationError::out_of_memory(std::string("Failed to reserve memory: ") + e.what(),
                                        available_memory_bytes());
  } catch (const errors::Error& e) {
    if (const auto* j = json::find_json_error(e)) {
      throw OperationError::service_error("Json error: " + j->display());
    }
    throw OperationError::service_error(e.display());
  } catch (const std::exception& e) {
    throw OperationError::service_error(e.what());
  } catch (...) {
    throw OperationError::service_error("unknown error");
  }
}

}  // namespace quorva::segment
