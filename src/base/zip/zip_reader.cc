#include "base/zip/zip_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <locale.h>

#include <cerrno>
#include <utility>

#include "base/error/error.h"

namespace quorva::zip {

namespace {
// libarchive converts entry names from UTF-8 into the locale's character set, which in the
// process's "C" locale fails for any non-ASCII name. Its calls run under a UTF-8 locale for this
// thread only, so names come out as the UTF-8 they are.
class Utf8LocaleScope {
 public:
  Utf8LocaleScope() {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8 != static_cast<locale_t>(0)) previous_ = uselocale(utf8);
  }
  ~Utf8LocaleScope() {
    if (previous_ != static_cast<locale_t>(0)) uselocale(previous_);
  }
  Utf8LocaleScope(const Utf8LocaleScope&) = delete;
  Utf8LocaleScope& operator=(const Utf8LocaleScope&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};
}  // namespace

ZipStreamReader::ZipStreamReader(Pull pull, uint64_t max_total_bytes)
    : pull_(std::move(pull)), max_total_(max_total_bytes) {
  archive_ = archive_read_new();
  if (archive_ == nullptr) throw errors::Error("libarchive could not allocate a reader");
  archive_read_support_format_zip_streamable(archive_);
  if (archive_read_open(archive_, this, nullptr, &ZipStreamReader::read_callback, nullptr) !=
      ARCHIVE_OK) {
    // The destructor does not run for a constructor that throws.
    try {
      fail("ZIP archive could not be opened");
    } catch (...) {
      archive_read_free(std::exchange(archive_, nullptr));
      throw;
    }
  }
}

ZipStreamReader::~ZipStreamReader() {
  if (archive_ != nullptr) archive_read_free(archive_);
}

long ZipStreamReader::read_callback(struct archive* a, void* self_ptr, const void** buffer) {
  auto* self = static_cast<ZipStreamReader*>(self_ptr);
  try {
    for (;;) {
      std::optional<std::span<const uint8_t>> chunk = self->pull_();
      if (!chunk.has_value()) return 0;
      if (chunk->empty()) continue;
      *buffer = chunk->data();
      return static_cast<long>(chunk->size());
    }
  } catch (...) {
    self->pull_error_ = std::current_exception();
    archive_set_error(a, EIO, "reading the archive's bytes failed");
    return -1;
  }
}

void ZipStreamReader::fail(const char* what) {
  if (pull_error_) std::rethrow_exception(pull_error_);
  const char* detail = archive_ != nullptr ? archive_error_string(archive_) : nullptr;
  throw errors::Error(detail != nullptr ? std::string(detail) : std::string(what));
}

std::optional<ZipEntryHeader> ZipStreamReader::next_entry() {
  Utf8LocaleScope locale_scope;
  struct archive_entry* entry = nullptr;
  const int rc = archive_read_next_header(archive_, &entry);
  if (rc == ARCHIVE_EOF) {
    if (pull_error_) std::rethrow_exception(pull_error_);
    current_.reset();
    return std::nullopt;
  }
  // A warning here is a name that the process's locale cannot show (the UTF-8 form is taken);
  // damage to an entry shows when its data is read.
  if (rc != ARCHIVE_OK && !(rc == ARCHIVE_WARN && entry != nullptr)) {
    fail("ZIP entry header could not be read");
  }
  ZipEntryHeader h;
  const char* utf8 = archive_entry_pathname_utf8(entry);
  const char* raw = archive_entry_pathname(entry);
  h.name = utf8 != nullptr ? utf8 : raw != nullptr ? raw : "";
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0) {
    h.size = static_cast<uint64_t>(archive_entry_size(entry));
  }
  current_ = h;
  return h;
}

std::string ZipStreamReader::read_entry() {
  if (!current_.has_value()) throw errors::Error("No ZIP entry to read");
  Utf8LocaleScope locale_scope;
  std::string out;
  if (current_->size.has_value())
    out.reserve(std::min<uint64_t>(*current_->size, max_total_ - total_ + 1));
  for (;;) {
    // The reader's own buffer, lent until the next call: one copy into the entry's text.
    const void* block = nullptr;
    size_t n = 0;
    la_int64_t offset = 0;
    const int rc = archive_read_data_block(archive_, &block, &n, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) fail("ZIP entry data could not be read");
    // Entries are contiguous: a block never starts past what was read (no sparse files in ZIP).
    if (offset < 0 || static_cast<uint64_t>(offset) != out.size()) {
      throw errors::Error(fmt::format("ZIP entry {} has a gap in its data", current_->name));
    }
    const uint64_t got = static_cast<uint64_t>(n);
    if (current_->size.has_value() && out.size() + got > *current_->size) {
      throw errors::Error(fmt::format("ZIP entry {} inflates past its declared size of {} bytes",
                                      current_->name, *current_->size));
    }
    if (total_ + got > max_total_) {
      throw errors::Error(
          fmt::format("ZIP archive inflates past the limit of {} bytes", max_total_));
    }
    total_ += got;
    out.append(static_cast<const char*>(block), n);
  }
  return out;
}

}  // namespace quorva::zip
