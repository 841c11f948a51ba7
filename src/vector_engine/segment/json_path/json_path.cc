#include "vector_engine/segment/json_path/json_path.h"

#include <unicode/uchar.h>

#include <charconv>

#include "base/text/utf8.h"

namespace quorva::segment {

namespace {

bool is_bare_char(char32_t c) {
  if (c == '_' || c == '-') return true;
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The longest bare key at the start (possibly empty).
size_t bare_len(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto d = text::decode_utf8(s.substr(i));
    if (!d.valid || !is_bare_char(d.code_point)) break;
    i += d.length;
  }
  return i;
}

std::optional<std::pair<std::string_view, std::string>> raw_str(std::string_view s) {
  const size_t n = bare_len(s);
  if (n == 0) return std::nullopt;
  return std::pair{s.substr(n), std::string(s.substr(0, n))};
}

std::optional<std::pair<std::string_view, std::string>> quoted_str(std::string_view s) {
  if (s.empty() || s[0] != '"') return std::nullopt;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') return std::nullopt;
    if (s[i] == '"') return std::pair{s.substr(i + 1), std::string(s.substr(1, i - 1))};
  }
  return std::nullopt;
}

std::optional<std::pair<std::string_view, std::string>> key(std::string_view s) {
  if (auto r = raw_str(s)) return r;
  return quoted_str(s);
}

std::optional<std::pair<std::string_view, uint64_t>> number(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + n, v);
  if (ec != std::errc() || ptr != s.data() + n) return std::nullopt;
  return std::pair{s.substr(n), v};
}

std::optional<std::pair<std::string_view, JsonPathItem>> step(std::string_view s) {
  if (!s.empty() && s[0] == '.') {
    if (auto k = raw_str(s.substr(1)))
      return std::pair{k->first, JsonPathItem::make_key(k->second)};
    if (auto k = quoted_str(s.substr(1))) {
      return std::pair{k->first, JsonPathItem::make_key(k->second)};
    }
  }
  if (!s.empty() && s[0] == '[') {
    if (auto n = number(s.substr(1)); n && !n->first.empty() && n->first[0] == ']') {
      return std::pair{n->first.substr(1), JsonPathItem::make_index(n->second)};
    }
    if (s.size() >= 2 && s[1] == ']') return std::pair{s.substr(2), JsonPathItem::wildcard()};
  }
  return std::nullopt;
}

void write_key(std::string& out, std::string_view k) {
  if (is_bare_key(k)) {
    out.append(k);
  } else {
    out.push_back('"');
    out.append(k);
    out.push_back('"');
  }
}

std::string debug_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

void collect(const json::Value& v, std::span<const JsonPathItem> items,
             std::vector<const json::Value*>& out) {
  const json::Value* cur = &v;
  for (size_t i = 0; i < items.size(); ++i) {
    const JsonPathItem& item = items[i];
    switch (item.kind) {
      case JsonPathItem::Kind::kKey:
        if (!cur->is_object()) return;
        cur = cur->as_object().find(item.key);
        if (cur == nullptr) return;
        break;
      case JsonPathItem::Kind::kIndex:
        if (!cur->is_array() || cur->as_array().size() <= item.index) return;
        cur = &cur->as_array()[static_cast<size_t>(item.index)];
        break;
      case JsonPathItem::Kind::kWildcardIndex:
        if (!cur->is_array()) return;
        for (const auto& e : cur->as_array()) collect(e, items.subspan(i + 1), out);
        return;
    }
  }
  out.push_back(cur);
}

json::Value run_filter_at(const std::string& first_key, std::vector<JsonPathItem>& items,
                          const json::Value& value, const PathPredicate& keep) {
  if (value.is_object()) {
    json::Object out;
    for (const auto& m : value.as_object()) {
      items.push_back(JsonPathItem::make_key(m.key));
      JsonPathV2 p(first_key, items);
      if (keep(p, m.value)) out.push_back(m.key, run_filter_at(first_key, items, m.value, keep));
      items.pop_back();
    }
    return out;
  }
  if (value.is_array()) {
    json::Array out;
    items.push_back(JsonPathItem::wildcard());
    JsonPathV2 p(first_key, items);
    for (const auto& e : value.as_array()) {
      if (keep(p, e)) out.push_back(run_filter_at(first_key, items, e, keep));
    }
    items.pop_back();
    return out;
  }
  return value;
}

}  // namespace

