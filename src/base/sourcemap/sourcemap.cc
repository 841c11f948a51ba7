#include "base/sourcemap/sourcemap.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

#include "base/error/error.h"
#include "base/json/json.h"

namespace quorva::sourcemap {

namespace {

[[noreturn]] void fail(std::string_view what) {
  throw errors::Error(fmt::format("invalid source map: {}", what));
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Adds a relative field to its running value; the result must be a non-negative 32-bit number.
uint32_t apply_delta(int64_t& running, int64_t delta, std::string_view field) {
  running += delta;
  if (running < 0 || running > std::numeric_limits<uint32_t>::max()) {
    fail(fmt::format("{} out of range in mappings", field));
  }
  return static_cast<uint32_t>(running);
}

std::optional<std::string> optional_string(const json::Object& root, std::string_view key) {
  const json::Value* v = root.find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) fail(fmt::format("\"{}\" must be a string", key));
  return v->as_string();
}

}  // namespace

int64_t decode_vlq(std::string_view& text) {
  uint64_t value = 0;
  int shift = 0;
  for (;;) {
    if (text.empty()) fail("VLQ value cut short");
    int digit = base64_value(text.front());
    if (digit < 0) fail(fmt::format("invalid base64 character '{}' in mappings", text.front()));
    text.remove_prefix(1);
    // 32 bits of magnitude plus the sign bit fit in seven digits.
    if (shift > 30) fail("VLQ value too large");
    value |= static_cast<uint64_t>(digit & 0x1f) << shift;
    shift += 5;
    if ((digit & 0x20) == 0) break;
  }
  const auto magnitude = static_cast<int64_t>(value >> 1);
  if (magnitude > std::numeric_limits<uint32_t>::max()) fail("VLQ value too large");
  return (value & 1) ? -magnitude : magnitude;
}

std::vector<Token> decode_mappings(std::string_view mappings, size_t source_count,
                                   size_t name_count) {
  std::vector<Token> tokens;
  int64_t source = 0, source_line = 0, source_column = 0, name = 0;
  uint32_t line = 0;
  size_t pos = 0;
  while (pos <= mappings.size()) {
    // One generated line: segments separated by ",", up to the next ";".
    size_t end = mappings.find(';', pos);
    if (end == std::string_view::npos) end = mappings.size();
    std::string_view line_text = mappings.substr(pos, end - pos);
    int64_t column = 0;
    while (!line_text.empty()) {
      if (line_text.front() == ',') {
        line_text.remove_prefix(1);
        continue;
      }
      Token t;
      t.generated_line = line;
      t.generated_column = apply_delta(column, decode_vlq(line_text), "generated column");
      int fields = 1;
      if (!line_text.empty() && line_text.front() != ',') {
        t.source = apply_delta(source, decode_vlq(line_text), "source index");
        if (line_text.empty() || line_text.front() == ',') fail("segment with 2 fields");
        t.source_line = apply_delta(source_line, decode_vlq(line_text), "source line");
        if (line_text.empty() || line_text.front() == ',') fail("segment with 3 fields");
        t.source_column = apply_delta(source_column, decode_vlq(line_text), "source column");
        fields = 4;
        if (*t.source >= source_count) fail("source index out of range");
      }
      if (fields == 4 && !line_text.empty() && line_text.front() != ',') {
        t.name = apply_delta(name, decode_vlq(line_text), "name index");
        if (*t.name >= name_count) fail("name index out of range");
      }
      if (!line_text.empty() && line_text.front() != ',') fail("segment with more than 5 fields");
      tokens.push_back(t);
    }
    if (end == mappings.size()) break;
    if (line == std::numeric_limits<uint32_t>::max()) fail("too many lines in mappings");
    ++line;
    pos = end + 1;
  }
  return tokens;
}

SourceMap SourceMap::parse(std::string_view text) {
  json::Value doc = json::parse(text);
  if (!doc.is_object()) fail("not a JSON object");
  const json::Object& root = doc.as_object();

  const json::Value* version = root.find("version");
  if (version == nullptr || !version->is_number() || version->as_number().as_u64() != 3u) {
    fail("\"version\" must be 3");
  }
  if (root.find("sections") != nullptr) fail("index maps are not supported");

  auto file = optional_string(root, "file");
  auto source_root = optional_string(root, "sourceRoot");

  std::vector<std::optional<std::string>> sources;
  if (const json::Value* v = root.find("sources")) {
    if (!v->is_array()) fail("\"sources\" must be an array");
    for (const auto& entry : v->as_array()) {
      if (entry.is_null()) {
        sources.emplace_back();
      } else if (entry.is_string()) {
        sources.emplace_back(entry.as_string());
      } else {
        fail("\"sources\" entries must be strings or null");
      }
    }
  } else {
    fail("\"sources\" is missing");
  }

  std::vector<std::string> names;
  if (const json::Value* v = root.find("names"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) fail("\"names\" must be an array");
    for (const auto& entry : v->as_array()) {
      if (!entry.is_string()) fail("\"names\" entries must be strings");
      names.push_back(entry.as_string());
    }
  }

  const json::Value* mappings = root.find("mappings");
  if (mappings == nullptr || !mappings->is_string()) fail("\"mappings\" must be a string");
  auto tokens = decode_mappings(mappings->as_string(), sources.size(), names.size());
  SourceMap map(std::move(file), std::move(source_root), std::move(sources), std::move(names),
                std::move(tokens));
  // The authored texts are optional and only shown in messages: entries that are no string count
  // as absent.
  if (const json::Value* v = root.find("sourcesContent"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) fail("\"sourcesContent\" must be an array");
    std::vector<std::optional<std::string>> contents;
    for (const auto& entry : v->as_array()) {
      if (entry.is_string()) {
        contents.emplace_back(entry.as_string());
      } else {
        contents.emplace_back();
      }
    }
    map.set_sources_content(std::move(contents));
  }
  return map;
}

SourceMap::SourceMap(std::optional<std::string> file, std::optional<std::string> source_root,
                     std::vector<std::optional<std::string>> sources,
                     std::vector<std::string> names, std::vector<Token> tokens)
    : file_(std::move(file)),
      source_root_(std::move(source_root)),
      sources_(std::move(sources)),
      names_(std::move(names)),
      tokens_(std::move(tokens)) {
  by_position_.resize(tokens_.size());
  for (uint32_t i = 0; i < by_position_.size(); ++i) by_position_[i] = i;
  std::stable_sort(by_position_.begin(), by_position_.end(), [this](uint32_t a, uint32_t b) {
    const Token& x = tokens_[a];
    const Token& y = tokens_[b];
    return std::tie(x.generated_line, x.generated_column) <
           std::tie(y.generated_line, y.generated_column);
  });
}

const Token* SourceMap::lookup(uint32_t line, uint32_t column) const {
  auto key = [this](uint32_t i) {
    return std::pair(tokens_[i].generated_line, tokens_[i].generated_column);
  };
  const auto target = std::pair(line, column);
  auto it = std::upper_bound(by_position_.begin(), by_position_.end(), target,
                             [&](const auto& t, uint32_t i) { return t < key(i); });
  if (it == by_position_.begin()) return nullptr;
  const auto found = key(*std::prev(it));
  // The first of the mappings at exactly that position, in the map's order (the sort is stable).
  auto first = std::lower_bound(by_position_.begin(), it, found,
                                [&](uint32_t i, const auto& t) { return key(i) < t; });
  return &tokens_[*first];
}

bool SourceMap::has_source_content(size_t i) const {
  return i < sources_content_.size() && sources_content_[i].has_value();
}

std::optional<std::string> SourceMap::source_name(const Token& token) const {
  if (!token.source || *token.source >= sources_.size() || !sources_[*token.source]) {
    return std::nullopt;
  }
  const std::string& source = *sources_[*token.source];
  if (!source_root_ || source_root_->empty()) return source;
  if (source_root_->back() == '/') return *source_root_ + source;
  return *source_root_ + "/" + source;
}

std::optional<std::string_view> SourceMap::source_view(const Token& token) const {
  if (!token.source || *token.source >= sources_content_.size() ||
      !sources_content_[*token.source]) {
    return std::nullopt;
  }
  return *sources_content_[*token.source];
}

std::optional<std::string_view> line_of(std::string_view text, uint32_t line) {
  for (uint32_t i = 0; i < line; ++i) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    text.remove_prefix(nl + 1);
  }
  size_t end = text.find('\n');
  std::string_view out = text.substr(0, end);
  if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
  return out;
}

std::optional<std::string_view> SourceMap::name(const Token& token) const {
  if (!token.name || *token.name >= names_.size()) return std::nullopt;
  return names_[*token.name];
}

}  // namespace quorva::sourcemap
