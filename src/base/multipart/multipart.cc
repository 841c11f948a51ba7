#include "base/multipart/multipart.h"

#include <algorithm>

#include "base/mime/mime.h"
#include "base/text/utf8.h"

namespace quorva::multipart {

namespace {

// A header block larger than this is refused: no browser sends one near it.
constexpr size_t kMaxHeaderBlock = 80 * 1024;

std::string quoted_name(const std::optional<std::string>& name) {
  return "\"" + (name ? *name : std::string("<unknown>")) + "\"";
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An RFC 5987 value, charset'language'percent-encoded, in UTF-8; none for another charset or a
// malformed value.
std::optional<std::string> decode_ext_value(std::string_view value) {
  size_t first = value.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string charset = lower(value.substr(0, first));
  std::string bytes;
  for (size_t i = second + 1; i < value.size(); ++i) {
    if (value[i] != '%') {
      bytes.push_back(value[i]);
      continue;
    }
    if (i + 2 >= value.size()) return std::nullopt;
    int hi = hex_value(value[i + 1]), lo = hex_value(value[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (charset == "utf-8") return text::replace_invalid_utf8(bytes);
  if (charset == "iso-8859-1") {
    std::string out;
    for (char c : bytes) text::append_utf8(out, static_cast<unsigned char>(c));
    return out;
  }
  return std::nullopt;
}

// The parameters of a Content-Disposition value after its type: name=token or
// name="quoted \"string\"", names lower case.
std::vector<std::pair<std::string, std::string>> disposition_parameters(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos < s.size()) {
    while (pos < s.size() && (is_space(s[pos]) || s[pos] == ';')) ++pos;
    size_t eq = pos;
    while (eq < s.size() && s[eq] != '=' && s[eq] != ';') ++eq;
    std::string name = lower(trim(s.substr(pos, eq - pos)));
    pos = eq;
    if (pos >= s.size() || s[pos] == ';') {
      continue;
    }
    ++pos;  // "="
    while (pos < s.size() && is_space(s[pos])) ++pos;
    std::string value;
    if (pos < s.size() && s[pos] == '"') {
      ++pos;
      while (pos < s.size() && s[pos] != '"') {
        if (s[pos] == '\\' && pos + 1 < s.size()) ++pos;
        value.push_back(s[pos++]);
      }
      if (pos < s.size()) ++pos;  // closing quote
      while (pos < s.size() && s[pos] != ';') ++pos;
    } else {
      size_t end = s.find(';', pos);
      if (end == std::string_view::npos) end = s.size();
      value = std::string(trim(s.substr(pos, end - pos)));
      pos = end;
    }
    if (!name.empty()) out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

void read_disposition(std::string_view value, Part& part) {
  size_t semi = value.find(';');
  if (lower(trim(value.substr(0, semi))) != "form-data") return;
  if (semi == std::string_view::npos) return;
  std::optional<std::string> name, name_ext, file_name, file_name_ext;
  for (auto& [key, text] : disposition_parameters(value.substr(semi + 1))) {
    auto set_once = [&](std::optional<std::string>& slot, std::optional<std::string> v) {
      if (!slot && v) slot = std::move(v);
    };
    if (key == "name") set_once(name, text::replace_invalid_utf8(text));
    if (key == "name*") set_once(name_ext, decode_ext_value(text));
    if (key == "filename") set_once(file_name, text::replace_invalid_utf8(text));
    if (key == "filename*") set_once(file_name_ext, decode_ext_value(text));
  }
  part.name = name_ext ? name_ext : name;
  part.file_name = file_name_ext ? file_name_ext : file_name;
}

}  // namespace

bool Error::is_user_error() const {
  return kind != ErrorKind::UnknownField && kind != ErrorKind::StreamReadFailed &&
         kind != ErrorKind::LockFailure;
}

Error unknown_field_error(std::optional<std::string_view> name) {
  std::optional<std::string> n;
  if (name) n = std::string(*name);
  return {ErrorKind::UnknownField, "unknown field received: " + quoted_name(n)};
}

Error stream_read_error() { return {ErrorKind::StreamReadFailed, "failed to read stream"}; }

std::variant<std::string, Error> parse_boundary(std::string_view content_type) {
  auto type = mime::parse_media_type(content_type);
  if (!type) return Error{ErrorKind::DecodeContentType, "failed to decode Content-Type"};
  if (type->essence() != "multipart/form-data") {
    return Error{ErrorKind::NoMultipart, "Content-Type is not multipart/form-data"};
  }
  const std::string* boundary = type->parameter("boundary");
  if (boundary == nullptr || boundary->empty()) {
    return Error{ErrorKind::NoBoundary, "multipart boundary not found in Content-Type"};
  }
  return *boundary;
}

// The body is read as if it began with "\r\n", so that the first delimiter line looks like
// every later one; that pair is not counted against the limit.
Parser::Parser(std::string boundary, Limits limits)
    : delimiter_("\r\n--" + boundary), limits_(limits), buffer_("\r\n") {}

void Parser::feed(std::string_view bytes) {
  if (state_ == State::Done || state_ == State::Failed || error_) return;
  received_ += bytes.size();
  if (limits_.whole_stream && received_ > *limits_.whole_stream) {
    error_ =
        Error{ErrorKind::StreamSizeExceeded,
              "stream size exceeded limit: " + std::to_string(*limits_.whole_stream) + " bytes"};
    return;
  }
  if (pos_ > 0 && pos_ >= buffer_.size() / 2) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  buffer_.append(bytes);
}

void Parser::finish() { finished_ = true; }

void Parser::consume(size_t n) { pos_ += n; }

Event Parser::fail(Error error) {
  state_ = State::Failed;
  error_ = std::move(error);
  return *error_;
}

Event Parser::parse_headers(std::string_view block) {
  Part part;
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return fail({ErrorKind::ReadHeaderFailed, "failed to read headers"});
    }
    std::string_view raw_name = line.substr(0, colon);
    auto name = mime::normalize_header_name(raw_name);
    if (!name) {
      return fail({ErrorKind::DecodeHeaderName, "failed to decode field's raw header name: \"" +
                                                    text::replace_invalid_utf8(raw_name) + "\""});
    }
    std::string_view value = trim(line.substr(colon + 1));
    for (char c : value) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7F) {
        return fail({ErrorKind::DecodeHeaderValue, "failed to decode field's raw header value"});
      }
    }
    if (*name == "content-disposition" && !part.name && !part.file_name) {
      read_disposition(value, part);
    } else if (*name == "content-type" && !part.content_type) {
      part.content_type = text::replace_invalid_utf8(value);
    }
    part.headers.emplace_back(std::move(*name), text::replace_invalid_utf8(value));
  }
  field_name_ = part.name;
  field_bytes_ = 0;
  state_ = State::Body;
  return part;
}

Event Parser::next() {
  if (error_) {
    state_ = State::Failed;
    return *error_;
  }
  for (;;) {
    std::string_view in = pending();
    switch (state_) {
      case State::Preamble: {
        size_t at = in.find(delimiter_);
        if (at == std::string_view::npos) {
          if (finished_) return fail({ErrorKind::IncompleteStream, "incomplete multipart stream"});
          // Keep what could be the start of a delimiter.
          if (in.size() >= delimiter_.size()) consume(in.size() - (delimiter_.size() - 1));
          return NeedMore{};
        }
        consume(at + delimiter_.size());
        state_ = State::AfterDelimiter;
        break;
      }
      case State::AfterDelimiter: {
        if (in.starts_with("--")) {
          state_ = State::Done;
          return End{};
        }
        // Transport padding, then the end of the delimiter line.
        size_t i = 0;
        while (i < in.size() && is_space(in[i])) ++i;
        std::string_view rest = in.substr(i);
        if (!rest.starts_with("\r\n")) {
          const bool may_complete = rest.empty() || rest == "\r" || (i == 0 && rest == "-");
          if (!may_complete || i > kMaxHeaderBlock) {
            return fail({ErrorKind::ReadHeaderFailed, "failed to read headers"});
          }
          if (finished_) return fail({ErrorKind::IncompleteStream, "incomplete multipart stream"});
          return NeedMore{};
        }
        consume(i + 2);
        state_ = State::Headers;
        break;
      }
      case State::Headers: {
        // The block ends at the first empty line; a block without header lines is that line.
        size_t end = in.starts_with("\r\n") ? 0 : in.find("\r\n\r\n");
        if (end == std::string_view::npos) {
          if (in.size() > kMaxHeaderBlock) {
            return fail({ErrorKind::ReadHeaderFailed, "failed to read headers"});
          }
          if (finished_) {
            return fail({ErrorKind::IncompleteHeaders, "failed to read field complete headers"});
          }
          return NeedMore{};
        }
        if (end > kMaxHeaderBlock) {
          return fail({ErrorKind::ReadHeaderFailed, "failed to read headers"});
        }
        std::string_view block = in.substr(0, end);
        const size_t used = end == 0 ? 2 : end + 4;
        Event part = parse_headers(block);
        consume(used);
        return part;
      }
      case State::Body: {
        size_t at = in.find(delimiter_);
        size_t take = at;
        if (at == std::string_view::npos) {
          if (finished_) {
            return fail({ErrorKind::IncompleteFieldData,
                         "field " + quoted_name(field_name_) + " received with incomplete data"});
          }
          // Everything but a tail that could begin a delimiter.
          take = in.size() >= delimiter_.size() ? in.size() - (delimiter_.size() - 1) : 0;
          while (take < in.size() && in.substr(take) != delimiter_.substr(0, in.size() - take)) {
            ++take;
          }
        }
        if (take > 0) {
          field_bytes_ += take;
          if (limits_.per_field && field_bytes_ > *limits_.per_field) {
            return fail({ErrorKind::FieldSizeExceeded,
                         "field " + quoted_name(field_name_) + " exceeded the size limit: " +
                             std::to_string(*limits_.per_field) + " bytes"});
          }
          Chunk chunk{std::string(in.substr(0, take))};
          consume(take);
          return chunk;
        }
        if (at == std::string_view::npos) return NeedMore{};
        consume(delimiter_.size());
        state_ = State::AfterDelimiter;
        return PartEnd{};
      }
      case State::Done:
        return End{};
      case State::Failed:
        return *error_;
    }
  }
}

}  // namespace quorva::multipart
