#include "storage/local.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

#include "base/text/quote.h"
#include "storage/client_tokens.h"

namespace quorva::storage {

namespace {

namespace fs = std::filesystem;

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

errors::Error io_error(int err) { return errors::Error(std::string(std::strerror(err))); }

[[noreturn]] void throw_io(int err, std::string_view context = {}) {
  errors::Error e = io_error(err);
  if (!context.empty()) e.context(std::string(context));
  throw e;
}

constexpr std::string_view kCreationFailed =
    "LocalDirStorage file creation failed. Perhaps the storage object key isn't valid?";

// Refuses keys that would place a file outside the store's directory or name one file by two
// keys: a leading "/", and empty, "." or ".." segments.
void check_key(std::string_view key) {
  size_t start = 0;
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    std::string_view segment = key.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") {
      throw errors::Error(fmt::format(
          "Invalid object key {}: keys may not start with \"/\" or hold an empty, \".\" or \"..\" "
          "segment",
          text::debug_quote(key)));
    }
    start = end + 1;
  }
}

std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Makes the entries of `dir` durable: a new file or directory survives a power loss only once
// the directory that names it has been synced, not by its own fsync alone.
void sync_dir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_io(errno);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw_io(err);
}

// Every missing directory of `dir` (absolute), mode 0700; each one made is synced into its
// parent, so that the files later stored in it cannot lose their path.
void create_dirs(const std::string& dir) {
  std::string path;
  size_t start = 1;
  while (start <= dir.size()) {
    size_t end = dir.find('/', start);
    if (end == std::string::npos) end = dir.size();
    path = dir.substr(0, end);
    if (end > start) {
      if (::mkdir(path.c_str(), kDirMode) == 0) {
        sync_dir(parent_of(path));
      } else if (errno != EEXIST) {
        throw_io(errno);
      }
    }
    start = end + 1;
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) throw_io(errno);
  if (!S_ISDIR(st.st_mode)) throw_io(ENOTDIR);
}

// Written in slices of at most 1 MiB: one write call of a part of hundreds of MiB dirties it
// all before writeback can start, and stalls far longer than the same bytes in slices.
constexpr size_t kWriteSlice = 1024 * 1024;

void write_all(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), std::min(data.size(), kWriteSlice));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_io(errno);
    }
    data = data.subspan(static_cast<size_t>(n));
  }
}

// The file URL of an absolute path: bytes other than unreserved characters and "/" escaped.
std::string file_url(const std::string& path) {
  std::string out = "file://";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Uploads

LocalDirUpload::~LocalDirUpload() {
  if (fd_ < 0) return;
  ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

void LocalDirUpload::write_part(const Bytes& part) {
  if (num_parts_ >= kLocalMaxNumParts) {
    throw errors::Error(
        fmt::format("Condition failed: `__self.num_parts < MAX_NUM_PARTS` ({} vs {})", num_parts_,
                    kLocalMaxNumParts));
  }
  if (part.size() > kLocalDirMaxPartSize) {
    throw errors::Error(
        fmt::format("Condition failed: `data.len() <= LOCAL_DIR_MAX_PART_SIZE` ({} vs {})",
                    part.size(), kLocalDirMaxPartSize));
  }
  if (fd_ < 0) throw errors::Error("Upload not active");
  write_all(fd_, part.as_span());
  ++num_parts_;
}

runtime::Future<void> LocalDirUpload::write(Bytes part) {
  write_part(part);
  co_return;
}

runtime::Future<void> LocalDirUpload::try_write_parallel(ByteStream& parts) {
  while (std::optional<StreamItem> item = co_await parts.next()) {
    if (errors::Error* e = std::get_if<errors::Error>(&*item)) throw std::move(*e);
    write_part(std::get<Bytes>(*item));
  }
}

runtime::Future<void> LocalDirUpload::abort() {
  if (fd_ < 0) throw errors::Error("Condition failed: `__self.file.is_some()`");
  ::close(std::exchange(fd_, -1));
  if (!path_.empty() && ::unlink(path_.c_str()) != 0 && errno != ENOENT) throw_io(errno);
  co_return;
}

runtime::Future<ObjectKey> LocalDirUpload::complete() {
  if (fd_ < 0) throw errors::Error("Completing inactive file");
  const int fd = std::exchange(fd_, -1);
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    throw_io(err);
  }
  if (::close(fd) != 0) throw_io(errno);
  // The file was created under its final name: its directory entry is durable only once the
  // directory is synced too, and a commit may name the key as soon as this returns.
  if (!path_.empty()) sync_dir(parent_of(path_));
  co_return key_;
}

// ---------------------------------------------------------------------------------------------
// The store

std::shared_ptr<LocalDirStorage> LocalDirStorage::for_use_case(runtime::RuntimePtr runtime,
                                                               const std::string& root,
                                                               StorageUseCase use_case) {
  if (root.empty()) throw errors::Error("Condition failed: `!dir.is_empty()`");
  fs::path dir = fs::path(root) / std::string(to_string(use_case));
  if (dir.is_relative()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) throw errors::Error(ec.message());
    dir = cwd / dir;
  }
  std::string text = dir.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  create_dirs(text);
  return std::shared_ptr<LocalDirStorage>(new LocalDirStorage(std::move(runtime), std::move(text)));
}

