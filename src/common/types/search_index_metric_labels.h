#pragma once
// The labels attached to the metrics of one search index.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quorva::common::types {

class SearchIndexMetricLabels {
 public:
  using IndexId = std::array<uint8_t, 16>;

  SearchIndexMetricLabels() = default;
  // A name borrowed from the caller, who keeps it alive while these labels are used.
  static SearchIndexMetricLabels borrowed(std::optional<std::string_view> name,
                                          std::optional<IndexId> index_id) {
    SearchIndexMetricLabels out;
    if (name) out.name_ = *name;
    out.index_id_ = index_id;
    return out;
  }
  static SearchIndexMetricLabels owned(std::optional<std::string> name,
                                       std::optional<IndexId> index_id) {
    SearchIndexMetricLabels out;
    if (name) out.name_ = std::move(*name);
    out.index_id_ = index_id;
    return out;
  }

  std::optional<std::string_view> name() const noexcept {
    if (const auto* b = std::get_if<std::string_view>(&name_)) return *b;
    if (const auto* o = std::get_if<std::string>(&name_)) return std::string_view(*o);
    return std::nullopt;
  }
  bool owns_name() const noexcept { return std::holds_alternative<std::string>(name_); }
  const std::optional<IndexId>& index_id() const noexcept { return index_id_; }

  // A copy that owns its name (an exact-length copy of a borrowed one), so the labels can outlive
  // the request that made them. The index id is copied as it is.
  SearchIndexMetricLabels to_owned() const {
    std::optional<std::string_view> n = name();
    return owned(n ? std::optional<std::string>(std::string(*n)) : std::nullopt, index_id_);
  }

  friend bool operator==(const SearchIndexMetricLabels& a, const SearchIndexMetricLabels& b) {
    return a.name() == b.name() && a.index_id_ == b.index_id_;
  }

 private:
  std::variant<std::monostate, std::string_view, std::string> name_;
  std::optional<IndexId> index_id_;
};

}  // namespace quorva::common::types
