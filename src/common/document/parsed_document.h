#pragma once
// System documents read as their typed records.
//
// Every system table holds documents of one record type. `ParsedDocument<T>` keeps the record
// together with the id and creation time of the document it was read from; `ParseDocument<T>`
// reads one from any of the three document sources:
//   - an owned `ResolvedDocument` (consumed): T from the object; any failure gets the context
//     "Failed to parse document id: {public id}", the failure staying beneath it;
//   - a borrowed `ResolvedDocument`: the stored form is read from the borrowed object without
//     copying it (a failure there passes unchanged), then converted (a conversion failure gets the
//     same context as above);
//   - a borrowed `PackedDocument`: `_creationTime` is looked up in place ("PackedDocument is {},
//     not object", "PackedDocument missing _creationTime field", "PackedDocument has non-float64
//     _creationTime field", the creation-time checks), then the record is read straight from the
//     packed bytes, strings sharing the packed buffer; every failure passes unchanged. The id is
//     the one the packed document carries (its `_id` field is not read).
// The three give equal results for the same document when they succeed; none changes its source.
//
// A record type T joins by declaring its stored form and the conversion from it:
//   struct TableMetadata {
//     using Serialized = SerializedTableMetadata;   // a record (value/record.h)
//     static TableMetadata from_serialized(SerializedTableMetadata s);   // may validate and throw
//   };
// and, when it reads a whole object its own way, `static T from_object(value::QuorvaObject)`
// (then used by every source in place of the two steps).
#include <fmt/format.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include "base/error/error.h"
#include "common/document/creation_time.h"
#include "common/document/packed_document.h"
#include "common/document/resolved_document.h"
#include "value/document_id.h"
#include "value/record.h"
#include "value/value.h"

namespace quorva::common::document {

template <typename T>
concept SystemRecord = requires {
  typename T::Serialized;
}
&&requires(typename T::Serialized s) {
  { T::from_serialized(std::move(s)) } -> std::same_as<T>;
};

template <typename T>
concept ReadsWholeObject = requires(value::QuorvaObject o) {
  { T::from_object(std::move(o)) } -> std::same_as<T>;
};

template <typename T>
class ParsedDocument {
 public:
  using Value = T;

  ParsedDocument(value::ResolvedDocumentId id, CreationTime creation_time, T value)
      : id_(id), creation_time_(creation_time), value_(std::move(value)) {}

  const value::ResolvedDocumentId& id() const noexcept { return id_; }
  CreationTime creation_time() const noexcept { return creation_time_; }
  const T& value() const noexcept { return value_; }
  const T& operator*() const noexcept { return value_; }
  const T* operator->() const noexcept { return &value_; }
  T into_value() && { return std::move(value_); }

  // The same id and creation time with the record converted by `f`, which may throw: its error
  // passes unchanged and this parsed document is dropped.
  template <typename F>
  auto map(F&& f) && -> ParsedDocument<std::invoke_result_t<F, T&&>> {
    using U = std::invoke_result_t<F, T&&>;
    U converted = std::invoke(std::forward<F>(f), std::move(value_));
    return ParsedDocument<U>(id_, creation_time_, std::move(converted));
  }

  // "ParsedDocument { id: …, creation_time: …, value: … }", each field in its developer form.
  std::string debug_string() const requires requires(const T& t) { t.debug_string(); }
  {
    return fmt::format("ParsedDocument {{ id: {}, creation_time: {}, value: {} }}",
                       id_.debug_string(), creation_time_.debug_string(), value_.debug_string());
  }

  friend bool operator==(const ParsedDocument& a,
                         const ParsedDocument& b) requires std::equality_comparable<T> {
    return a.id_ == b.id_ && a.creation_time_ == b.creation_time_ && a.value_ == b.value_;
  }

 private:
  value::ResolvedDocumentId id_;
  CreationTime creation_time_;
  T value_;
};

// A shared parsed document of any record type, taken back out only as its own type (the
// in-memory system documents keep their first parse this way).
class AnyParsedDocument {
 public:
  AnyParsedDocument() = default;  // empty
  template <typename T>
  explicit AnyParsedDocument(std::shared_ptr<const ParsedDocument<T>> doc)
      : doc_(std::move(doc)), type_(typeid(ParsedDocument<T>)) {}

  bool empty() const noexcept { return doc_ == nullptr; }
  // The document when it is a `ParsedDocument<T>`, else null.
  template <typename T>
  std::shared_ptr<const ParsedDocument<T>> get() const {
    if (doc_ == nullptr || type_ != std::type_index(typeid(ParsedDocument<T>))) return nullptr;
    return std::static_pointer_cast<const ParsedDocument<T>>(doc_);
  }

 private:
  std::shared_ptr<const void> doc_;
  std::type_index type_ = typeid(void);
};

namespace parse_detail {

[[noreturn]] void rethrow_with_document_context(errors::Error&& e,
                                                const value::ResolvedDocumentId& id);
// `_creationTime` of a packed document, looked up in place, with the packed-path errors.
CreationTime packed_creation_time(const PackedDocument& doc);

template <SystemRecord T>
T from_object(value::QuorvaObject object) {
  if constexpr (ReadsWholeObject<T>) {
    return T::from_object(std::move(object));
  } else {
    return T::from_serialized(
        value::from_value<typename T::Serialized>(value::QuorvaValue(std::move(object))));
  }
}

}  // namespace parse_detail

template <SystemRecord T>
struct ParseDocument {
  static ParsedDocument<T> parse(ResolvedDocument&& doc) {
    value::ResolvedDocumentId id = doc.id();
    CreationTime creation_time = doc.creation_time();
    try {
      return ParsedDocument<T>(id, creation_time,
                               parse_detail::from_object<T>(std::move(doc).into_value()));
    } catch (errors::Error& e) {
      parse_detail::rethrow_with_document_context(std::move(e), id);
    }
  }

  static ParsedDocument<T> parse(const ResolvedDocument& doc) {
    if constexpr (ReadsWholeObject<T>) {
      // The object's payload is shared, not copied.
      return parse(ResolvedDocument(doc));
    } else {
      value::QuorvaValue object(doc.value());
      auto serialized = value::from_value<typename T::Serialized>(object);
      try {
        return ParsedDocument<T>(doc.id(), doc.creation_time(),
                                 T::from_serialized(std::move(serialized)));
      } catch (errors::Error& e) {
        parse_detail::rethrow_with_document_context(std::move(e), doc.id());
      }
    }
  }

  static ParsedDocument<T> parse(const PackedDocument& doc) {
    CreationTime creation_time = parse_detail::packed_creation_time(doc);
    T record = doc.value().parse([](value::serde::Deserializer& d) -> T {
      if constexpr (ReadsWholeObject<T>) {
        return T::from_object(value::read<value::QuorvaObject>(d));
      } else {
        return T::from_serialized(value::read<typename T::Serialized>(d));
      }
    });
    return ParsedDocument<T>(doc.id(), creation_time, std::move(record));
  }
};

// `ParseDocument<T>::parse(source)`.
template <SystemRecord T, typename Source>
ParsedDocument<T> parse_document(Source&& source) {
  return ParseDocument<T>::parse(std::forward<Source>(source));
}

}  // namespace quorva::common::document
