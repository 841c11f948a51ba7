#include "vector_engine/common/file_operations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <system_error>

#include "base/error/error.h"

namespace quorva::brenix_common {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // close() that reports its failure.
  void close_checked() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw IoError::last_os_error();
  }

 private:
  int fd_;
};

std::string random_suffix() {
  static constexpr char kAlnum[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, sizeof(kAlnum) - 2);
  std::string s;
  for (int i = 0; i < 6; ++i) s.push_back(kAlnum[pick(gen)]);
  return s;
}

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw IoError::last_os_error();
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void save(const std::filesystem::path& path, const std::function<void(const ByteSink&)>& write) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  // A fresh temporary directory beside the target.
  std::filesystem::path tmp_dir;
  for (;;) {
    tmp_dir = parent / (".atomicwrite" + random_suffix());
    if (::mkdir(tmp_dir.c_str(), 0777) == 0) break;
    if (errno != EEXIST) throw IoError::last_os_error();
  }
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{tmp_dir};

  Fd file(
      ::open((tmp_dir / "tmpfile.tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) throw IoError::last_os_error();
  std::string buffer;
  buffer.reserve(8192);
  const ByteSink sink = [&](std::string_view bytes) {
    if (buffer.size() + bytes.size() > 8192) {
      write_all(file.get(), buffer.data(), buffer.size());
      buffer.clear();
    }
    if (bytes.size() >= 8192) {
      write_all(file.get(), bytes.data(), bytes.size());
    } else {
      buffer.append(bytes);
    }
  };
  write(sink);
  write_all(file.get(), buffer.data(), buffer.size());
  if (::fdatasync(file.get()) != 0) throw IoError::last_os_error();
  file.close_checked();

  Fd tmp_dir_fd(::open(tmp_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (tmp_dir_fd.get() < 0) throw IoError::last_os_error();
  Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent_fd.get() < 0) throw IoError::last_os_error();
  const std::string target_name = path.filename().string();
  if (::renameat(tmp_dir_fd.get(), "tmpfile.tmp", parent_fd.get(), target_name.c_str()) != 0) {
    throw IoError::last_os_error();
  }
  if (::fsync(parent_fd.get()) != 0) throw IoError::last_os_error();
  if (::fsync(tmp_dir_fd.get()) != 0) throw IoError::last_os_error();
}

}  // namespace

FileOperationsError FileOperationsError::io(const IoError& e) {
  FileOperationsError f(Kind::kIo, e.message());
  f.io_kind_ = e.kind();
  return f;
}
FileOperationsError FileOperationsError::binary(const BinaryError& e) {
  return FileOperationsError(Kind::kCompactBinary, e.message());
}
FileOperationsError FileOperationsError::json(std::string message) {
  return FileOperationsError(Kind::kJsonCodec, std::move(message));
}
FileOperationsError FileOperationsError::generic(std::string message) {
  return FileOperationsError(Kind::kGeneric, std::move(message));
}

std::optional<std::string> FileOperationsError::cause() const {
  if (kind_ == Kind::kGeneric) return std::nullopt;
  return message_;
}

void atomic_save(const std::filesystem::path& path,
                 const std::function<void(const ByteSink&)>& write) {
  try {
    save(path, write);
  } catch (const IoError& e) {
    throw FileOperationsError::io(e);
  }
}

void atomic_save_json(const std::filesystem::path& path, std::string_view json) {
  atomic_save(path, [&](const ByteSink& sink) { sink(json); });
}

void atomic_save_bin(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  atomic_save(path, [&](const ByteSink& sink) {
    sink(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  });
}

std::string read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw FileOperationsError::io(IoError::last_os_error());
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileOperationsError::io(IoError::last_os_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

FileOperationsError json_error(const std::exception& e) {
  if (const auto* err = dynamic_cast<const errors::Error*>(&e)) {
    if (const auto* j = json::find_json_error(*err)) return FileOperationsError::json(j->display());
    return FileOperationsError::json(err->display());
  }
  return FileOperationsError::json(e.what());
}

}  // namespace quorva::brenix_common
