#include "aws_utils/xml.h"

#include "base/error/error.h"

namespace quorva::aws_utils::xml {

namespace {
[[noreturn]] void not_built(const char* what) {
  throw errors::Error(std::string(what) + " is not built yet");
}
}  // namespace

const Element* Element::child(std::string_view) const { not_built("xml::Element::child"); }
std::vector<const Element*> Element::children_named(std::string_view) const {
  not_built("xml::Element::children_named");
}
std::optional<std::string> Element::child_text(std::string_view) const {
  not_built("xml::Element::child_text");
}
Element parse(std::string_view) { not_built("xml::parse"); }
std::string escape(std::string_view) { not_built("xml::escape"); }
Writer::Writer(bool) { not_built("xml::Writer"); }
Writer& Writer::open(std::string_view, std::string_view) { not_built("xml::Writer::open"); }
Writer& Writer::close() { not_built("xml::Writer::close"); }
Writer& Writer::leaf(std::string_view, std::string_view) { not_built("xml::Writer::leaf"); }
Writer& Writer::text(std::string_view) { not_built("xml::Writer::text"); }
std::string Writer::finish() && { not_built("xml::Writer::finish"); }

}  // namespace quorva::aws_utils::xml
