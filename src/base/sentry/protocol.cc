#include "base/sentry/protocol.h"

#include <fmt/format.h>

#include <charconv>

#include "base/json/json.h"

namespace quorva::sentry {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::warning:
      return "warning";
    case Level::error:
      return "error";
    case Level::fatal:
      return "fatal";
  }
  return "error";
}

Uuid Uuid::v4(uint64_t high, uint64_t low) {
  Uuid id;
  for (int i = 0; i < 8; ++i) {
    id.bytes[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
    id.bytes[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
  }
  id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0f) | 0x40);  // version 4
  id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return id;
}

std::string Uuid::simple() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

std::string Uuid::hyphenated() const {
  std::string s = simple();
  return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) +
         "-" + s.substr(20);
}

bool Uuid::is_nil() const {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::optional<uint64_t> parse_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// "file", "file:line" or "file:line:column"; the numbers are taken from the right so that file
// names holding a colon survive.
void parse_location(std::string_view loc, Frame& frame) {
  std::optional<uint64_t> first, second;
  size_t colon = loc.rfind(':');
  if (colon != std::string_view::npos) {
    if (auto n = parse_number(loc.substr(colon + 1))) {
      second = n;
      loc = loc.substr(0, colon);
      colon = loc.rfind(':');
      if (colon != std::string_view::npos) {
        if (auto m = parse_number(loc.substr(colon + 1))) {
          first = m;
          loc = loc.substr(0, colon);
        }
      }
    }
  }
  if (first) {
    frame.lineno = first;
    frame.colno = second;
  } else {
    frame.lineno = second;
  }
  if (!loc.empty()) frame.filename = std::string(loc);
}

// Error texts may hold bytes that are not UTF-8 (file contents, driver messages); the protocol
// wants UTF-8, so each invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80           ? 1
                 : (b >> 5) == 0x6  ? 2
                 : (b >> 4) == 0xe  ? 3
                 : (b >> 3) == 0x1e ? 4
                                    : 0;
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 0x2;
    if (ok && len > 1) {
      uint32_t cp = b & (0xff >> (len + 1));
      for (size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

void write_text(json::Writer& w, std::string_view s) { w.string(utf8_lossy(s)); }

void write_stacktrace(json::Writer& w, const Stacktrace& trace) {
  w.begin_object().key("frames").begin_array();
  for (const Frame& f : trace.frames) {
    w.begin_object();
    if (f.function) write_text(w.key("function"), *f.function);
    if (f.filename) write_text(w.key("filename"), *f.filename);
    if (f.lineno) w.key("lineno").uint64(*f.lineno);
    if (f.colno) w.key("colno").uint64(*f.colno);
    if (f.in_app) w.key("in_app").boolean(*f.in_app);
    w.end_object();
  }
  w.end_array().end_object();
}

}  // namespace

std::string event_to_json(const Event& event) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("event_id").string(event.event_id.simple());
  if (event.timestamp) w.key("timestamp").number(*event.timestamp);
  w.key("platform").string(event.platform);
  w.key("level").string(level_name(event.level));
  if (event.server_name) write_text(w.key("server_name"), *event.server_name);
  if (event.release) write_text(w.key("release"), *event.release);
  if (event.environment) write_text(w.key("environment"), *event.environment);
  if (!event.exceptions.empty()) {
    w.key("exception").begin_object().key("values").begin_array();
    for (const Exception& e : event.exceptions) {
      w.begin_object();
      write_text(w.key("type"), e.type);
      if (e.value) write_text(w.key("value"), *e.value);
      if (e.stacktrace) write_stacktrace(w.key("stacktrace"), *e.stacktrace);
      w.end_object();
    }
    w.end_array().end_object();
  }
  if (!event.threads.empty()) {
    w.key("threads").begin_object().key("values").begin_array();
    for (const Thread& t : event.threads) {
      w.begin_object();
      if (t.name) write_text(w.key("name"), *t.name);
      if (t.stacktrace) write_stacktrace(w.key("stacktrace"), *t.stacktrace);
      w.end_object();
    }
    w.end_array().end_object();
  }
  if (!event.tags.empty()) {
    w.key("tags").begin_object();
    for (const auto& [key, value] : event.tags) write_text(w.key(utf8_lossy(key)), value);
    w.end_object();
  }
  if (event.user_id) {
    w.key("user").begin_object();
    write_text(w.key("id"), *event.user_id);
    w.end_object();
  }
  w.key("sdk")
      .begin_object()
      .key("name")
      .string("quorva-native")
      .key("version")
      .string("0.1.0")
      .end_object();
  w.end_object();
  return out;
}

std::optional<Stacktrace> parse_stacktrace(std::string_view text) {
  std::vector<Frame> frames;  // most recent first, as written
  bool in_frame = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t colon = line.find(": ");
    if (colon != std::string_view::npos && parse_number(line.substr(0, colon))) {
      Frame frame;
      std::string_view function = trim(line.substr(colon + 2));
      if (!function.empty()) frame.function = std::string(function);
      frames.push_back(std::move(frame));
      in_frame = true;
    } else if (in_frame && line.substr(0, 3) == "at ") {
      parse_location(trim(line.substr(3)), frames.back());
      in_frame = false;  // one location per frame
    }
  }
  if (frames.empty()) return std::nullopt;
  Stacktrace trace;
  trace.frames.assign(frames.rbegin(), frames.rend());
  return trace;
}

}  // namespace quorva::sentry
