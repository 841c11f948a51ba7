#include "lumivar/directory/managed_directory.h"

#include <zlib.h>

#include <mutex>

#include "base/json/json.h"
#include "base/json/record.h"
#include "base/text/quote.h"
#include "base/text/utf8.h"
#include "lumivar/common/binary.h"

namespace quorva::lumivar {

namespace {

constexpr uint32_t kFooterMagic = 1337;
constexpr uint32_t kMaxFooterLen = 50000;

void write_version(json::Writer& w, const Version& v) {
  w.begin_object();
  w.key("major").uint64(v.major);
  w.key("minor").uint64(v.minor);
  w.key("patch").uint64(v.patch);
  w.key("index_format_version").uint64(v.index_format_version);
  w.end_object();
}

Version read_version(json::Reader& r) {
  static constexpr std::string_view fields[] = {"major", "minor", "patch", "index_format_version"};
  Version v;
  if (r.peek() == json::Kind::kArray) {
    r.begin_array();
    uint32_t* members[] = {&v.major, &v.minor, &v.patch, &v.index_format_version};
    for (uint32_t* m : members) {
      if (!r.next_element()) r.fail_data(json::invalid_length(0, "struct Version with 4 elements"));
      *m = json::read_int<uint32_t>(r, "u32");
    }
    if (r.next_element()) r.fail_syntax("trailing characters");
    return v;
  }
  json::expect_object(r, "struct Version");
  json::StructReader s(r, fields);
  while (auto f = s.next()) {
    const uint32_t x = json::read_int<uint32_t>(r, "u32");
    if (*f == 0) v.major = x;
    if (*f == 1) v.minor = x;
    if (*f == 2) v.patch = x;
    if (*f == 3) v.index_format_version = x;
  }
  for (size_t i = 0; i < 4; ++i) s.require(i);
  return v;
}

Footer parse_footer(std::string_view text) {
  json::Reader r(text);
  Footer f;
  if (r.peek() == json::Kind::kArray) {
    r.begin_array();
    if (!r.next_element()) r.fail_data(json::invalid_length(0, "struct Footer with 2 elements"));
    f.version = read_version(r);
    if (!r.next_element()) r.fail_data(json::invalid_length(1, "struct Footer with 2 elements"));
    f.crc = json::read_int<uint32_t>(r, "u32");
    if (r.next_element()) r.fail_syntax("trailing characters");
  } else {
    static constexpr std::string_view fields[] = {"version", "crc"};
    json::expect_object(r, "struct Footer");
    json::StructReader s(r, fields);
    while (auto k = s.next()) {
      if (*k == 0) f.version = read_version(r);
      if (*k == 1) f.crc = json::read_int<uint32_t>(r, "u32");
    }
    s.require(0);
    s.require(1);
  }
  r.finish();
  return f;
}

// Puts the footer behind every byte written; counts a CRC-32 of the body on the way.
class FooterProxy final : public TerminatingWrite {
 public:
  explicit FooterProxy(std::unique_ptr<TerminatingWrite> w) : writer_(std::move(w)), crc_(crc32(0, nullptr, 0)) {}
  void write_all(const uint8_t* data, size_t len) override {
    writer_->write_all(data, len);
    size_t done = 0;
    while (done < len) {
      const uInt n = static_cast<uInt>(std::min<size_t>(len - done, 1u << 30));
      crc_ = crc32(crc_, data + done, n);
      done += n;
    }
  }
  void flush() override { writer_->flush(); }
  void terminate_ref() override {
    std::unique_ptr<TerminatingWrite> w = std::move(writer_);
    const Footer footer{kVersion, static_cast<uint32_t>(crc_)};
    const std::string json = footer.to_json();
    std::vector<uint8_t> tail(json.begin(), json.end());
    append_u32_le(tail, static_cast<uint32_t>(json.size()));
    append_u32_le(tail, kFooterMagic);
    w->write_all(tail);
    w->terminate_ref();
  }
  using Write::write_all;

 private:
  std::unique_ptr<TerminatingWrite> writer_;
  uLong crc_;
};

}  // namespace

std::string Footer::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("version");
  write_version(w, version);
  w.key("crc").uint64(crc);
  w.end_object();
  return out;
}

std::pair<Footer, FileSlice> Footer::extract_footer(const FileSlice& file) {
  const uint64_t len = file.len();
  if (len < 4) {
    throw_io(IoErrorKind::kUnexpectedEof,
             "File corrupted. The file is smaller than 4 bytes (len=" + std::to_string(len) + ").");
  }
  if (len < 8) throw_unexpected_eof();
  const OwnedBytes last8 = file.read_bytes_slice(len - 8, len);
  const uint32_t n = load_u32_le(last8.data());
  const uint32_t magic = load_u32_le(last8.data() + 4);
  if (magic != kFooterMagic) {
    throw_io(IoErrorKind::kInvalidData,
             "Footer magic byte mismatch. File corrupted or index was created using old an lumivar version which "
             "is not supported anymore. Please use lumivar 0.15 or above to recreate the index.");
  }
  if (n > kMaxFooterLen) {
    throw_io(IoErrorKind::kInvalidData, "Footer seems invalid as it suggests a footer len of " + std::to_string(n) +
                                            ". File is corrupted, or the index was created with a different & old "
                                            "version of lumivar.");
  }
  if (len < uint64_t{n} + 8) {
    throw_io(IoErrorKind::kUnexpectedEof, "File corrupted. The file is smaller than it's footer bytes (len=" +
                                              std::to_string(uint64_t{n} + 8) + ").");
  }
  const OwnedBytes json_bytes = file.read_bytes_slice(len - n - 8, len - 8);
  Footer footer;
  try {
    footer = parse_footer(json_bytes.as_string_view());
  } catch (const errors::Error& e) {
    const json::JsonError* je = json::find_json_error(e);
    const IoErrorKind kind =
        je && je->category() == json::ErrorCategory::kEof ? IoErrorKind::kUnexpectedEof : IoErrorKind::kInvalidData;
    throw_io(kind, je ? je->message_with_position() : e.display());
  }
  return {footer, file.slice_to(len - n - 8)};
}

