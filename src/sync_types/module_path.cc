#include "sync_types/module_path.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/error/error.h"
#include "base/text/utf8.h"
#include "common/components/text_forms.h"

namespace quorva::sync_types {

namespace {

using errors::Error;

constexpr size_t kMaxPathComponentLength = 64;

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

enum class ComponentKind { root, current, parent, normal };

struct Component {
  ComponentKind kind;
  std::string_view text;
  // Offset just past the component in the path text.
  size_t end;
};

std::vector<Component> split_components(std::string_view text) {
  std::vector<Component> out;
  size_t start = 0;
  if (!text.empty() && text.front() == '/') {
    out.push_back({ComponentKind::root, text.substr(0, 1), 1});
    start = 1;
  }
  for (;;) {
    size_t slash = text.find('/', start);
    size_t stop = slash == std::string_view::npos ? text.size() : slash;
    std::string_view piece = text.substr(start, stop - start);
    if (piece == "..") {
      out.push_back({ComponentKind::parent, piece, stop});
    } else if (piece == ".") {
      // Only a leading "." of a relative path counts; interior ones are dropped.
      if (start == 0) out.push_back({ComponentKind::current, piece, stop});
    } else if (!piece.empty()) {
      out.push_back({ComponentKind::normal, piece, stop});
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

struct FileName {
  std::string_view name;
  size_t end;
  // The text after the last "." (possibly empty), unless the name starts with that ".".
  std::optional<std::string_view> extension;
};

std::optional<FileName> file_name(std::string_view text) {
  auto components = split_components(text);
  if (components.empty() || components.back().kind != ComponentKind::normal) return std::nullopt;
  FileName f{components.back().text, components.back().end, std::nullopt};
  size_t dot = f.name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) f.extension = f.name.substr(dot + 1);
  return f;
}

std::string canonical_text(std::string_view text, const FileName& f) {
  if (f.extension) return std::string(text);
  std::string out(text.substr(0, f.end));
  out += ".js";
  return out;
}

}  // namespace

void check_valid_path_component(std::string_view text) {
  if (text.size() > kMaxPathComponentLength) {
    // The shown prefix cut back to a character boundary.
    throw Error(fmt::format("Path component is too long ({} > maximum {}): {}...", text.size(),
                            kMaxPathComponentLength,
                            text::utf8_prefix(text, kMaxPathComponentLength)));
  }
  bool has_alnum = false;
  for (char c : text) {
    if (c == '.') continue;
    if (!is_alnum(c) && c != '_') {
      throw Error(fmt::format(
          "Path component {} can only contain alphanumeric characters, underscores, or periods.",
          text));
    }
    has_alnum = has_alnum || is_alnum(c);
  }
  if (!has_alnum) {
    throw Error(
        fmt::format("Path component {} must have at least one alphanumeric character.", text));
  }
}

PathComponent PathComponent::from_str(std::string_view text) {
  check_valid_path_component(text);
  return PathComponent(std::string(text));
}

std::string PathComponent::debug_string() const {
  return "PathComponent(" + common::components::quote_text(text_) + ")";
}

ModulePath ModulePath::from_str(std::string_view text) {
  auto f = file_name(text);
  if (!f) throw Error(fmt::format("Module path {} doesn't have a filename.", text));
  if (f->extension && *f->extension != "js") {
    throw Error(fmt::format("Module path ({}) has an extension that isn't 'js'.", text));
  }
  ModulePath path;
  auto components = split_components(text);
  auto normal_at = [&](size_t i, std::string_view name) {
    return i < components.size() && components[i].kind == ComponentKind::normal &&
           components[i].text == name;
  };
  path.is_system_ = normal_at(0, "_system");
  path.is_deps_ = normal_at(0, "_deps") || (normal_at(0, "actions") && normal_at(1, "_deps"));

  std::string canonical = canonical_text(text, *f);
  for (const auto& c : split_components(canonical)) {
    if (c.kind != ComponentKind::normal) {
      throw Error(fmt::format("Invalid path component in {}", text));
    }
    check_valid_path_component(c.text);
  }
  path.is_http_ = canonical == "http.js";
  path.is_cron_ = canonical == "crons.js";
  path.text_ = std::string(text);
  return path;
}

CanonicalizedModulePath ModulePath::canonicalize() const {
  ModulePath copy = *this;
  copy.text_ = canonical_text(text_, *file_name(text_));
  return CanonicalizedModulePath(std::move(copy));
}

CanonicalizedModulePath ModulePath::assume_canonicalized() const {
  auto f = file_name(text_);
  if (!f || !f->extension) {
    throw Error(
        fmt::format("Path {} doesn't have an extension.", common::components::quote_text(text_)));
  }
  if (*f->extension != "js") {
    throw Error(fmt::format("Path {} doesn't have a '.js' extension.",
                            common::components::quote_text(text_)));
  }
  return CanonicalizedModulePath(*this);
}

std::vector<PathComponent> ModulePath::components() const {
  std::vector<PathComponent> out;
  for (const auto& c : split_components(text_)) {
    try {
      out.push_back(PathComponent::from_str(c.text));
    } catch (Error& e) {
      throw std::move(e).context(fmt::format("Invalid component {} in module path {}",
                                             common::components::quote_text(c.text), text_));
    }
  }
  return out;
}

CanonicalizedModulePath::CanonicalizedModulePath(ModulePath path) : path_(std::move(path)) {
  for (const auto& c : split_components(path_.text_)) key_.emplace_back(c.text);
}

CanonicalizedModulePath CanonicalizedModulePath::from_str(std::string_view text) {
  return ModulePath::from_str(text).canonicalize();
}

ModulePath CanonicalizedModulePath::strip() const {
  ModulePath out = path_;
  auto f = file_name(path_.text_);
  if (f && f->extension == "js") out.text_ = path_.text_.substr(0, f->end - 3);
  return out;
}

bool operator==(const CanonicalizedModulePath& a, const CanonicalizedModulePath& b) {
  return a.key_ == b.key_ && a.is_system() == b.is_system() && a.is_deps() == b.is_deps() &&
         a.is_http() == b.is_http() && a.is_cron() == b.is_cron();
}

std::strong_ordering operator<=>(const CanonicalizedModulePath& a,
                                 const CanonicalizedModulePath& b) {
  if (auto c = a.key_ <=> b.key_; c != 0) return c;
  if (auto c = a.is_system() <=> b.is_system(); c != 0) return c;
  if (auto c = a.is_deps() <=> b.is_deps(); c != 0) return c;
  if (auto c = a.is_http() <=> b.is_http(); c != 0) return c;
  return a.is_cron() <=> b.is_cron();
}

size_t CanonicalizedModulePath::hash() const {
  size_t h = 0;
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  for (const auto& k : key_) mix(std::hash<std::string>()(k));
  mix(static_cast<size_t>(is_system()) | static_cast<size_t>(is_deps()) << 1 |
      static_cast<size_t>(is_http()) << 2 | static_cast<size_t>(is_cron()) << 3);
  return h;
}

}  // namespace quorva::sync_types
