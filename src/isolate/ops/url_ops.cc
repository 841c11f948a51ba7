// The parsing and serialisation behind the script's `URL`, `URLSearchParams` and `Headers`:
// "url/getUrlInfo", "url/updateUrlInfo", "url/getUrlSearchParamPairs",
// "url/stringifyUrlSearchParams", "headers/getMimeType" and "headers/normalizeName". Pure
// functions of their arguments.
#include <fmt/format.h>

#include "base/mime/mime.h"
#include "base/url/url.h"
#include "isolate/host_errors.h"
#include "isolate/ops/op_table.h"

namespace quorva::isolate::ops {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string text_arg(const OpCall& call, std::string_view op, int n) {
  v8::Local<v8::Value> value = call.arg(n);
  if (!value->IsString()) throw invalid_argument(op, n, "invalid type: expected a string");
  return from_v8<std::string>(call.context, value);
}

// The ten fields the script's URL object shows, in their order.
json::Value url_info(const url::Url& u) {
  const std::string port = u.port() ? std::to_string(*u.port()) : "";
  const std::string hostname(u.host());
  json::Object info;
  info.reserve(10);
  info.push_back("scheme", u.scheme());
  info.push_back("hash", u.fragment().value_or(""));
  info.push_back("host", port.empty() ? hostname : hostname + ":" + port);
  info.push_back("hostname", hostname);
  info.push_back("href", u.href());
  info.push_back("pathname", u.path());
  info.push_back("port", port);
  info.push_back("search", u.query().value_or(""));
  info.push_back("username", u.username());
  info.push_back("password", u.password());
  return info;
}

Pairs pairs_of(const OpCall& call, std::string_view op, int n, v8::Local<v8::Value> value) {
  if (!value->IsArray()) throw invalid_argument(op, n, "invalid type: expected a sequence");
  v8::Local<v8::Array> list = value.As<v8::Array>();
  Pairs out;
  out.reserve(list->Length());
  for (uint32_t i = 0; i < list->Length(); ++i) {
    v8::Local<v8::Value> item;
    if (!list->Get(call.context, i).ToLocal(&item)) throw errors::Error("reading a list threw");
    if (!item->IsArray() || item.As<v8::Array>()->Length() != 2) {
      throw invalid_argument(op, n, "invalid type: expected a [name, value] pair");
    }
    v8::Local<v8::Value> name, val;
    if (!item.As<v8::Array>()->Get(call.context, 0).ToLocal(&name) ||
        !item.As<v8::Array>()->Get(call.context, 1).ToLocal(&val)) {
      throw errors::Error("reading a pair threw");
    }
    if (!name->IsString() || !val->IsString()) {
      throw invalid_argument(op, n, "invalid type: expected a string");
    }
    out.emplace_back(from_v8<std::string>(call.context, name),
                     from_v8<std::string>(call.context, val));
  }
  return out;
}

Pairs pairs_arg(const OpCall& call, std::string_view op, int n) {
  return pairs_of(call, op, n, call.arg(n));
}

// The port rule of the script's setter: empty removes the port; an optional "+" and the decimal
// digits of 0 to 65535 set it; anything else changes nothing.
void update_port(url::Url& u, std::string_view text) {
  if (text.empty()) {
    u.set_port("");
    return;
  }
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 5) return;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return;
  u.set_port(std::to_string(value));
}

}  // namespace

void op_url_get_url_info(const OpCall& call) {
  constexpr std::string_view kOp = "op_url_get_url_info";
  const std::string input = text_arg(call, kOp, 1);
  std::optional<url::Url> base;
  if (!call.arg(2)->IsNullOrUndefined()) {
    const std::string base_text = text_arg(call, kOp, 2);
    base = url::Url::parse(base_text);
    if (!base) {
      throw errors::Error(JsException::type_error(fmt::format("Invalid URL: '{}'", base_text)));
    }
  }
  auto parsed = url::Url::parse(input, base ? &*base : nullptr);
  if (!parsed)
    throw errors::Error(JsException::type_error(fmt::format("Invalid URL: '{}'", input)));
  finish(call, url_info(*parsed));
}