std::string LocalDirStorage::debug_string() const {
  return "LocalDirStorage { dir: " + text::debug_quote(dir_) + " }";
}

ObjectKey LocalDirStorage::new_key() const {
  return ObjectKey::try_from(runtime::format_uuid(runtime_->new_uuid_v4()));
}

FullyQualifiedObjectKey LocalDirStorage::fully_qualified_key(const ObjectKey& key) const {
  check_key(key.as_str());
  return FullyQualifiedObjectKey(dir_ + "/" + key.as_str() + ".blob");
}

std::string LocalDirStorage::checked_path(const FullyQualifiedObjectKey& key) const {
  // Made by `fully_qualified_key` of this store, or refused.
  (void)test_only_decompose_fully_qualified_key(key);
  return key.as_str();
}

ObjectKey LocalDirStorage::test_only_decompose_fully_qualified_key(
    const FullyQualifiedObjectKey& key) const {
  const std::string& path = key.as_str();
  const std::string prefix = dir_ + "/";
  if (!path.starts_with(prefix)) {
    throw errors::Error(
        fmt::format("{} is not inside {}", text::debug_quote(path), text::debug_quote(dir_)));
  }
  std::string_view rest = std::string_view(path).substr(prefix.size());
  if (!rest.ends_with(".blob")) throw errors::Error("Doesn't end with .blob");
  rest.remove_suffix(5);
  check_key(rest);
  return ObjectKey::try_from(rest);
}

StorageTypeProto LocalDirStorage::storage_type_proto() const {
  return StorageTypeProto{StorageTypeProto::Local{dir_}};
}

StorageCacheKey LocalDirStorage::cache_key(const ObjectKey& key) const {
  return StorageCacheKey{fully_qualified_key(key).as_str()};
}

runtime::Future<BufferedUpload> LocalDirStorage::start_upload() {
  ObjectKey key = new_key();
  const std::string path = fully_qualified_key(key).as_str();
  int fd = -1;
  try {
    create_dirs(parent_of(path));
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
    if (fd < 0) throw_io(errno);
  } catch (errors::Error& e) {
    e.context(std::string(kCreationFailed));
    throw;
  }
  co_return BufferedUpload(std::make_unique<LocalDirUpload>(std::move(key), fd, path),
                           kInitialPartSize, kLocalDirMaxPartSize);
}

runtime::Future<ClientDrivenUploadToken> LocalDirStorage::start_client_driven_upload() {
  ObjectKey key = new_key();
  const std::string path = fully_qualified_key(key).as_str();
  try {
    create_dirs(parent_of(path));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
    if (fd < 0) throw_io(errno);
    ::close(fd);
  } catch (errors::Error& e) {
    e.context(std::string(kCreationFailed));
    throw;
  }
  co_return ClientDrivenUpload{std::move(key), path}.to_token();
}

namespace {

// The file of one part of a client-driven upload: beside the object's file, named by the part's
// number, so that a part sent again replaces the earlier one. Not a ".blob": never listed.
std::string part_path(const std::string& object_path, uint16_t part_number) {
  return fmt::format("{}.part-{}", object_path, part_number);
}

// The part number a part token of this store names; anything else is refused.
uint16_t part_number_of(const ClientDrivenUploadPartToken& token) {
  const std::string& t = token.text;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || value > 65535) {
    throw invalid_part_token(errors::Error(fmt::format("not a part number: {}", text::debug_quote(t))));
  }
  return static_cast<uint16_t>(value);
}

