#pragma once
// Saving the engine's small JSON and binary files atomically, and reading them back.
//
// A save writes into "tmpfile.tmp" of a fresh directory ".atomicwrite" + six random characters
// beside the target, through an 8 KiB buffer, syncs the file, renames it over the target, syncs
// both directories and removes the temporary directory (after success and failure alike). The
// target changes only by the rename: a reader sees the old or the new complete file.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "vector_engine/common/bincode.h"
#include "vector_engine/common/io_error.h"

namespace quorva::brenix_common {

// The error of the engine's file routines; its text is exactly the text of what it holds.
class FileOperationsError : public std::exception {
 public:
  enum class Kind { kIo, kCompactBinary, kJsonCodec, kGeneric };
  static FileOperationsError io(const IoError& e);
  static FileOperationsError binary(const BinaryError& e);
  static FileOperationsError json(std::string message);
  static FileOperationsError generic(std::string message);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  // The held error's text; none for `Generic`.
  std::optional<std::string> cause() const;
  // An I/O error of the catch-all kind with this error's text.
  IoError to_io_error() const { return IoError(IoErrorKind::kOther, message_); }
  // The I/O error held by `Io`, with its kind.
  IoErrorKind io_kind() const { return io_kind_; }

 private:
  FileOperationsError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
  IoErrorKind io_kind_ = IoErrorKind::kOther;
};

// Writes the bytes `write` produces to `path` atomically. `write` is given a sink that buffers
// 8 KiB at a time. Throws FileOperationsError (Io).
using ByteSink = std::function<void(std::string_view)>;
void atomic_save(const std::filesystem::path& path,
                 const std::function<void(const ByteSink&)>& write);
// `json` is the record's compact JSON text.
void atomic_save_json(const std::filesystem::path& path, std::string_view json);
void atomic_save_bin(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// The whole file (Io on failure).
std::string read_file(const std::filesystem::path& path);

// Reads one JSON value through `parse` (which reads from the reader), then only whitespace may
// follow; nesting deeper than 128 levels is refused. JSON failures become JsonCodec with the
// reader's message, I/O failures Io.
template <typename T>
T read_json(const std::filesystem::path& path, const std::function<T(json::Reader&)>& parse);
// The JSON reader's error inside an error value as file-operations text.
FileOperationsError json_error(const std::exception& e);

// Decodes one record from the whole file; bytes after it are ignored. Decoding failures become
// CompactBinary.
template <typename T>
T read_bin(const std::filesystem::path& path, const std::function<T(BinReader&)>& decode);

// ---------------------------------------------------------------------------------------------

template <typename T>
T read_json(const std::filesystem::path& path, const std::function<T(json::Reader&)>& parse) {
  const std::string text = read_file(path);
  try {
    json::ReadOptions options;
    options.max_depth = 128;
    json::Reader r(text, options);
    T value = parse(r);
    r.finish();
    return value;
  } catch (const FileOperationsError&) {
    throw;
  } catch (const std::exception& e) {
    throw json_error(e);
  }
}

template <typename T>
T read_bin(const std::filesystem::path& path, const std::function<T(BinReader&)>& decode) {
  const std::string bytes = read_file(path);
  try {
    BinReader r(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    return decode(r);
  } catch (const BinaryError& e) {
    throw FileOperationsError::binary(e);
  }
}

}  // namespace quorva::brenix_common
