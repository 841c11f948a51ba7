#pragma once
// A sink's URL as it may be logged or shown. Destinations are often authorised by the URL itself:
// a password or token in its userinfo ("https://user:pw@host/"), or a key in its query or
// fragment ("?api_key=...", "?code=...", "#access_token=..."). Wherever such a URL reaches a log
// line, a stored failure reason or an API view, those parts are replaced by "***"; the rest of
// the URL stays, so the destination can still be told.
#include <string>
#include <string_view>

namespace quorva::model::log_sinks {

// `url` with its userinfo as "***" and the values of its query and fragment parameters whose
// name suggests a credential (key, token, secret, password, signature, auth, credential, code,
// session) as "***". A text without "://" is returned unchanged.
std::string redact_url(std::string_view url);

// `text` with every URL in it ("scheme://" up to the next space, quote, angle bracket, backquote
// or parenthesis) redacted as `redact_url` does: for error texts that quote a URL.
std::string redact_urls_in(std::string_view text);

}  // namespace quorva::model::log_sinks
