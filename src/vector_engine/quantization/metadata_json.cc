#include "vector_engine/quantization/metadata_json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "base/json/record.h"
#include "vector_engine/common/io_error.h"

namespace quorva::quantization {

void write_f32(json::Writer& w, float v) {
  if (!std::isfinite(v)) {
    w.null();
    return;
  }
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof(buf), v);
  std::string text(buf, res.ptr);
  // Always float-looking, as the double writer does ("1.0", not "1").
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  w.raw(text);
}

float read_f32(json::Reader& r) { return static_cast<float>(json::read_f64(r, "f32")); }

void read_record(json::Reader& r, std::span<const std::string_view> fields, std::string_view name,
                 const std::function<void(size_t)>& read_field) {
  const std::string expected_len =
      std::string(name) + " with " + std::to_string(fields.size()) + " elements";
  if (r.peek() == json::Kind::kArray) {
    r.begin_array();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (!r.next_element()) r.fail_data(json::invalid_length(i, expected_len));
      read_field(i);
    }
    if (r.next_element()) {
      size_t n = fields.size();
      do {
        r.skip_value();
        ++n;
      } while (r.next_element());
      r.fail_data(json::invalid_length(n, expected_len));
    }
    return;
  }
  json::expect_object(r, name);
  json::StructReader s(r, fields);
  while (auto f = s.next()) read_field(*f);
  for (size_t i = 0; i < fields.size(); ++i) s.require(i);
}

void create_parent_dir(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
}

void save_metadata(const std::filesystem::path& path, const std::string& json) {
  using brenix_common::IoError;
  create_parent_dir(path);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw IoError::last_os_error();
  const bool written = std::fwrite(json.data(), 1, json.size(), f) == json.size();
  const auto error = IoError::last_os_error();
  if (std::fclose(f) != 0) throw IoError::last_os_error();
  if (!written) throw error;
}

}  // namespace quorva::quantization
