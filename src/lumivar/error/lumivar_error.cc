#include "lumivar/error/lumivar_error.h"

#include "base/text/quote.h"

namespace quorva::lumivar {

namespace {
std::string q(const std::string& s) { return text::debug_quote(s); }
}  // namespace

std::string Incompatibility::message() const {
  return "Library version: " + std::to_string(library_version.index_format_version) +
         ", index version: " + std::to_string(index_version.index_format_version) +
         ". Change lumivar to a version compatible with index format " +
         std::to_string(index_version.index_format_version) + " (e.g. " +
         std::to_string(index_version.major) + "." + std::to_string(index_version.minor) +
         ".x) and rebuild your project.";
}

std::string DataCorruption::debug_string() const {
  std::string s = "Data corruption";
  if (filepath_) s += " (in file `" + q(*filepath_) + "`)";
  return s + ": " + description_ + ".";
}

std::string OpenDirectoryError::display() const {
  switch (kind_) {
    case Kind::kDoesNotExist:
      return "Directory does not exist: '" + path_ + "'.";
    case Kind::kNotADirectory:
      return "Path exists but is not a directory: '" + path_ + "'.";
    case Kind::kFailedToCreateTempDir:
      return "Failed to create a temporary directory: '" + (io_ ? io_->display() : "") + "'.";
    case Kind::kIoError:
      return "IoError '" + (io_ ? io_->debug_string() : "") + "' while create directory in: '" +
             q(path_) + "'.";
  }
  return "";
}

std::string OpenDirectoryError::debug_string() const {
  switch (kind_) {
    case Kind::kDoesNotExist:
      return "DoesNotExist(" + q(path_) + ")";
    case Kind::kNotADirectory:
      return "NotADirectory(" + q(path_) + ")";
    case Kind::kFailedToCreateTempDir:
      return "FailedToCreateTempDir(" + (io_ ? io_->debug_string() : "") + ")";
    case Kind::kIoError:
      return "IoError { io_error: " + (io_ ? io_->debug_string() : "") +
             ", directory_path: " + q(path_) + " }";
  }
  return "";
}

std::string OpenReadError::display() const {
  switch (kind_) {
    case Kind::kFileDoesNotExist:
      return "Files does not exist: " + q(path_);
    case Kind::kIoError:
      return "IoError: '" + (io_ ? io_->debug_string() : "") +
             "' happened while opening the following file for Read: " + path_ + ".";
    case Kind::kIncompatibleIndex:
      return "Index version unsupported: " + (incompatibility_ ? incompatibility_->message() : "");
  }
  return "";
}

std::string OpenReadError::debug_string() const {
  switch (kind_) {
    case Kind::kFileDoesNotExist:
      return "FileDoesNotExist(" + q(path_) + ")";
    case Kind::kIoError:
      return "IoError { io_error: " + (io_ ? io_->debug_string() : "") + ", filepath: " + q(path_) +
             " }";
    case Kind::kIncompatibleIndex:
      return "IncompatibleIndex(" + (incompatibility_ ? incompatibility_->message() : "") + ")";
  }
  return "";
}

std::string OpenWriteError::display() const {
  if (kind_ == Kind::kFileAlreadyExists) return "File already exists: '" + path_ + "'";
  return "IoError '" + (io_ ? io_->debug_string() : "") + "' while opening file for write: '" +
         path_ + "'.";
}

std::string OpenWriteError::debug_string() const {
  if (kind_ == Kind::kFileAlreadyExists) return "FileAlreadyExists(" + q(path_) + ")";
  return "IoError { io_error: " + (io_ ? io_->debug_string() : "") + ", filepath: " + q(path_) +
         " }";
}

std::string DeleteError::display() const {
  if (kind_ == Kind::kFileDoesNotExist) return "File does not exists: '" + path_ + "'.";
  return "Failed to delete file: '" + path_ + "': " + (io_ ? io_->display() : "");
}

std::string LockError::debug_string() const {
  if (kind_ == Kind::kLockBusy) return "LockBusy";
  return "IoError(" + (io_ ? io_->debug_string() : "") + ")";
}

namespace {
std::string lock_failure_data(const LockError& e, const std::optional<std::string>& text) {
  return e.debug_string() + ", " + (text ? "Some(" + q(*text) + ")" : std::string("None"));
}
}  // namespace

const std::string& LumivarError::text() const {
  static const std::string empty;
  if (auto* s = std::get_if<std::string>(&data_)) return *s;
  return empty;
}

std::string LumivarError::display() const {
  switch (kind_) {
    case Kind::kOpenDirectoryError:
      return "Failed to open the directory: '" +
             std::get<OpenDirectoryError>(data_).debug_string() + "'";
    case Kind::kOpenReadError:
      return "Failed to open file for read: '" + std::get<OpenReadError>(data_).debug_string() +
             "'";
    case Kind::kOpenWriteError:
      return "Failed to open file for write: '" + std::get<OpenWriteError>(data_).debug_string() +
             "'";
    case Kind::kIndexAlreadyExists:
      return "Index already exists";
    case Kind::kLockFailure: {
      const auto& l = std::get<LockFailure>(data_);
      return "Failed to acquire Lockfile: " + l.error.debug_string() + ". " +
             (l.text ? "Some(" + q(*l.text) + ")" : std::string("None"));
    }
    case Kind::kIoError:
      return "An IO error occurred: '" + std::get<IoError>(data_).display() + "'";
    case Kind::kDataCorruption:
      return "Data corrupted: '" + std::get<DataCorruption>(data_).debug_string() + "'";
    case Kind::kPoisoned:
      return "A thread holding the locked panicked and poisoned the lock";
    case Kind::kFieldNotFound:
      return "The field does not exist: '" + text() + "'";
    case Kind::kInvalidArgument:
      return "An invalid argument was passed: '" + text() + "'";
    case Kind::kErrorInThread:
      return "An error occurred in a thread: '" + text() + "'";
    case Kind::kIndexBuilderMissingArgument:
      return "Missing required index builder argument when open/create index: '" + text() + "'";
    case Kind::kSchemaError:
      return "Schema error: '" + text() + "'";
    case Kind::kSystemError:
      return "System error.'" + text() + "'";
    case Kind::kIncompatibleIndex:
      return std::get<Incompatibility>(data_).message();
    case Kind::kInternalError:
      return "Internal error: '" + text() + "'";
  }
  return "";
}

std::string LumivarError::debug_string() const {
  switch (kind_) {
    case Kind::kOpenDirectoryError:
      return "OpenDirectoryError(" + std::get<OpenDirectoryError>(data_).debug_string() + ")";
    case Kind::kOpenReadError:
      return "OpenReadError(" + std::get<OpenReadError>(data_).debug_string() + ")";
    case Kind::kOpenWriteError:
      return "OpenWriteError(" + std::get<OpenWriteError>(data_).debug_string() + ")";
    case Kind::kIndexAlreadyExists:
      return "IndexAlreadyExists";
    case Kind::kLockFailure: {
      const auto& l = std::get<LockFailure>(data_);
      return "LockFailure(" + lock_failure_data(l.error, l.text) + ")";
    }
    case Kind::kIoError:
      return "IoError(" + std::get<IoError>(data_).debug_string() + ")";
    case Kind::kDataCorruption:
      return "DataCorruption(" + std::get<DataCorruption>(data_).debug_string() + ")";
    case Kind::kPoisoned:
      return "Poisoned";
    case Kind::kFieldNotFound:
      return "FieldNotFound(" + q(text()) + ")";
    case Kind::kInvalidArgument:
      return "InvalidArgument(" + q(text()) + ")";
    case Kind::kErrorInThread:
      return "ErrorInThread(" + q(text()) + ")";
    case Kind::kIndexBuilderMissingArgument:
      return "IndexBuilderMissingArgument(" + q(text()) + ")";
    case Kind::kSchemaError:
      return "SchemaError(" + q(text()) + ")";
    case Kind::kSystemError:
      return "SystemError(" + q(text()) + ")";
    case Kind::kIncompatibleIndex:
      return "IncompatibleIndex(" + std::get<Incompatibility>(data_).message() + ")";
    case Kind::kInternalError:
      return "InternalError(" + q(text()) + ")";
  }
  return "";
}

std::vector<std::string> LumivarError::causes() const {
  switch (kind_) {
    case Kind::kOpenDirectoryError:
      return {std::get<OpenDirectoryError>(data_).display()};
    case Kind::kOpenReadError:
      return {std::get<OpenReadError>(data_).display()};
    case Kind::kOpenWriteError:
      return {std::get<OpenWriteError>(data_).display()};
    default:
      return {};
  }
}

LumivarError system_error_from(const std::exception& e) {
  return LumivarError::system_error(e.what());
}

void throw_lumivar(LumivarError e) { throw errors::Error(std::move(e)); }

const LumivarError* find_lumivar_error(const errors::Error& e) {
  return dynamic_cast<const LumivarError*>(&e.root());
}

LumivarError to_lumivar_error(const errors::Error& e) {
  const errors::ErrorObject& root = e.root();
  if (auto* l = dynamic_cast<const LumivarError*>(&root)) return *l;
  if (auto* io = dynamic_cast<const IoError*>(&root)) return LumivarError::io(*io);
  if (auto* d = dynamic_cast<const DataCorruption*>(&root))
    return LumivarError::data_corruption(*d);
  if (auto* r = dynamic_cast<const OpenReadError*>(&root)) return LumivarError::open_read(*r);
  if (auto* w = dynamic_cast<const OpenWriteError*>(&root)) return LumivarError::open_write(*w);
  if (auto* o = dynamic_cast<const OpenDirectoryError*>(&root))
    return LumivarError::open_directory(*o);
  if (auto* l = dynamic_cast<const LockError*>(&root)) return LumivarError::lock_failure(*l);
  return LumivarError::internal_error(e.chain());
}

}  // namespace quorva::lumivar
