#include "vector_engine/common/mmap_ops.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <shared_mutex>

namespace quorva::brenix_common {

namespace {

std::shared_mutex advice_mutex;
Advice global_advice = Advice::kRandom;

int os_advice(Advice a) {
  switch (a) {
    case Advice::kNormal:
      return MADV_NORMAL;
    case Advice::kRandom:
      return MADV_RANDOM;
    case Advice::kSequential:
      return MADV_SEQUENTIAL;
    case Advice::kWillNeed:
      return MADV_WILLNEED;
  }
  return MADV_NORMAL;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

size_t file_length(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw IoError::last_os_error();
  return static_cast<size_t>(st.st_size);
}

// A zero-length file cannot be mapped: an empty mapping has no address.
void* map(int fd, size_t len, bool writable) {
  if (len == 0) return nullptr;
  void* addr =
      ::mmap(nullptr, len, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) throw IoError::last_os_error();
  return addr;
}

}  // namespace

Advice get_global_advice() {
  std::shared_lock lock(advice_mutex);
  return global_advice;
}

void set_global_advice(Advice advice) {
  std::unique_lock lock(advice_mutex);
  global_advice = advice;
}

Mmap::~Mmap() {
  if (addr_ != nullptr) ::munmap(addr_, len_);
}

void Mmap::madvise(Advice advice) const {
  if (addr_ == nullptr) return;
  if (::madvise(addr_, len_, os_advice(advice)) != 0) throw IoError::last_os_error();
}

void Mmap::flush() const {
  if (addr_ == nullptr || !writable_) return;
  if (::msync(addr_, len_, MS_SYNC) != 0) throw IoError::last_os_error();
}

MmapPtr open_read_mmap(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) throw IoError::last_os_error();
  const size_t len = file_length(fd.get());
  MmapPtr m(new Mmap(map(fd.get(), len, false), len, false));
  m->madvise(get_global_advice());  // on failure the mapping is released with `m`
  return m;
}

MmapPtr open_write_mmap(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) throw IoError::last_os_error();
  const size_t len = file_length(fd.get());
  MmapPtr m(new Mmap(map(fd.get(), len, true), len, true));
  m->madvise(get_global_advice());
  return m;
}

void create_and_ensure_length(const std::filesystem::path& path, uint64_t length) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) throw IoError::last_os_error();
  if (::ftruncate(fd.get(), static_cast<off_t>(length)) != 0) throw IoError::last_os_error();
}

}  // namespace quorva::brenix_common
