#include "value/json_text_serde.h"

#include <optional>
#include <utility>

#include "base/error/error.h"
#include "errors/error_metadata.h"
#include "value/serde_error.h"

namespace quorva::value {

namespace {

class KeyDeserializer final : public serde::Deserializer {
 public:
  void deserialize_any(serde::Visitor& v) override { v.visit_str(*key); }
  void deserialize_string(serde::Visitor& v) override { v.visit_string(std::string(*key)); }
  const std::string* key = nullptr;
};

class TextSeqAccess final : public serde::SeqAccess {
 public:
  TextSeqAccess(json::Reader& r, const json::PathStep* step) : r_(r), parent_(step) {}

  serde::Deserializer* next_element() override {
    skip_unread();
    if (ended_ || !r_.next_element()) {
      ended_ = true;
      current_.reset();
      return nullptr;
    }
    if (parent_ != nullptr) step_.emplace(parent_->index(count_));
    ++count_;
    current_.emplace(r_, parent_ != nullptr ? &*step_ : nullptr);
    return &*current_;
  }

  // After the visitor: elements it did not take are counted and refused.
  void finish() {
    skip_unread();
    if (ended_) return;
    size_t taken = count_;
    size_t total = count_;
    while (r_.next_element()) {
      r_.skip_value();
      ++total;
    }
    ended_ = true;
    if (total > taken) {
      r_.fail_data(json::invalid_length(
          total,
          taken == 1 ? "1 element in sequence" : std::to_string(taken) + " elements in sequence"));
    }
  }

 private:
  // An element handed out but never asked for is passed over.
  void skip_unread() {
    if (current_.has_value() && !current_->used()) r_.skip_value();
    current_.reset();
  }

  json::Reader& r_;
  const json::PathStep* parent_;
  std::optional<json::PathStep> step_;
  std::optional<JsonTextDeserializer> current_;
  size_t count_ = 0;
  bool ended_ = false;
};

class TextMapAccess final : public serde::MapAccess {
 public:
  TextMapAccess(json::Reader& r, const json::PathStep* step) : r_(r), parent_(step) {}

  serde::Deserializer* next_key() override {
    skip_unread();
    if (ended_ || !r_.next_member(key_text_)) {
      ended_ = true;
      return nullptr;
    }
    pending_ = true;
    key_.key = &key_text_;
    return &key_;
  }

  serde::Deserializer& next_value() override {
    if (!pending_) throw errors::Error("value is missing");
    pending_ = false;
    if (parent_ != nullptr) step_.emplace(parent_->name(key_text_));
    value_.emplace(r_, parent_ != nullptr ? &*step_ : nullptr);
    return *value_;
  }

  // After the visitor: members it did not take are passed over.
  void finish() {
    skip_unread();
    if (ended_) return;
    while (r_.next_member(key_text_)) r_.skip_value();
    ended_ = true;
  }

 private:
  void skip_unread() {
    if (pending_ || (value_.has_value() && !value_->used())) r_.skip_value();
    pending_ = false;
    value_.reset();
  }

  json::Reader& r_;
  const json::PathStep* parent_;
  std::string key_text_;
  KeyDeserializer key_;
  bool pending_ = false;
  std::optional<json::PathStep> step_;
  std::optional<JsonTextDeserializer> value_;
  bool ended_ = false;
};

}  // namespace

template <typename F>
void JsonTextDeserializer::guarded(F&& f) {
  used_ = true;
  try {
    f();
  } catch (errors::Error& e) {
    if (e.find<json::JsonError>() == nullptr && e.find<errors::ErrorMetadata>() == nullptr) {
      // A record's refusal (or another reader failure) becomes a data error here, where the
      // reader stands, so that it carries a position and a path like the reader's own errors.
      // Errors with metadata (a value over its size limit) keep it and pass unchanged.
      try {
        r_->fail_data(e.display());
      } catch (errors::Error& data) {
        if (step_ != nullptr) json::record_path(data, *step_);
        throw data;
      }
    }
    if (step_ != nullptr) json::record_path(e, *step_);
    throw;
  }
}

void JsonTextDeserializer::dispatch(serde::Visitor& v, bool owned_string) {
  json::Reader& r = *r_;
  switch (r.peek()) {
    case json::Kind::kNull:
      r.read_null();
      v.visit_unit();
      return;
    case json::Kind::kBool:
      v.visit_bool(r.read_bool());
      return;
    case json::Kind::kNumber: {
      json::Number n = r.read_number();
      if (n.kind() == json::NumberKind::kUnsigned) {
        v.visit_u64(*n.as_u64());
      } else if (n.kind() == json::NumberKind::kSigned) {
        v.visit_i64(*n.as_i64());
      } else {
        v.visit_f64(n.as_double());
      }
      return;
    }
    case json::Kind::kString: {
      if (owned_string) {
        v.visit_string(r.read_string());
      } else {
        std::string scratch;
        v.visit_str(r.read_string(scratch));
      }
      return;
    }
    case json::Kind::kArray: {
      r.begin_array();
      TextSeqAccess seq(r, step_);
      v.visit_seq(seq);
      seq.finish();
      return;
    }
    case json::Kind::kObject: {
      r.begin_object();
      TextMapAccess map(r, step_);
      v.visit_map(map);
      map.finish();
      return;
    }
  }
}

void JsonTextDeserializer::deserialize_any(serde::Visitor& v) {
  guarded([&] { dispatch(v, false); });
}

void JsonTextDeserializer::deserialize_string(serde::Visitor& v) {
  guarded([&] { dispatch(v, true); });
}

void JsonTextDeserializer::deserialize_ignored_any(serde::Visitor& v) {
  guarded([&] {
    r_->skip_value();
    v.visit_unit();
  });
}

void JsonTextDeserializer::deserialize_option(serde::Visitor& v) {
  guarded([&] {
    if (r_->peek() == json::Kind::kNull) {
      r_->read_null();
      v.visit_none();
    } else {
      v.visit_some(*this);
    }
  });
}

}  // namespace quorva::value
