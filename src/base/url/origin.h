#pragma once
// The origin of a URL in the URL Standard's Unicode serialization: "scheme://host[:port]" for
// http, https, ws, wss and ftp URLs, with a Punycode host shown in Unicode; "null" for every
// other (opaque) origin. A "blob:" URL has the origin of the URL in its path when that is an
// http or https URL.
#include <string>

#include "base/url/url.h"

namespace quorva::url {

std::string unicode_origin(const Url& url);

}  // namespace quorva::url
