#pragma once
// References written in component definitions, pointing at a component argument, a function of
// the component, an export of a child component, or the system function of a component.
//
// Text form ("/"-separated pieces):
//   _reference/componentArgument[/<identifier>...]
//   _reference/function/<function path>              (the rest of the text, slashes included)
//   _reference/childComponent/<component name>[/<path component>...]
//   _reference/currentSystemUdfInComponent/<public document id>   (later pieces are not read)
// Printing is the inverse for parsed references, apart from the canonicalized function path and
// the pieces dropped after an id.
//
// Order (references are map keys): the variants in the order above, then the fields in order;
// texts by their bytes, lists element by element with a prefix first, function paths by module
// (components, then flags) and function name, ids by table number and then internal id bytes.
#include <compare>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/components/component_path.h"
#include "sync_types/identifier.h"
#include "sync_types/module_path.h"
#include "sync_types/udf_path.h"
#include "value/id_v6.h"

namespace quorva::common::components {

class Reference {
 public:
  struct ComponentArgument {
    std::vector<sync_types::Identifier> attributes;
    friend auto operator<=>(const ComponentArgument&, const ComponentArgument&) = default;
    friend bool operator==(const ComponentArgument&, const ComponentArgument&) = default;
  };
  struct Function {
    sync_types::CanonicalizedUdfPath path;
    friend auto operator<=>(const Function&, const Function&) = default;
    friend bool operator==(const Function&, const Function&) = default;
  };
  struct ChildComponent {
    ComponentName component;
    std::vector<sync_types::PathComponent> attributes;
    friend auto operator<=>(const ChildComponent&, const ChildComponent&) = default;
    friend bool operator==(const ChildComponent&, const ChildComponent&) = default;
  };
  struct CurrentSystemUdfInComponent {
    value::DeveloperDocumentId component_id;
    friend auto operator<=>(const CurrentSystemUdfInComponent&,
                            const CurrentSystemUdfInComponent&) = default;
    friend bool operator==(const CurrentSystemUdfInComponent&,
                           const CurrentSystemUdfInComponent&) = default;
  };
  using Variant =
      std::variant<ComponentArgument, Function, ChildComponent, CurrentSystemUdfInComponent>;

  Reference(Variant v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  // Throws "Invalid reference: {}" when the first piece is not `_reference`, "Invalid reference
  // {}" for a missing or unknown kind or a missing required piece (the whole text in both), and
  // the piece parsers' own errors unchanged.
  static Reference from_str(std::string_view text);

  const Variant& variant() const { return v_; }
  std::string to_string() const;
  // What a developer writes for it in a component definition: ctx.component.args.x,
  // api.messages.send, child.attr, _system.<id>.
  std::string evaluation_time_debug_str() const;
  std::string debug_string() const;

  friend std::strong_ordering operator<=>(const Reference& a, const Reference& b);
  friend bool operator==(const Reference& a, const Reference& b) { return a.v_ == b.v_; }
  friend std::ostream& operator<<(std::ostream& os, const Reference& r) {
    return os << r.to_string();
  }

 private:
  Variant v_;
};

}  // namespace quorva::common::components