bool is_bare_key(std::string_view k) { return !k.empty() && bare_len(k) == k.size(); }

std::optional<std::pair<std::string_view, JsonPathV2>> JsonPathV2::parse_prefix(
    std::string_view text) {
  auto first = key(text);
  if (!first) return std::nullopt;
  std::string_view rest = first->first;
  std::vector<JsonPathItem> items;
  while (auto s = step(rest)) {
    items.push_back(std::move(s->second));
    rest = s->first;
  }
  return std::pair{rest, JsonPathV2(std::move(first->second), std::move(items))};
}

std::optional<JsonPathV2> JsonPathV2::parse(std::string_view text) {
  auto r = parse_prefix(text);
  if (!r || !r->first.empty()) return std::nullopt;
  return std::move(r->second);
}

std::string JsonPathV2::to_string() const {
  std::string out;
  write_key(out, first_key_);
  for (const auto& item : rest_) {
    switch (item.kind) {
      case JsonPathItem::Kind::kKey:
        out.push_back('.');
        write_key(out, item.key);
        break;
      case JsonPathItem::Kind::kIndex:
        out += "[" + std::to_string(item.index) + "]";
        break;
      case JsonPathItem::Kind::kWildcardIndex:
        out += "[]";
        break;
    }
  }
  return out;
}

std::string JsonPathV2::debug() const {
  std::string out = "JsonPathV2 { first_key: " + debug_string(first_key_) + ", rest: [";
  for (size_t i = 0; i < rest_.size(); ++i) {
    if (i > 0) out += ", ";
    switch (rest_[i].kind) {
      case JsonPathItem::Kind::kKey:
        out += "Key(" + debug_string(rest_[i].key) + ")";
        break;
      case JsonPathItem::Kind::kIndex:
        out += "Index(" + std::to_string(rest_[i].index) + ")";
        break;
      case JsonPathItem::Kind::kWildcardIndex:
        out += "WildcardIndex";
        break;
    }
  }
  return out + "] }";
}

JsonPathV2 JsonPathV2::extend(const JsonPathV2& other) const {
  JsonPathV2 p = *this;
  p.rest_.push_back(JsonPathItem::make_key(other.first_key_));
  p.rest_.insert(p.rest_.end(), other.rest_.begin(), other.rest_.end());
  return p;
}

JsonPathV2 JsonPathV2::array_key() const {
  JsonPathV2 p = *this;
  if (p.rest_.empty() || p.rest_.back().kind != JsonPathItem::Kind::kWildcardIndex) {
    p.rest_.push_back(JsonPathItem::wildcard());
  }
  return p;
}

std::optional<JsonPathV2> JsonPathV2::strip_prefix(const JsonPathV2& prefix) const {
  if (first_key_ != prefix.first_key_ || prefix.rest_.size() >= rest_.size()) return std::nullopt;
  for (size_t i = 0; i < prefix.rest_.size(); ++i) {
    if (!(rest_[i] == prefix.rest_[i])) return std::nullopt;
  }
  const JsonPathItem& next = rest_[prefix.rest_.size()];
  if (next.kind != JsonPathItem::Kind::kKey) return std::nullopt;
  return JsonPathV2(
      next.key,
      std::vector<JsonPathItem>(
          rest_.begin() + static_cast<std::ptrdiff_t>(prefix.rest_.size() + 1), rest_.end()));
}

bool JsonPathV2::check_include_pattern(const JsonPathV2& other) const {
  if (first_key_ != other.first_key_) return false;
  const size_t n = std::min(rest_.size(), other.rest_.size());
  for (size_t i = 0; i < n; ++i) {
    if (!(rest_[i] == other.rest_[i])) return false;
  }
  return true;
}

bool JsonPathV2::check_exclude_pattern(const JsonPathV2& other) const {
  if (first_key_ != other.first_key_ || rest_.size() > other.rest_.size()) return false;
  for (size_t i = 0; i < rest_.size(); ++i) {
    if (!(rest_[i] == other.rest_[i])) return false;
  }
  return true;
}

