#pragma once
// A bump arena of 1 MiB pages addressed by 32-bit `Addr`s: the top 12 bits are the page, the low
// 20 bits the offset in it. Pages are never freed, moved or reused while the arena lives, so an
// address stays valid. One allocation is at most 1 MiB; an arena has at most 4096 pages (4 GiB):
// asking for more fails with an error rather than wrapping the page number.
//
// Single-threaded.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace quorva::lumivar {

using Addr = uint32_t;
inline constexpr Addr kNullAddr = 0xFFFFFFFFu;
inline constexpr uint32_t kPageBits = 20;
inline constexpr uint32_t kPageSize = 1u << kPageBits;
inline constexpr uint32_t kMaxPages = 4096;

inline uint32_t addr_page(Addr a) { return a >> kPageBits; }
inline uint32_t addr_offset(Addr a) { return a & (kPageSize - 1); }

class MemoryArena {
 public:
  MemoryArena();
  MemoryArena(MemoryArena&&) noexcept = default;
  MemoryArena& operator=(MemoryArena&&) noexcept = default;

  // Reserves `len` (<= 1 MiB) contiguous bytes from the last page, or from a new page when they
  // do not fit (the rest of the old page is abandoned). Fails once a 4097th page is needed.
  Addr allocate_space(uint32_t len) {
    Page& last = pages_.back();
    if (last.len + len <= kPageSize) {
      const Addr a = (last.id << kPageBits) | last.len;
      last.len += len;
      return a;
    }
    return allocate_in_new_page(len);
  }

  // Pointer to the byte at `a`; `len` bytes from there lie in its page.
  uint8_t* ptr(Addr a) { return pages_[addr_page(a)].data.get() + addr_offset(a); }
  const uint8_t* ptr(Addr a) const { return pages_[addr_page(a)].data.get() + addr_offset(a); }
  // Bytes from `a` to the end of its page.
  uint32_t room_from(Addr a) const { return kPageSize - addr_offset(a); }

  template <typename T>
  T read(Addr a) const {
    T v;
    std::memcpy(&v, ptr(a), sizeof(T));
    return v;
  }
  template <typename T>
  void write(Addr a, const T& v) {
    std::memcpy(ptr(a), &v, sizeof(T));
  }

  size_t num_pages() const { return pages_.size(); }
  size_t mem_usage() const { return pages_.size() * size_t{kPageSize}; }

 private:
  struct FreeDeleter {
    void operator()(uint8_t* p) const;
  };
  struct Page {
    std::unique_ptr<uint8_t, FreeDeleter> data;
    uint32_t id;
    uint32_t len;
  };
  void add_page();
  Addr allocate_in_new_page(uint32_t len);

  std::vector<Page> pages_;
};

}  // namespace quorva::lumivar
