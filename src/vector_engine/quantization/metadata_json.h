#pragma once
// The JSON rules shared by the encodings' metadata records: 32-bit floats written as the shortest
// text that reads back to the same value (non-finite ones as null, which readers refuse), and
// records read from an object (keys in any order, unknown keys skipped, a repeated or missing key
// refused) or from an array of their fields in declaration order.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/json.h"

namespace quorva::quantization {

void write_f32(json::Writer& w, float v);
float read_f32(json::Reader& r);

// Reads a record named `name` ("struct Metadata") with these fields; `read_field`(i) reads the
// value of field i.
void read_record(json::Reader& r, std::span<const std::string_view> fields, std::string_view name,
                 const std::function<void(size_t)>& read_field);

// Metadata files are written plainly (their parent directory created when missing, a failure of
// that ignored) and read whole: a file or JSON failure is an I/O error carrying its text.
void save_metadata(const std::filesystem::path& path, const std::string& json);
template <typename T>
T load_metadata(const std::filesystem::path& path, const std::function<T(json::Reader&)>& parse);
// Creates the parent directory of `path` with its ancestors, ignoring failure.
void create_parent_dir(const std::filesystem::path& path);

}  // namespace quorva::quantization

#include "vector_engine/common/file_operations.h"

namespace quorva::quantization {

template <typename T>
T load_metadata(const std::filesystem::path& path, const std::function<T(json::Reader&)>& parse) {
  try {
    return brenix_common::read_json<T>(path, parse);
  } catch (const brenix_common::FileOperationsError& e) {
    if (e.kind() == brenix_common::FileOperationsError::Kind::kIo) {
      throw brenix_common::IoError(e.io_kind(), e.message());
    }
    throw brenix_common::IoError(brenix_common::IoErrorKind::kInvalidData, e.message());
  }
}

}  // namespace quorva::quantization
