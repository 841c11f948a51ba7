#pragma once
// The record of `_canonical_urls`: the URL under which clients are to reach one public entry
// point of the deployment.
//
// Stored form: {"requestDestination": "quorvaCloud" | "quorvaSite", "url": text}. Both keys are
// required strings, each given once; other keys are skipped (and dropped when the row is
// rewritten). The URL is kept verbatim: it is not parsed, normalised or checked.
#include <string>
#include <string_view>
#include <tuple>

#include "common/http/request_destination.h"
#include "value/record.h"
#include "value/value.h"

namespace quorva::model::canonical_urls {

using common::http::RequestDestination;

struct SerializedCanonicalUrl {
  std::string request_destination;
  std::string url;
  static constexpr std::string_view kRecordName = "SerializedCanonicalUrl";
  static constexpr auto record_fields() {
    return std::tuple(
        value::field("requestDestination", &SerializedCanonicalUrl::request_destination),
        value::field("url", &SerializedCanonicalUrl::url));
  }
};

struct CanonicalUrl {
  RequestDestination request_destination = RequestDestination::QuorvaCloud;
  std::string url;

  using Serialized = SerializedCanonicalUrl;
  // Fails with "Invalid request destination: {}" for a destination text other than the two.
  static CanonicalUrl from_serialized(Serialized s);
  Serialized to_serialized() const;
  value::QuorvaObject to_object() const;

  friend bool operator==(const CanonicalUrl&, const CanonicalUrl&) = default;
};

}  // namespace quorva::model::canonical_urls