ManagedDirectory ManagedDirectory::wrap(std::unique_ptr<Directory> directory) {
  auto meta = std::make_shared<MetaInformation>();
  std::vector<uint8_t> bytes;
  bool present = true;
  try {
    bytes = directory->atomic_read(kManagedFilepath);
  } catch (const errors::Error& e) {
    const auto* r = dynamic_cast<const OpenReadError*>(&e.root());
    if (r && r->kind() == OpenReadError::Kind::kFileDoesNotExist) {
      present = false;
    } else if (r && r->kind() == OpenReadError::Kind::kIncompatibleIndex) {
      throw_lumivar(LumivarError::incompatible_index(*r->incompatibility()));
    } else if (r) {
      throw_lumivar(LumivarError::open_read(*r));
    } else {
      throw_lumivar(to_lumivar_error(e));
    }
  }
  if (present) {
    // Invalid UTF-8 is replaced rather than refused; the JSON reader then sees U+FFFD.
    std::string text;
    const auto* p = bytes.data();
    const auto* end = p + bytes.size();
    while (p < end) {
      if (*p < 0x80) {
        text.push_back(static_cast<char>(*p++));
        continue;
      }
      const size_t n = text::utf8_sequence_length(p, end);
      if (n == 0) {
        text += "\xEF\xBF\xBD";
        ++p;
      } else {
        text.append(reinterpret_cast<const char*>(p), n);
        p += n;
      }
    }
    try {
      json::Reader r(text);
      json::expect_array(r, "a sequence");
      while (r.next_element()) meta->managed_paths.insert(json::read_string(r));
      r.finish();
    } catch (const errors::Error& e) {
      const json::JsonError* je = json::find_json_error(e);
      throw_data_corruption(kManagedFilepath, "Managed file cannot be deserialized: " +
                                                  (je ? je->message_with_position() : e.display()) + ". ");
    }
  }
  return ManagedDirectory(std::move(directory), std::move(meta));
}

ManagedDirectory::ManagedDirectory(const ManagedDirectory& other)
    : directory_(other.directory_->box_clone()), meta_(other.meta_) {}

ManagedDirectory& ManagedDirectory::operator=(const ManagedDirectory& other) {
  if (this != &other) {
    directory_ = other.directory_->box_clone();
    meta_ = other.meta_;
  }
  return *this;
}

std::string ManagedDirectory::debug_string() const {
  return "ManagedDirectory { directory: " + directory_->debug_string() + ", meta_informations: MetaInformation { " +
         std::to_string(managed_paths().size()) + " managed_paths } }";
}

std::set<std::string> ManagedDirectory::managed_paths() const {
  std::shared_lock lock(meta_->mu);
  return meta_->managed_paths;
}

void ManagedDirectory::register_file_as_managed(const std::string& path) {
  if (!path.empty() && path.front() == '.') return;
  std::unique_lock lock(meta_->mu);
  if (!meta_->managed_paths.insert(path).second) return;
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const std::string& p : meta_->managed_paths) w.string(p);
  w.end_array();
  out.push_back('\n');
  directory_->atomic_write(kManagedFilepath, std::vector<uint8_t>(out.begin(), out.end()));
  // The first registration creates ".managed.json": make its folder entry durable.
  if (meta_->managed_paths.size() <= 1) directory_->sync_directory();
}

WritePtr ManagedDirectory::open_write(const std::string& path) {
  try {
    register_file_as_managed(path);
  } catch (const errors::Error& e) {
    const IoError* io = find_io_error(e);
    throw errors::Error(OpenWriteError::io(io ? *io : IoError(IoErrorKind::kOther, e.display()), path));
  }
  WritePtr w = directory_->open_write(path);
  std::unique_ptr<TerminatingWrite> inner = w->into_inner();
  return std::make_unique<BufWriter>(std::make_unique<FooterProxy>(std::move(inner)));
}

FileSlice ManagedDirectory::open_read(const std::string& path) const {
  const FileSlice whole = directory_->open_read(path);
  std::pair<Footer, FileSlice> parts;
  try {
    parts = Footer::extract_footer(whole);
  } catch (const errors::Error& e) {
    const IoError* io = find_io_error(e);
    throw errors::Error(OpenReadError::io(io ? *io : IoError(IoErrorKind::kOther, e.display()), path));
  }
  const uint32_t format = parts.first.version.index_format_version;
  if (format != 4 && format != 5) {
    throw errors::Error(OpenReadError::incompatible(Incompatibility{kVersion, parts.first.version}));
  }
  return parts.second;
}

std::shared_ptr<const FileHandle> ManagedDirectory::get_file_handle(const std::string& path) const {
  return std::make_shared<const FileSlice>(open_read(path));
}

void ManagedDirectory::atomic_write(const std::string& path, const std::vector<uint8_t>& bytes) {
  register_file_as_managed(path);
  directory_->atomic_write(path, bytes);
}

}  // namespace quorva::lumivar
