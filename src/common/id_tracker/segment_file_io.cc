#include "common/id_tracker/segment_file_io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace quorva::common::id_tracker {

errors::Error io_error(int err) {
  return errors::Error(fmt::format("{} (os error {})", std::system_category().message(err), err));
}

errors::Error unexpected_eof_error() { return errors::Error("failed to fill whole buffer"); }

errors::Error condition_failed(std::string_view condition, uint64_t left, uint64_t right) {
  return errors::Error(fmt::format("Condition failed: `{}` ({} vs {})", condition, left, right));
}

errors::Error integer_conversion_error() {
  return errors::Error("out of range integral type conversion attempted");
}

BufferedFileReader::BufferedFileReader(const std::filesystem::path& path) {
  do {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) throw io_error(errno);
}

BufferedFileReader::~BufferedFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

uint64_t BufferedFileReader::file_len() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) throw io_error(errno);
  return static_cast<uint64_t>(st.st_size);
}

void BufferedFileReader::refill() {
  ssize_t n;
  do {
    n = ::read(fd_, buf_, sizeof buf_);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw io_error(errno);
  if (n == 0) throw unexpected_eof_error();
  pos_ = 0;
  len_ = static_cast<size_t>(n);
}

uint8_t BufferedFileReader::read_u8() {
  if (pos_ == len_) refill();
  return buf_[pos_++];
}

uint32_t BufferedFileReader::read_u32_le() {
  uint8_t b[4];
  read_exact(b);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

uint64_t BufferedFileReader::read_u64_le() {
  uint8_t b[8];
  read_exact(b);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
  return v;
}

void BufferedFileReader::read_exact(std::span<uint8_t> out) {
  if (out.empty()) return;
  size_t done = std::min(out.size(), len_ - pos_);
  std::memcpy(out.data(), buf_ + pos_, done);
  pos_ += done;
  if (done == out.size()) return;
  if (out.size() - done < sizeof buf_) {
    // A small remainder: go through the buffer.
    while (done < out.size()) {
      refill();
      size_t k = std::min(out.size() - done, len_);
      std::memcpy(out.data() + done, buf_, k);
      pos_ = k;
      done += k;
    }
    return;
  }
  // A large block: straight into the destination.
  while (done < out.size()) {
    ssize_t n = ::read(fd_, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error(errno);
    }
    if (n == 0) throw unexpected_eof_error();
    done += static_cast<size_t>(n);
  }
}

void BufferedFileWriter::write_all(const uint8_t* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd_, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error(errno);
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
}

void BufferedFileWriter::write(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  if (len_ + bytes.size() <= sizeof buf_) {
    std::memcpy(buf_ + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
    return;
  }
  flush();
  if (bytes.size() >= sizeof buf_) {
    write_all(bytes.data(), bytes.size());
  } else {
    std::memcpy(buf_, bytes.data(), bytes.size());
    len_ = bytes.size();
  }
}

void BufferedFileWriter::write_u32_le(uint32_t v) {
  uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                  static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  write(b);
}

void BufferedFileWriter::write_u64_le(uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  write(b);
}

void BufferedFileWriter::flush() {
  // Reset first: a failed write must not leave the same bytes queued for a retry to duplicate.
  size_t len = len_;
  len_ = 0;
  write_all(buf_, len);
}

namespace {

// Closes and removes the temporary file unless released.
struct TempFile {
  std::string path;
  int fd = -1;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep) ::unlink(path.c_str());
  }
};

void fsync_or_throw(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw io_error(errno);
}

}  // namespace

void write_file_atomically(const std::filesystem::path& path,
                           const std::function<void(BufferedFileWriter&)>& write) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // The temporary file sits beside the target so that the rename stays within one file system.
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  TempFile tmp;
  tmp.fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (tmp.fd < 0) {
    tmp.keep = true;  // nothing was created
    throw io_error(errno);
  }
  tmp.path = tmpl;
  {
    BufferedFileWriter writer(tmp.fd);
    write(writer);
    writer.flush();
  }
  fsync_or_throw(tmp.fd);
  int fd = tmp.fd;
  tmp.fd = -1;
  if (::close(fd) != 0) throw io_error(errno);
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) throw io_error(errno);
  tmp.keep = true;
  // The rename is durable only once the directory entry is on disk.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) throw io_error(errno);
  int rc;
  do {
    rc = ::fsync(dfd);
  } while (rc != 0 && errno == EINTR);
  int err = errno;
  ::close(dfd);
  if (rc != 0) throw io_error(err);
}

}  // namespace quorva::common::id_tracker
