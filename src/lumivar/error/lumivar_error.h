#pragma once
// The text engine's errors. Every fallible engine-level operation throws an `errors::Error`
// whose root is a `LumivarError`; the directory layer's own errors (`OpenDirectoryError`,
// `OpenReadError`, `OpenWriteError`, `DeleteError`) and `DataCorruption` are error objects of
// their own that `LumivarError` wraps. Each has a display text (for people) and a debug form
// (structural, used inside other messages).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/error/error.h"
#include "lumivar/ownedbytes/io_error.h"

namespace quorva::lumivar {

// The engine's version record, carried by every file footer.
struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  uint32_t index_format_version = 0;
  friend bool operator==(const Version&, const Version&) = default;
};

// This engine: 0.19.0, index format 5.
inline constexpr Version kVersion{0, 19, 0, 5};

// A file written in an index format this engine does not read.
struct Incompatibility {
  Version library_version;
  Version index_version;
  // "Library version: L, index version: F. Change lumivar to a version compatible with index
  // format F (e.g. M.N.x) and rebuild your project."
  std::string message() const;
};

class DataCorruption final : public errors::ErrorObjectBase<DataCorruption> {
 public:
  DataCorruption(std::optional<std::string> filepath, std::string description)
      : filepath_(std::move(filepath)), description_(std::move(description)) {}
  static DataCorruption comment_only(std::string description) {
    return DataCorruption(std::nullopt, std::move(description));
  }

  const std::optional<std::string>& filepath() const { return filepath_; }
  const std::string& description() const { return description_; }
  // "Data corruption (in file `\"path\"`): {description}."
  std::string debug_string() const;
  std::string display() const override { return debug_string(); }

 private:
  std::optional<std::string> filepath_;
  std::string description_;
};

class OpenDirectoryError final : public errors::ErrorObjectBase<OpenDirectoryError> {
 public:
  enum class Kind { kDoesNotExist, kNotADirectory, kFailedToCreateTempDir, kIoError };
  static OpenDirectoryError does_not_exist(std::string path) {
    return {Kind::kDoesNotExist, std::move(path), {}};
  }
  static OpenDirectoryError not_a_directory(std::string path) {
    return {Kind::kNotADirectory, std::move(path), {}};
  }
  static OpenDirectoryError failed_to_create_temp_dir(IoError io) {
    return {Kind::kFailedToCreateTempDir, "", std::move(io)};
  }
  static OpenDirectoryError wrap_io_error(IoError io, std::string path) {
    return {Kind::kIoError, std::move(path), std::move(io)};
  }

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  std::string display() const override;
  std::string debug_string() const;

 private:
  OpenDirectoryError(Kind k, std::string p, std::optional<IoError> io)
      : kind_(k), path_(std::move(p)), io_(std::move(io)) {}
  Kind kind_;
  std::string path_;
  std::optional<IoError> io_;
};

class OpenReadError final : public errors::ErrorObjectBase<OpenReadError> {
 public:
  enum class Kind { kFileDoesNotExist, kIoError, kIncompatibleIndex };
  static OpenReadError file_does_not_exist(std::string path) {
    return OpenReadError(Kind::kFileDoesNotExist, std::move(path));
  }
  static OpenReadError io(IoError io, std::string path) {
    OpenReadError e(Kind::kIoError, std::move(path));
    e.io_ = std::move(io);
    return e;
  }
  static OpenReadError incompatible(Incompatibility inc) {
    OpenReadError e(Kind::kIncompatibleIndex, "");
    e.incompatibility_ = inc;
    return e;
  }

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  const std::optional<IoError>& io_error() const { return io_; }
  const std::optional<Incompatibility>& incompatibility() const { return incompatibility_; }
  std::string display() const override;
  std::string debug_string() const;

 private:
  OpenReadError(Kind k, std::string p) : kind_(k), path_(std::move(p)) {}
  Kind kind_;
  std::string path_;
  std::optional<IoError> io_;
  std::optional<Incompatibility> incompatibility_;
};

