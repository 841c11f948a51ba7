#pragma once
// A reader of Source Map Revision 3 JSON: "version" (must be 3), "file", "sourceRoot", "sources",
// "sourcesContent", "names" and "mappings" (base64 VLQ), with lookup of the mapping at a generated
// position.
//
// Positions are zero-based lines and columns, as the format numbers them. Index maps ("sections")
// are not read: such a map fails to parse.
//
// Failures are thrown as `quorva::errors::Error`: JSON errors as the JSON reader reports them,
// format errors as "invalid source map: {}".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorva::sourcemap {

// One mapping of a generated position to an original one.
struct Token {
  uint32_t generated_line = 0;
  uint32_t generated_column = 0;
  // Index into `sources`; none for a mapping that names no source file.
  std::optional<uint32_t> source;
  uint32_t source_line = 0;
  uint32_t source_column = 0;
  // Index into `names`.
  std::optional<uint32_t> name;
  // A range mapping covers every column from its own to the next mapping's on its line, shifted by
  // the same amount in the source.
  bool is_range = false;

  friend bool operator==(const Token&, const Token&) = default;
};

// Decodes one base64 VLQ value from the front of `text`, advancing it. Throws on a character
// outside the base64 alphabet, a value cut short, or a value beyond 32 bits.
int64_t decode_vlq(std::string_view& text);

// Decodes a "mappings" text into tokens in the map's order.
std::vector<Token> decode_mappings(std::string_view mappings, size_t source_count,
                                   size_t name_count);

// The zero-based line `line` of `text` (lines end at "\n"; a "\r" before it is not part of the
// line), or none past the last line.
std::optional<std::string_view> line_of(std::string_view text, uint32_t line);

class SourceMap {
 public:
  static SourceMap parse(std::string_view json);

  SourceMap(std::optional<std::string> file, std::optional<std::string> source_root,
            std::vector<std::optional<std::string>> sources, std::vector<std::string> names,
            std::vector<Token> tokens);

  const std::optional<std::string>& file() const { return file_; }
  const std::optional<std::string>& source_root() const { return source_root_; }
  const std::vector<std::optional<std::string>>& sources() const { return sources_; }
  const std::vector<std::string>& names() const { return names_; }
  // In the map's order.
  const std::vector<Token>& tokens() const { return tokens_; }

  // The mapping whose generated position is the greatest at or before (line, column), comparing
  // the line first; among mappings with exactly that position, the first in the map's order.
  // Null when every mapping lies after the position.
  const Token* lookup(uint32_t line, uint32_t column) const;

  // The token's source file: its "sources" entry with the source root in front (joined by "/"
  // unless the root already ends in one). None when the token names no source or a null entry.
  std::optional<std::string> source_name(const Token& token) const;
  std::optional<std::string_view> name(const Token& token) const;
  // Whether "sourcesContent" holds the text of source `i`.
  bool has_source_content(size_t i) const;

  // The authored text of the token's source ("sourcesContent"), when the map carries it.
  std::optional<std::string_view> source_view(const Token& token) const;
  const std::vector<std::optional<std::string>>& sources_content() const {
    return sources_content_;
  }
  void set_sources_content(std::vector<std::optional<std::string>> contents) {
    sources_content_ = std::move(contents);
  }

 private:
  std::optional<std::string> file_;
  std::optional<std::string> source_root_;
  std::vector<std::optional<std::string>> sources_;
  std::vector<std::string> names_;
  std::vector<Token> tokens_;
  // One entry per source, or none at all.
  std::vector<std::optional<std::string>> sources_content_;
  // Indices into tokens_, sorted by generated position, stable among equal positions.
  std::vector<uint32_t> by_position_;
};

}  // namespace quorva::sourcemap
