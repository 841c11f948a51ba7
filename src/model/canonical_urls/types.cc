#include "model/canonical_urls/types.h"

namespace quorva::model::canonical_urls {

CanonicalUrl CanonicalUrl::from_serialized(Serialized s) {
  return CanonicalUrl{common::http::request_destination_from_str(s.request_destination),
                      std::move(s.url)};
}

CanonicalUrl::Serialized CanonicalUrl::to_serialized() const {
  return Serialized{std::string(common::http::to_string(request_destination)), url};
}

value::QuorvaObject CanonicalUrl::to_object() const { return value::to_object(to_serialized()); }

}  // namespace quorva::model::canonical_urls
