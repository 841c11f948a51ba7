#pragma once
// Writers of segment files.
//
// `Write` is a byte sink whose writes either take every byte or throw (an `errors::Error`,
// normally with an `IoError` root). `TerminatingWrite` adds `terminate_ref`, which finishes the
// file; a file writer dropped without termination leaves its file unfinished.
// `CountingWriter` counts the bytes that pass; file formats use the count as the file offset.
// `BufWriter` is the 8192-byte buffered writer that directories hand out (`WritePtr`);
// terminating it writes out its buffer, flushes the inner writer, then terminates it.
//
// Writers belong to one thread at a time.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "lumivar/common/vint.h"

namespace quorva::lumivar {

class Write {
 public:
  virtual ~Write() = default;
  virtual void write_all(const uint8_t* data, size_t len) = 0;
  virtual void flush() = 0;

  void write_all(std::span<const uint8_t> bytes) { write_all(bytes.data(), bytes.size()); }
  void write_all(std::string_view bytes) {
    write_all(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  void write_u8(uint8_t v) { write_all(&v, 1); }
  void write_u16_le(uint16_t v);
  void write_u32_le(uint32_t v);
  void write_u64_le(uint64_t v);
  // One write of the 1 to 10 bytes.
  void write_vint(uint64_t v);
};

class TerminatingWrite : public Write {
 public:
  // Finishes the file. Called at most once.
  virtual void terminate_ref() = 0;
};

// Terminates and frees a writer.
inline void terminate(std::unique_ptr<TerminatingWrite> w) {
  if (w) w->terminate_ref();
}

// Appends to a byte vector (owned, or borrowed).
class VecWriter final : public TerminatingWrite {
 public:
  VecWriter() : out_(&own_) {}
  explicit VecWriter(std::vector<uint8_t>& out) : out_(&out) {}
  void write_all(const uint8_t* data, size_t len) override { out_->insert(out_->end(), data, data + len); }
  void flush() override {}
  void terminate_ref() override {}
  std::vector<uint8_t>& bytes() { return *out_; }
  using Write::write_all;

 private:
  std::vector<uint8_t> own_;
  std::vector<uint8_t>* out_;
};

class CountingWriter final : public TerminatingWrite {
 public:
  // Over a writer it owns: termination reaches it.
  explicit CountingWriter(std::unique_ptr<TerminatingWrite> inner)
      : owned_(std::move(inner)), inner_(owned_.get()) {}
  // Over a writer owned elsewhere: termination only flushes.
  explicit CountingWriter(Write* inner) : inner_(inner) {}

  void write_all(const uint8_t* data, size_t len) override {
    inner_->write_all(data, len);
    count_ += len;
  }
  void flush() override { inner_->flush(); }
  void terminate_ref() override;
  using Write::write_all;

  uint64_t written_bytes() const { return count_; }
  std::unique_ptr<TerminatingWrite> into_inner() { return std::move(owned_); }

 private:
  std::unique_ptr<TerminatingWrite> owned_;
  Write* inner_;
  uint64_t count_ = 0;
};

class BufWriter final : public TerminatingWrite {
 public:
  static constexpr size_t kCapacity = 8192;

  explicit BufWriter(std::unique_ptr<TerminatingWrite> inner) : inner_(std::move(inner)) {
    buf_.reserve(kCapacity);
  }

  void write_all(const uint8_t* data, size_t len) override;
  void flush() override;
  void terminate_ref() override;
  using Write::write_all;

  // Bytes written but not yet passed on.
  size_t buffered() const { return buf_.size(); }
  // The inner writer; the buffer must be empty.
  std::unique_ptr<TerminatingWrite> into_inner();

 private:
  void flush_buf();
  std::unique_ptr<TerminatingWrite> inner_;
  std::vector<uint8_t> buf_;
};

using WritePtr = std::unique_ptr<BufWriter>;

}  // namespace quorva::lumivar
