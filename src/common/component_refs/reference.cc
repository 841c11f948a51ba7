#include "common/component_refs/reference.h"

#include <fmt/format.h>

#include "base/error/error.h"

namespace quorva::common::components {
namespace {

std::vector<std::string_view> split_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    size_t slash = text.find('/');
    out.push_back(text.substr(0, slash));
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  return out;
}

template <typename T>
void append_attributes(std::string& out, const std::vector<T>& attributes, char separator) {
  for (const auto& a : attributes) {
    out += separator;
    out += a.as_str();
  }
}

}  // namespace

Reference Reference::from_str(std::string_view text) {
  std::vector<std::string_view> pieces = split_pieces(text);
  if (pieces[0] != "_reference") {
    throw errors::Error(fmt::format("Invalid reference: {}", text));
  }
  auto invalid = [&] { return errors::Error(fmt::format("Invalid reference {}", text)); };
  if (pieces.size() < 2) throw invalid();
  std::string_view kind = pieces[1];
  if (kind == "function") {
    if (pieces.size() < 3) throw invalid();
    // Everything after the second "/" is one function path.
    std::string_view rest = text.substr(pieces[0].size() + pieces[1].size() + 2);
    return Reference(Function{sync_types::CanonicalizedUdfPath::from_str(rest)});
  }
  if (kind == "childComponent") {
    if (pieces.size() < 3) throw invalid();
    ChildComponent child{ComponentName::from_str(pieces[2]), {}};
    for (size_t i = 3; i < pieces.size(); ++i) {
      child.attributes.push_back(sync_types::PathComponent::from_str(pieces[i]));
    }
    return Reference(std::move(child));
  }
  if (kind == "componentArgument") {
    ComponentArgument arg;
    for (size_t i = 2; i < pieces.size(); ++i) {
      arg.attributes.push_back(sync_types::Identifier::from_str(pieces[i]));
    }
    return Reference(std::move(arg));
  }
  if (kind == "currentSystemUdfInComponent") {
    if (pieces.size() < 3) throw invalid();
    return Reference(CurrentSystemUdfInComponent{value::DeveloperDocumentId::from_str(pieces[2])});
  }
  throw invalid();
}

std::string Reference::to_string() const {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        std::string out;
        if constexpr (std::is_same_v<T, ComponentArgument>) {
          out = "_reference/componentArgument";
          append_attributes(out, r.attributes, '/');
        } else if constexpr (std::is_same_v<T, Function>) {
          out = "_reference/function/" + r.path.to_string();
        } else if constexpr (std::is_same_v<T, ChildComponent>) {
          out = "_reference/childComponent/" + r.component.as_str();
          append_attributes(out, r.attributes, '/');
        } else {
          out = "_reference/currentSystemUdfInComponent/" + r.component_id.encode();
        }
        return out;
      },
      v_);
}

std::string Reference::evaluation_time_debug_str() const {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        std::string out;
        if constexpr (std::is_same_v<T, ComponentArgument>) {
          out = "ctx.component.args";
          append_attributes(out, r.attributes, '.');
        } else if constexpr (std::is_same_v<T, Function>) {
          out = "api";
          append_attributes(out, r.path.module().strip().components(), '.');
          out += '.';
          out += r.path.function_name().as_str();
        } else if constexpr (std::is_same_v<T, ChildComponent>) {
          out = r.component.as_str();
          append_attributes(out, r.attributes, '.');
        } else {
          out = "_system." + r.component_id.encode();
        }
        return out;
      },
      v_);
}

std::string Reference::debug_string() const {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        auto list = [](const auto& items) {
          std::string out = "[";
          for (size_t i = 0; i < items.size(); ++i) {
            if (i > 0) out += ", ";
            out += items[i].debug_string();
          }
          return out + "]";
        };
        if constexpr (std::is_same_v<T, ComponentArgument>) {
          return "ComponentArgument { attributes: " + list(r.attributes) + " }";
        } else if constexpr (std::is_same_v<T, Function>) {
          return "Function(" + r.path.to_string() + ")";
        } else if constexpr (std::is_same_v<T, ChildComponent>) {
          return "ChildComponent { component: " + r.component.debug_string() +
                 ", attributes: " + list(r.attributes) + " }";
        } else {
          return "CurrentSystemUdfInComponent { component_id: " + r.component_id.encode() + " }";
        }
      },
      v_);
}

std::strong_ordering operator<=>(const Reference& a, const Reference& b) {
  if (a.v_.index() != b.v_.index()) return a.v_.index() <=> b.v_.index();
  return std::visit(
      [&](const auto& x) -> std::strong_ordering {
        using T = std::decay_t<decltype(x)>;
        return x <=> std::get<T>(b.v_);
      },
      a.v_);
}

}  // namespace quorva::common::components
