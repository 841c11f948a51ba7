#pragma once
// SmallSlice: an immutable byte string in 16 bytes. Up to 15 bytes are kept inline, with the last
// byte 0x80 | length; longer strings point into a shared buffer (a 16-byte header of a strong
// and a weak atomic count, then the bytes) and keep their length as a 64-bit value whose top bit
// is clear. Copying an inline value copies it; copying a shared one takes a reference, and the
// last reference frees the buffer, on whichever thread drops it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorva::search {

class SmallSlice {
 public:
  static constexpr size_t kInlineCapacity = 15;

  SmallSlice() : SmallSlice(std::string_view()) {}
  explicit SmallSlice(std::string_view bytes);
  SmallSlice(const SmallSlice& other) noexcept;
  SmallSlice(SmallSlice&& other) noexcept;
  SmallSlice& operator=(const SmallSlice& other) noexcept;
  SmallSlice& operator=(SmallSlice&& other) noexcept;
  ~SmallSlice();

  bool is_inline() const { return (raw_[15] & 0x80) != 0; }
  size_t size() const;
  std::string_view view() const;

 private:
  struct SharedHeader;
  SharedHeader* header() const;
  void release() noexcept;

  alignas(8) std::array<uint8_t, 16> raw_;
};

static_assert(sizeof(SmallSlice) == 16);

}  // namespace quorva::search