std::vector<const json::Value*> JsonPathV2::value_get(const json::Object& payload) const {
  std::vector<const json::Value*> out;
  const json::Value* first = payload.find(first_key_);
  if (first != nullptr) collect(*first, rest_, out);
  return out;
}

bool JsonPathV2::is_affected_by_value_set(const json::Object& payload,
                                          const JsonPathV2* key) const {
  if (key == nullptr) return payload.find(first_key_) != nullptr;
  if (first_key_ != key->first_key_) return false;
  using K = JsonPathItem::Kind;
  for (size_t i = 0; i < key->rest_.size(); ++i) {
    if (i >= rest_.size()) return true;
    const JsonPathItem& mine = rest_[i];
    const JsonPathItem& theirs = key->rest_[i];
    if (mine.kind == K::kKey && theirs.kind == K::kKey) {
      if (mine.key != theirs.key) return false;
    } else if (mine.kind == K::kIndex && theirs.kind == K::kIndex) {
      if (mine.index != theirs.index) return false;
    } else if (mine.kind != K::kKey && theirs.kind != K::kKey) {
      // an index against a whole-array step, or two whole-array steps
    } else {
      return true;
    }
  }
  if (rest_.size() <= key->rest_.size()) return true;
  const JsonPathItem& next = rest_[key->rest_.size()];
  if (next.kind != K::kKey) return true;
  return payload.find(next.key) != nullptr;
}

size_t JsonPathV2Hash::operator()(const JsonPathV2& p) const {
  size_t h = std::hash<std::string>{}(p.first_key());
  for (const auto& item : p.rest()) {
    size_t x = static_cast<size_t>(item.kind);
    if (item.kind == JsonPathItem::Kind::kKey) x ^= std::hash<std::string>{}(item.key);
    if (item.kind == JsonPathItem::Kind::kIndex) x ^= std::hash<uint64_t>{}(item.index);
    h = h * 1099511628211ull ^ x;
  }
  return h;
}

void merge_map(json::Object& target, const json::Object& source) {
  for (const auto& m : source) {
    if (m.value.is_null()) {
      auto& members = target.members();
      for (size_t i = 0; i < members.size(); ++i) {
        if (members[i].key == m.key) {
          // The last member takes the removed member's place.
          if (i + 1 != members.size()) members[i] = std::move(members.back());
          members.pop_back();
          break;
        }
      }
    } else {
      target.set(m.key, m.value);
    }
  }
}

void value_set_map(std::string_view key, std::span<const JsonPathItem> items, json::Object& target,
                   const json::Object& source) {
  if (json::Value* existing = target.find(key)) {
    value_set(items, *existing, source);
    return;
  }
  json::Value fresh;
  value_set(items, fresh, source);
  target.push_back(std::string(key), std::move(fresh));
}

void value_set(std::span<const JsonPathItem> items, json::Value& target,
               const json::Object& source) {
  json::Value* x = &target;
  for (size_t i = 0; i < items.size(); ++i) {
    const JsonPathItem& item = items[i];
    switch (item.kind) {
      case JsonPathItem::Kind::kKey:
        if (!x->is_object()) *x = json::Object{};
        value_set_map(item.key, items.subspan(i + 1), x->as_object(), source);
        return;
      case JsonPathItem::Kind::kIndex:
        if (x->is_array()) {
          auto& a = x->as_array();
          if (a.size() > item.index) {
            x = &a[static_cast<size_t>(item.index)];
            continue;
          }
          return;
        }
        *x = json::Array{};
        return;
      case JsonPathItem::Kind::kWildcardIndex:
        if (x->is_array()) {
          for (auto& e : x->as_array()) value_set(items.subspan(i + 1), e, source);
        } else {
          *x = json::Array{};
        }
        return;
    }
  }
  if (!x->is_object()) *x = json::Object{};
  merge_map(x->as_object(), source);
}

json::Object value_filter(const json::Object& payload, const PathPredicate& keep) {
  json::Object out;
  for (const auto& m : payload) {
    JsonPathV2 path(m.key);
    if (!keep(path, m.value)) continue;
    std::vector<JsonPathItem> items;
    out.push_back(m.key, run_filter_at(m.key, items, m.value, keep));
  }
  return out;
}

}  // namespace quorva::segment