class OpenWriteError final : public errors::ErrorObjectBase<OpenWriteError> {
 public:
  enum class Kind { kFileAlreadyExists, kIoError };
  static OpenWriteError file_already_exists(std::string path) {
    return OpenWriteError(Kind::kFileAlreadyExists, std::move(path), {});
  }
  static OpenWriteError io(IoError io, std::string path) {
    return OpenWriteError(Kind::kIoError, std::move(path), std::move(io));
  }

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  std::string display() const override;
  std::string debug_string() const;

 private:
  OpenWriteError(Kind k, std::string p, std::optional<IoError> io)
      : kind_(k), path_(std::move(p)), io_(std::move(io)) {}
  Kind kind_;
  std::string path_;
  std::optional<IoError> io_;
};

class DeleteError final : public errors::ErrorObjectBase<DeleteError> {
 public:
  enum class Kind { kFileDoesNotExist, kIoError };
  static DeleteError file_does_not_exist(std::string path) {
    return DeleteError(Kind::kFileDoesNotExist, std::move(path), {});
  }
  static DeleteError io(IoError io, std::string path) {
    return DeleteError(Kind::kIoError, std::move(path), std::move(io));
  }
  Kind kind() const { return kind_; }
  std::string display() const override;

 private:
  DeleteError(Kind k, std::string p, std::optional<IoError> io)
      : kind_(k), path_(std::move(p)), io_(std::move(io)) {}
  Kind kind_;
  std::string path_;
  std::optional<IoError> io_;
};

// Taking a directory lock failed: held by another (`LockBusy`, for a lock that does not wait) or
// an I/O error. It has only a debug form: "LockBusy" or "IoError(...)".
class LockError final : public errors::ErrorObjectBase<LockError> {
 public:
  enum class Kind { kLockBusy, kIoError };
  static LockError lock_busy() { return LockError(Kind::kLockBusy, std::nullopt); }
  static LockError io(IoError e) { return LockError(Kind::kIoError, std::move(e)); }
  Kind kind() const { return kind_; }
  const std::optional<IoError>& io_error() const { return io_; }
  std::string debug_string() const;
  std::string display() const override { return debug_string(); }

 private:
  LockError(Kind k, std::optional<IoError> io) : kind_(k), io_(std::move(io)) {}
  Kind kind_;
  std::optional<IoError> io_;
};

class LumivarError final : public errors::ErrorObjectBase<LumivarError> {
 public:
  enum class Kind {
    kOpenDirectoryError,
    kOpenReadError,
    kOpenWriteError,
    kIndexAlreadyExists,
    kLockFailure,
    kIoError,
    kDataCorruption,
    kPoisoned,
    kFieldNotFound,
    kInvalidArgument,
    kErrorInThread,
    kIndexBuilderMissingArgument,
    kSchemaError,
    kSystemError,
    kIncompatibleIndex,
    kInternalError,
  };

  static LumivarError io(IoError e) { return LumivarError(Kind::kIoError, std::move(e)); }
  static LumivarError data_corruption(DataCorruption d) {
    return LumivarError(Kind::kDataCorruption, std::move(d));
  }
  static LumivarError open_directory(OpenDirectoryError e) {
    return LumivarError(Kind::kOpenDirectoryError, std::move(e));
  }
  static LumivarError open_read(OpenReadError e) {
    return LumivarError(Kind::kOpenReadError, std::move(e));
  }
  static LumivarError open_write(OpenWriteError e) {
    return LumivarError(Kind::kOpenWriteError, std::move(e));
  }
  static LumivarError incompatible_index(Incompatibility i) {
    return LumivarError(Kind::kIncompatibleIndex, i);
  }
  // "Failed to acquire Lockfile: LockBusy. None"
  static LumivarError lock_failure(LockError e, std::optional<std::string> text = std::nullopt) {
    return LumivarError(Kind::kLockFailure, LockFailure{std::move(e), std::move(text)});
  }
  static LumivarError index_already_exists() {
    return LumivarError(Kind::kIndexAlreadyExists, std::monostate{});
  }
  static LumivarError poisoned() { return LumivarError(Kind::kPoisoned, std::monostate{}); }
  static LumivarError field_not_found(std::string name) {
    return LumivarError(Kind::kFieldNotFound, std::move(name));
  }
  static LumivarError invalid_argument(std::string t) {
    return LumivarError(Kind::kInvalidArgument, std::move(t));
  }
  static LumivarError error_in_thread(std::string t) {
    return LumivarError(Kind::kErrorInThread, std::move(t));
  }
  static LumivarError index_builder_missing_argument(std::string t) {
    return LumivarError(Kind::kIndexBuilderMissingArgument, std::move(t));
  }
  static LumivarError schema_error(std::string t) {
    return LumivarError(Kind::kSchemaError, std::move(t));
  }
  static LumivarError system_error(std::string t) {
    return LumivarError(Kind::kSystemError, std::move(t));
  }
  static LumivarError internal_error(std::string t) {
    return LumivarError(Kind::kInternalError, std::move(t));
  }

