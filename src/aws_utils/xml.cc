#include "aws_utils/xml.h"

#include <expat.h>
#include <fmt/format.h>

#include <memory>

#include "base/error/error.h"

namespace quorva::aws_utils::xml {

const Element* Element::child(std::string_view child_name) const {
  for (const Element& c : children) {
    if (c.name == child_name) return &c;
  }
  return nullptr;
}

std::vector<const Element*> Element::children_named(std::string_view child_name) const {
  std::vector<const Element*> out;
  for (const Element& c : children) {
    if (c.name == child_name) out.push_back(&c);
  }
  return out;
}

std::optional<std::string> Element::child_text(std::string_view child_name) const {
  const Element* c = child(child_name);
  if (c == nullptr) return std::nullopt;
  return c->text;
}

namespace {

struct ParseState {
  XML_Parser parser = nullptr;
  Element root;
  bool has_root = false;
  // The path of open elements, root first.
  std::vector<Element*> stack;
  bool refused_entity = false;
};

void on_start(void* user, const XML_Char* name, const XML_Char** attrs) {
  auto* s = static_cast<ParseState*>(user);
  Element* e;
  if (s->stack.empty()) {
    s->root = Element{};
    s->has_root = true;
    e = &s->root;
  } else {
    s->stack.back()->children.emplace_back();
    e = &s->stack.back()->children.back();
  }
  e->name = name;
  for (size_t i = 0; attrs[i] != nullptr; i += 2)
    e->attributes.emplace_back(attrs[i], attrs[i + 1]);
  s->stack.push_back(e);
}

void on_end(void* user, const XML_Char*) {
  auto* s = static_cast<ParseState*>(user);
  s->stack.pop_back();
}

void on_text(void* user, const XML_Char* text, int len) {
  auto* s = static_cast<ParseState*>(user);
  if (!s->stack.empty()) s->stack.back()->text.append(text, static_cast<size_t>(len));
}

// S3 never declares entities: a document that does is refused (no expansion, no external
// loads, no billion laughs).
void on_entity_decl(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                    const XML_Char*, const XML_Char*, const XML_Char*) {
  auto* s = static_cast<ParseState*>(user);
  s->refused_entity = true;
  XML_StopParser(s->parser, XML_FALSE);
}

}  // namespace

Element parse(std::string_view document) {
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreate("UTF-8"), &XML_ParserFree);
  if (!parser) throw errors::Error("could not create an XML parser");
  ParseState state;
  state.parser = parser.get();
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  XML_SetEntityDeclHandler(parser.get(), on_entity_decl);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // Elements nest without limit in XML: parse in bounded pieces so that `int` lengths hold.
  constexpr size_t kPiece = 1 << 30;
  size_t offset = 0;
  XML_Status status = XML_STATUS_OK;
  do {
    const size_t n = std::min(kPiece, document.size() - offset);
    const bool last = offset + n == document.size();
    status = XML_Parse(parser.get(), document.data() + offset, static_cast<int>(n),
                       last ? XML_TRUE : XML_FALSE);
    offset += n;
  } while (status == XML_STATUS_OK && offset < document.size());
  if (state.refused_entity) throw errors::Error("invalid XML: entity declarations are not allowed");
  if (status != XML_STATUS_OK) {
    throw errors::Error(fmt::format("invalid XML at line {} column {}: {}",
                                    XML_GetCurrentLineNumber(parser.get()),
                                    XML_GetCurrentColumnNumber(parser.get()) + 1,
                                    XML_ErrorString(XML_GetErrorCode(parser.get()))));
  }
  if (!state.has_root) throw errors::Error("invalid XML: no root element");
  return std::move(state.root);
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Writer::Writer(bool declaration) {
  if (declaration) out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
}

Writer& Writer::open(std::string_view name, std::string_view xmlns) {
  out_ += '<';
  out_ += name;
  if (!xmlns.empty()) {
    out_ += " xmlns=\"";
    out_ += escape(xmlns);
    out_ += '"';
  }
  out_ += '>';
  open_.emplace_back(name);
  return *this;
}

Writer& Writer::close() {
  if (open_.empty()) throw errors::Error("XML writer: close without an open element");
  out_ += "</";
  out_ += open_.back();
  out_ += '>';
  open_.pop_back();
  return *this;
}

Writer& Writer::leaf(std::string_view name, std::string_view text) {
  open(name);
  this->text(text);
  return close();
}

Writer& Writer::text(std::string_view text) {
  out_ += escape(text);
  return *this;
}

std::string Writer::finish() && {
  if (!open_.empty()) throw errors::Error(fmt::format("XML writer: <{}> left open", open_.back()));
  return std::move(out_);
}

}  // namespace quorva::aws_utils::xml
