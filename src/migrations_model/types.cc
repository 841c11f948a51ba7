#include "migrations_model/types.h"

#include <fmt/format.h>

#include "base/text/quote.h"
#include "base/text/utf8.h"

namespace quorva::migrations_model {

std::string StorageType::debug_string() const {
  if (const auto* s3 = std::get_if<S3>(&v)) {
    return fmt::format("S3 {{ s3_prefix: {} }}", text::debug_quote(s3->s3_prefix));
  }
  return fmt::format("Local {{ dir: {} }}", text::debug_quote(std::get<Local>(v).dir));
}

std::string optional_storage_type_debug(const std::optional<StorageType>& s) {
  if (!s.has_value()) return "None";
  return "Some(" + s->debug_string() + ")";
}

std::string StorageTagInitializer::debug_string() const {
  if (std::holds_alternative<S3>(v)) return "S3";
  return fmt::format("Local {{ dir: {} }}",
                     text::debug_quote(path_text_lossy(std::get<Local>(v).dir)));
}

DatabaseGlobals DatabaseGlobals::from_serialized(SerializedDatabaseGlobals s) {
  DatabaseGlobals g;
  g.version = s.version;
  g.aws_prefix_secret = std::move(s.aws_prefix_secret);
  if (s.storage_type.has_value()) {
    if (auto* s3 = std::get_if<SerializedS3StorageType>(&*s.storage_type)) {
      g.storage_type = StorageType::s3(std::move(s3->s3_prefix));
    } else {
      g.storage_type =
          StorageType::local(std::move(std::get<SerializedLocalStorageType>(*s.storage_type).dir));
    }
  }
  return g;
}

SerializedDatabaseGlobals DatabaseGlobals::to_serialized() const {
  SerializedDatabaseGlobals s;
  s.version = version;
  s.aws_prefix_secret = aws_prefix_secret;
  if (storage_type.has_value()) {
    if (const auto* s3 = std::get_if<StorageType::S3>(&storage_type->v)) {
      s.storage_type = SerializedStorageType(SerializedS3StorageType{s3->s3_prefix});
    } else {
      s.storage_type = SerializedStorageType(
          SerializedLocalStorageType{std::get<StorageType::Local>(storage_type->v).dir});
    }
  }
  return s;
}

value::QuorvaObject DatabaseGlobals::to_object() const { return value::to_object(to_serialized()); }

std::string path_text_lossy(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  std::string_view rest(raw);
  while (!rest.empty()) {
    text::DecodedChar c = text::decode_utf8(rest);
    if (c.valid) {
      out.append(rest.substr(0, c.length));
    } else {
      text::append_utf8(out, U'\uFFFD');
    }
    rest.remove_prefix(c.length);
  }
  return out;
}

}  // namespace quorva::migrations_model