// Appends the whole file at `from` to `fd`.
void append_file(int fd, const std::string& from) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw_io(errno, fmt::format("Local dir storage couldn't open {}", from));
  std::vector<uint8_t> buf(kWriteSlice);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(in);
      throw_io(err);
    }
    if (n == 0) break;
    try {
      write_all(fd, std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    } catch (...) {
      ::close(in);
      throw;
    }
  }
  ::close(in);
}

// Removes every part file of the upload whose object file is `object_path`.
void remove_parts(const std::string& object_path) {
  const fs::path object(object_path);
  const std::string prefix = object.filename().string() + ".part-";
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(object.parent_path(), ec)) {
    if (entry.path().filename().string().starts_with(prefix)) fs::remove(entry.path(), ec);
  }
}

}  // namespace

ClientDrivenUpload LocalDirStorage::checked_upload(const ClientDrivenUploadToken& token) const {
  return client_token(&invalid_upload_token, [&] {
    ClientDrivenUpload upload = ClientDrivenUpload::from_token(token);
    const std::string path = fully_qualified_key(upload.object_key).as_str();
    if (upload.filepath != path) {
      throw errors::Error(fmt::format("The upload token's file {} is not the file of its key {}",
                                      text::debug_quote(upload.filepath),
                                      text::debug_quote(upload.object_key.as_str())));
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw_io(errno, "Upload not active");
    return upload;
  });
}

runtime::Future<ClientDrivenUploadPartToken> LocalDirStorage::upload_part(
    const ClientDrivenUploadToken& token, uint16_t part_number, Bytes part) {
  const ClientDrivenUpload upload = checked_upload(token);
  if (part.size() > kLocalDirMaxPartSize) {
    throw errors::Error(
        fmt::format("Condition failed: `data.len() <= LOCAL_DIR_MAX_PART_SIZE` ({} vs {})",
                    part.size(), kLocalDirMaxPartSize));
  }
  // Written under a name of its own, then renamed over the part's name: parts sent at once, or
  // the same part sent twice, never write into one file.
  const std::string final_path = part_path(upload.filepath, part_number);
  const std::string temp_path =
      fmt::format("{}.{}.tmp", final_path, runtime::format_uuid(runtime_->new_uuid_v4()));
  const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd < 0) throw_io(errno);
  try {
    write_all(fd, part.as_span());
    if (::fsync(fd) != 0) throw_io(errno);
  } catch (...) {
    ::close(fd);
    ::unlink(temp_path.c_str());
    throw;
  }
  if (::close(fd) != 0 || ::rename(temp_path.c_str(), final_path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp_path.c_str());
    throw_io(err);
  }
  co_return ClientDrivenUploadPartToken{std::to_string(part_number)};
}

runtime::Future<ObjectKey> LocalDirStorage::finish_client_driven_upload(
    const ClientDrivenUploadToken& token, std::vector<ClientDrivenUploadPartToken> parts) {
  const ClientDrivenUpload upload = checked_upload(token);
  if (parts.size() > kLocalMaxNumParts) {
    throw invalid_part_token(errors::Error(fmt::format(
        "An upload holds at most {} parts, not {}", kLocalMaxNumParts, parts.size())));
  }
  std::vector<std::string> paths;
  std::vector<bool> seen(65536, false);
  for (const ClientDrivenUploadPartToken& part : parts) {
    const uint16_t number = part_number_of(part);
    if (seen[number]) {
      throw invalid_part_token(errors::Error(fmt::format("Part {} is listed twice", number)));
    }
    seen[number] = true;
    std::string path = part_path(upload.filepath, number);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      throw invalid_part_token(
          errors::Error(fmt::format("Part {} of the upload was never stored", number)));
    }
    paths.push_back(std::move(path));
  }
  // The object is written whole from the parts the tokens name, in their order.
  const int fd = ::open(upload.filepath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) throw_io(errno);
  try {
    for (const std::string& path : paths) append_file(fd, path);
    if (::fsync(fd) != 0) throw_io(errno);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw_io(errno);
  sync_dir(parent_of(upload.filepath));
  remove_parts(upload.filepath);
  co_return upload.object_key;
}