void op_url_update_url_info(const OpCall& call) {
  constexpr std::string_view kOp = "op_url_update_url_info";
  const std::string href = text_arg(call, kOp, 1);
  v8::Local<v8::Value> update = call.arg(2);
  if (!update->IsObject() || update->IsArray()) {
    throw invalid_argument(kOp, 2, "invalid type: expected an object");
  }
  v8::Local<v8::Object> object = update.As<v8::Object>();
  v8::Local<v8::Array> keys;
  if (!object->GetOwnPropertyNames(call.context).ToLocal(&keys)) {
    throw errors::Error("reading the update's keys threw");
  }
  if (keys->Length() != 1) {
    throw invalid_argument(kOp, 2, "expected an object with exactly one key");
  }
  v8::Local<v8::Value> key_value, value;
  if (!keys->Get(call.context, 0).ToLocal(&key_value) ||
      !object->Get(call.context, key_value).ToLocal(&value)) {
    throw errors::Error("reading the update threw");
  }
  const std::string key = from_v8<std::string>(call.context, key_value);
  auto parsed = url::Url::parse(href);
  if (!parsed) throw errors::Error(fmt::format("relative URL without a base: {}", href));
  url::Url& u = *parsed;

  auto text_value = [&]() -> std::string {
    if (!value->IsString()) throw invalid_argument(kOp, 2, "invalid type: expected a string");
    return from_v8<std::string>(call.context, value);
  };
  // null for the keys that allow it.
  auto nullable_text = [&]() -> std::optional<std::string> {
    if (value->IsNull()) return std::nullopt;
    return text_value();
  };

  if (key == "hash") {
    u.set_hash(nullable_text().value_or(""));
  } else if (key == "hostname") {
    u.set_hostname(nullable_text().value_or(""));
  } else if (key == "href") {
    const std::string text = text_value();
    if (!u.set_href(text)) {
      throw errors::Error(JsException::type_error(fmt::format("Could not parse URL: {}", text)));
    }
  } else if (key == "protocol") {
    u.set_protocol(text_value());
  } else if (key == "port") {
    update_port(u, text_value());
  } else if (key == "pathname") {
    u.set_pathname(text_value());
  } else if (key == "search") {
    u.set_search(nullable_text().value_or(""));
  } else if (key == "searchParams") {
    const Pairs pairs = pairs_of(call, kOp, 2, value);
    u.set_search(pairs.empty() ? "" : url::serialize_form(pairs));
  } else {
    throw invalid_argument(kOp, 2, fmt::format("unknown URL component '{}'", key));
  }
  finish(call, url_info(u));
}

void op_url_get_url_search_param_pairs(const OpCall& call) {
  const std::string query = text_arg(call, "op_url_get_url_search_param_pairs", 1);
  json::Array out;
  for (auto& [name, value] : url::parse_form(query)) {
    out.emplace_back(json::Array{json::Value(std::move(name)), json::Value(std::move(value))});
  }
  finish(call, json::Value(std::move(out)));
}

void op_url_stringify_url_search_params(const OpCall& call) {
  const Pairs pairs = pairs_arg(call, "op_url_stringify_url_search_params", 1);
  call.set_result(v8_string(call.isolate, url::serialize_form(pairs)));
}

void op_headers_get_mime_type(const OpCall& call) {
  const std::string text = text_arg(call, "op_headers_get_mime_type", 1);
  auto parsed = mime::parse_media_type(text);
  if (!parsed) {
    call.set_result(v8::Null(call.isolate));
    return;
  }
  json::Object out;
  out.push_back("essence", parsed->essence());
  const std::string* boundary = parsed->parameter("boundary");
  out.push_back("boundary", boundary ? json::Value(*boundary) : json::Value());
  finish(call, json::Value(std::move(out)));
}

void op_headers_normalize_name(const OpCall& call) {
  const std::string name = text_arg(call, "op_headers_normalize_name", 1);
  auto normalized = mime::normalize_header_name(name);
  if (!normalized) {
    call.set_result(v8::Null(call.isolate));
    return;
  }
  call.set_result(v8_string(call.isolate, *normalized));
}

}  // namespace quorva::isolate::ops