  Kind kind() const { return kind_; }
  // The text of the variants that carry one (field name, argument, message).
  const std::string& text() const;
  const IoError* io_error() const { return std::get_if<IoError>(&data_); }
  const DataCorruption* data_corruption() const { return std::get_if<DataCorruption>(&data_); }
  const OpenReadError* open_read_error() const { return std::get_if<OpenReadError>(&data_); }
  const OpenWriteError* open_write_error() const { return std::get_if<OpenWriteError>(&data_); }
  const OpenDirectoryError* open_directory_error() const {
    return std::get_if<OpenDirectoryError>(&data_);
  }
  const LockError* lock_error() const {
    const auto* l = std::get_if<LockFailure>(&data_);
    return l ? &l->error : nullptr;
  }

  // "Data corrupted: '...'", "An invalid argument was passed: '...'", ...
  std::string display() const override;
  // "FieldNotFound(\"body\")", "IndexAlreadyExists", ...
  std::string debug_string() const;
  std::vector<std::string> causes() const override;

 private:
  struct LockFailure {
    LockError error;
    std::optional<std::string> text;
  };
  using Data =
      std::variant<std::monostate, std::string, IoError, DataCorruption, OpenDirectoryError,
                   OpenReadError, OpenWriteError, Incompatibility, LockFailure>;
  LumivarError(Kind k, Data d) : kind_(k), data_(std::move(d)) {}
  Kind kind_;
  Data data_;
};

[[noreturn]] void throw_lumivar(LumivarError e);
[[noreturn]] inline void throw_invalid_argument(std::string t) {
  throw_lumivar(LumivarError::invalid_argument(std::move(t)));
}
[[noreturn]] inline void throw_schema_error(std::string t) {
  throw_lumivar(LumivarError::schema_error(std::move(t)));
}
[[noreturn]] inline void throw_data_corruption(std::optional<std::string> path, std::string d) {
  throw_lumivar(LumivarError::data_corruption(DataCorruption(std::move(path), std::move(d))));
}

// The `SystemError` of a thread that could not be started (a pool, a helper thread): the
// platform error's text.
LumivarError system_error_from(const std::exception& e);

// The `LumivarError` of an error: the root when it is one; an `IoError`, a directory error or a
// `DataCorruption` wrapped in its variant; anything else as an internal error.
LumivarError to_lumivar_error(const errors::Error& e);
// The `LumivarError` at the root of `e`, or null.
const LumivarError* find_lumivar_error(const errors::Error& e);

// Runs `f`; an error whose root is not a `LumivarError` is rethrown as one (context layers kept
// away: the engine's error is the root, as its callers expect).
template <typename F>
decltype(auto) lumivar_op(F&& f) {
  try {
    return f();
  } catch (const errors::Error& e) {
    if (find_lumivar_error(e)) throw;
    throw errors::Error(to_lumivar_error(e));
  }
}

}  // namespace quorva::lumivar