runtime::Future<std::string> LocalDirStorage::signed_url(ObjectKey key, runtime::Duration) {
  co_return file_url(fully_qualified_key(key).as_str());
}

runtime::Future<std::pair<ObjectKey, std::string>> LocalDirStorage::presigned_upload_url(
    runtime::Duration lifetime) {
  ObjectKey key = new_key();
  std::string url = co_await signed_url(key, lifetime);
  co_return std::make_pair(std::move(key), std::move(url));
}

runtime::Future<std::optional<ObjectAttributes>> LocalDirStorage::get_object_attributes(
    const ObjectKey& key) {
  co_return co_await get_fq_object_attributes(fully_qualified_key(key));
}

runtime::Future<std::optional<ObjectAttributes>> LocalDirStorage::get_fq_object_attributes(
    const FullyQualifiedObjectKey& key) {
  const std::string path = checked_path(key);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) co_return std::nullopt;
  struct stat st;
  const int rc = ::fstat(fd, &st);
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw_io(err);
  co_return ObjectAttributes{static_cast<uint64_t>(st.st_size)};
}

runtime::Future<StorageGetStream> LocalDirStorage::get_small_range(
    const FullyQualifiedObjectKey& key, uint64_t start, uint64_t end) {
  if (start > end) throw errors::Error(fmt::format("Invalid range {}..{}", start, end));
  const std::string path = checked_path(key);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_io(errno, fmt::format("Local dir storage couldn't open {}", path));
  std::vector<uint8_t> bytes(end - start);
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n =
        ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : 0;
      ::close(fd);
      if (err != 0) throw_io(err);
      throw errors::Error("failed to fill whole buffer");
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  const int64_t length = static_cast<int64_t>(bytes.size());
  std::vector<StreamItem> items;
  items.emplace_back(Bytes(std::move(bytes)));
  co_return StorageGetStream{length, stream_of(std::move(items))};
}

runtime::Future<void> LocalDirStorage::delete_object(const ObjectKey& key) {
  const std::string path = fully_qualified_key(key).as_str();
  if (::unlink(path.c_str()) != 0) throw_io(errno);
  co_return;
}

runtime::Future<void> LocalDirStorage::put_object(ObjectKey key, Bytes bytes) {
  const std::string path = fully_qualified_key(key).as_str();
  try {
    create_dirs(parent_of(path));
  } catch (errors::Error& e) {
    e.context(std::string(kCreationFailed));
    throw;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) throw_io(errno);
  try {
    write_all(fd, bytes.as_span());
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw_io(errno);
  co_return;
}

runtime::Future<std::vector<ObjectListing>> LocalDirStorage::list_objects(std::string prefix) {
  std::vector<ObjectListing> out;
  std::error_code ec;
  if (!fs::exists(dir_, ec)) co_return out;
  const std::string base = dir_ + "/";
  // An entry removed between the directory read and its own look-up (an object deleted, an
  // upload's part or a folder dropped meanwhile) is no longer there to list.
  auto gone = [&] { return ec == std::errc::no_such_file_or_directory; };
  // Depth first, entries in the order the file system gives them.
  std::function<void(const fs::path&)> walk = [&](const fs::path& d) {
    fs::directory_iterator it(d, ec);
    if (gone()) return;
    if (ec) throw errors::Error(ec.message());
    for (const fs::directory_entry& entry : it) {
      if (entry.is_directory(ec) && !ec) {
        walk(entry.path());
        continue;
      }
      if (gone()) continue;
      if (ec) throw errors::Error(ec.message());
      auto mtime = entry.last_write_time(ec);
      if (gone()) continue;
      if (ec) throw errors::Error(ec.message());
      std::string path = entry.path().string();
      if (!path.starts_with(base))
        throw errors::Error(fmt::format("{} is not inside {}", path, dir_));
      std::string_view rel = std::string_view(path).substr(base.size());
      if (!rel.ends_with(".blob")) continue;
      rel.remove_suffix(5);
      if (!rel.starts_with(prefix)) continue;
      ObjectKey key = ObjectKey::try_from(rel);
      out.push_back(ObjectListing{std::move(key),
                                  std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                      std::chrono::file_clock::to_sys(mtime))});
    }
  };
  walk(dir_);
  co_return out;
}

}  // namespace quorva::storage
