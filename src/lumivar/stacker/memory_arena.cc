#include "lumivar/stacker/memory_arena.h"

#include <new>

#include "base/error/panic.h"
#include "lumivar/ownedbytes/io_error.h"

namespace quorva::lumivar {

MemoryArena::MemoryArena() { add_page(); }

void MemoryArena::FreeDeleter::operator()(uint8_t* p) const { std::free(p); }

void MemoryArena::add_page() {
  if (pages_.size() >= kMaxPages) {
    throw_io(IoErrorKind::kOther, "the indexing memory arena is full: it holds at most " +
                                      std::to_string(kMaxPages) + " pages of 1 MiB");
  }
  // calloc: zero-filled, and pages the arena never touches cost no memory.
  auto* p = static_cast<uint8_t*>(std::calloc(kPageSize, 1));
  if (!p) throw std::bad_alloc();
  pages_.push_back(Page{std::unique_ptr<uint8_t, FreeDeleter>(p), static_cast<uint32_t>(pages_.size()), 0});
}

Addr MemoryArena::allocate_in_new_page(uint32_t len) {
  QUORVA_CHECK(len <= kPageSize, "arena allocation larger than a page");
  add_page();
  pages_.back().len = len;
  return pages_.back().id << kPageBits;
}

}  // namespace quorva::lumivar
