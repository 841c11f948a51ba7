#include "isolate/module_map.h"

#include "base/error/panic.h"
#include "base/text/utf8.h"
#include "isolate/external_string.h"

namespace quorva::isolate {

// ---- V8ExternalString

V8ExternalString V8ExternalString::one_byte(std::shared_ptr<const std::vector<uint8_t>> latin1) {
  V8ExternalString s;
  s.kind_ = Kind::OneByte;
  s.one_byte_ = std::move(latin1);
  return s;
}

V8ExternalString V8ExternalString::two_byte(std::shared_ptr<const std::vector<uint16_t>> utf16) {
  V8ExternalString s;
  s.kind_ = Kind::TwoByte;
  s.two_byte_ = std::move(utf16);
  return s;
}

size_t V8ExternalString::length() const {
  return kind_ == Kind::OneByte ? one_byte_->size() : two_byte_->size();
}

v8::MaybeLocal<v8::String> V8ExternalString::create_v8_string(v8::Isolate* isolate) const {
  return kind_ == Kind::OneByte ? new_external_one_byte(isolate, one_byte_)
                                : new_external_two_byte(isolate, two_byte_);
}

long V8ExternalString::use_count() const {
  return kind_ == Kind::OneByte ? one_byte_.use_count() : two_byte_.use_count();
}

// ---- V8ModuleSource

namespace {

V8ExternalString convert(std::string_view utf8) {
  // First pass: the layout and the length it needs; second: the one allocation, filled.
  bool one_byte = true;
  size_t units = 0;
  for (std::string_view rest = utf8; !rest.empty();) {
    text::DecodedChar c = text::decode_utf8(rest);
    rest.remove_prefix(c.length);
    if (c.code_point >= 0x100) one_byte = false;
    units += c.code_point > 0xFFFF ? 2 : 1;
  }
  if (one_byte) {
    auto buffer = std::make_shared<std::vector<uint8_t>>();
    buffer->reserve(units);
    for (std::string_view rest = utf8; !rest.empty();) {
      text::DecodedChar c = text::decode_utf8(rest);
      rest.remove_prefix(c.length);
      buffer->push_back(static_cast<uint8_t>(c.code_point));
    }
    return V8ExternalString::one_byte(std::move(buffer));
  }
  auto buffer = std::make_shared<std::vector<uint16_t>>();
  buffer->reserve(units);
  for (std::string_view rest = utf8; !rest.empty();) {
    text::DecodedChar c = text::decode_utf8(rest);
    rest.remove_prefix(c.length);
    if (c.code_point > 0xFFFF) {
      char32_t v = c.code_point - 0x10000;
      buffer->push_back(static_cast<uint16_t>(0xD800 + (v >> 10)));
      buffer->push_back(static_cast<uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      buffer->push_back(static_cast<uint16_t>(c.code_point));
    }
  }
  return V8ExternalString::two_byte(std::move(buffer));
}

}  // namespace

V8ModuleSource::V8ModuleSource(std::string_view utf8, std::optional<std::string> source_map)
    : source_(convert(utf8)), source_map_(std::move(source_map)) {}

V8ModuleSource::V8ModuleSource(const model::modules::ModuleSource& source,
                               std::optional<std::string> source_map)
    : V8ModuleSource(source.as_str(), std::move(source_map)) {}

size_t V8ModuleSource::size() const {
  size_t total = source_.byte_size();
  if (source_map_) {
    QUORVA_CHECK(!__builtin_add_overflow(total, source_map_->size(), &total),
                 "attempt to add with overflow");
  }
  return total;
}

// ---- ModuleMap

ModuleId ModuleMap::register_module(std::string name, v8::Isolate* isolate,
                                    v8::Local<v8::Module> module, V8ModuleSourcePtr source,
                                    bool code_cache_consumed) {
  ModuleId id = modules_.size();
  total_source_size_ += source->size();
  by_name_.insert_or_assign(name, id);
  by_hash_.emplace(module->GetIdentityHash(), id);
  modules_.push_back(ModuleInfo{std::move(name), v8::Global<v8::Module>(isolate, module),
                                std::move(source), code_cache_consumed});
  return id;
}

std::optional<ModuleId> ModuleMap::get_by_name(std::string_view name) const {
  auto it = by_name_.find(std::string(name));
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

v8::MaybeLocal<v8::Module> ModuleMap::handle_by_id(v8::Isolate* isolate, ModuleId id) const {
  if (id >= modules_.size()) return {};
  return modules_[id].handle.Get(isolate);
}

std::optional<std::string> ModuleMap::name_by_handle(v8::Local<v8::Module> module) const {
  auto [begin, end] = by_hash_.equal_range(module->GetIdentityHash());
  for (auto it = begin; it != end; ++it) {
    if (modules_[it->second].handle == module) return modules_[it->second].name;
  }
  return std::nullopt;
}

const V8ModuleSource* ModuleMap::source_by_name(std::string_view name) const {
  std::optional<ModuleId> id = get_by_name(name);
  return id ? modules_[*id].source.get() : nullptr;
}

// ---- pending imports and rejections

void PendingDynamicImports::push(std::string url, v8::Isolate* isolate,
                                 v8::Local<v8::Promise::Resolver> resolver) {
  imports_.push_back(Import{std::move(url), v8::Global<v8::Promise::Resolver>(isolate, resolver)});
}

void PendingUnhandledPromiseRejections::add(v8::Isolate* isolate, v8::Local<v8::Promise> promise,
                                            v8::Local<v8::Value> reason) {
  for (Entry& e : entries_) {
    if (e.promise == promise) {
      e.reason.Reset(isolate, reason);
      return;
    }
  }
  entries_.push_back(
      Entry{v8::Global<v8::Promise>(isolate, promise), v8::Global<v8::Value>(isolate, reason)});
}

bool PendingUnhandledPromiseRejections::remove(v8::Isolate*, v8::Local<v8::Promise> promise) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->promise == promise) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace quorva::isolate
