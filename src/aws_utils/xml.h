#pragma once
// The XML of S3 requests and answers: a small element tree read with libexpat, and a writer.
// Namespaces are kept as written in element names' prefixes; S3's default namespace
// attribute is ignored by readers.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorva::aws_utils::xml {

struct Element {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  // Character data directly inside this element (CDATA included), concatenated.
  std::string text;
  std::vector<Element> children;

  // The first child of that name, or null.
  const Element* child(std::string_view child_name) const;
  // Every child of that name, in document order.
  std::vector<const Element*> children_named(std::string_view child_name) const;
  // The text of the first child of that name, or none.
  std::optional<std::string> child_text(std::string_view child_name) const;
};

// The document's root element. Throws an `errors::Error` ("invalid XML at line {} column {}:
// {expat's reason}") for text that is not well-formed; external entities are never loaded and
// documents that declare entities are refused.
Element parse(std::string_view document);

// Escapes &, <, >, " and ' for text and attribute values.
std::string escape(std::string_view text);

class Writer {
 public:
  // Starts with the XML declaration when asked.
  explicit Writer(bool declaration = true);
  // Opens an element; `xmlns` becomes its default namespace attribute when not empty.
  Writer& open(std::string_view name, std::string_view xmlns = {});
  Writer& close();
  // <name>text</name>, the text escaped.
  Writer& leaf(std::string_view name, std::string_view text);
  Writer& text(std::string_view text);
  // The document; every open element must have been closed.
  std::string finish() &&;

 private:
  std::string out_;
  std::vector<std::string> open_;
};

}  // namespace quorva::aws_utils::xml
