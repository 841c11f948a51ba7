#include "common/errors/js_error.h"

#include <limits>
#include <unordered_map>
#include <utility>

#include "base/log/log.h"
#include "base/text/utf8.h"
#include "common/errors/report.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"

namespace quorva::errors {

namespace {

constexpr std::string_view kLogTarget = "common::errors";

size_t sum_heap(const std::vector<FrameData>& frames) {
  size_t total = 0;
  for (const auto& f : frames) total += f.heap_size();
  return total;
}

uint32_t saturating_add(uint32_t a, uint64_t b) {
  uint64_t sum = a + b;
  return sum > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                    : static_cast<uint32_t>(sum);
}

// Rewrites the frame's position from the map; false when no mapping lies at or before it.
bool map_frame(FrameData& frame, const url::Url& url, const sourcemap::SourceMap& map) {
  const uint32_t line = *frame.line_number;
  const uint32_t column = *frame.column_number;
  // The engine counts from 1, the map from 0; a position of 0 lies before every mapping.
  const sourcemap::Token* token =
      (line == 0 || column == 0) ? nullptr : map.lookup(line - 1, column - 1);
  if (token == nullptr) {
    log::debug(kLogTarget, "Failed to find token for {}:{}:{}", *frame.file_name, line, column);
    return false;
  }
  // A range mapping carries the distance from its own generated column into the source; a range
  // ends with its line, so one found on an earlier line adds nothing.
  uint64_t offset = 0;
  if (token->is_range && token->generated_line == line - 1) {
    offset = (column - 1) - token->generated_column;
  }
  if (auto source = map.source_name(*token)) {
    frame.file_name = std::move(*source);
  } else {
    frame.file_name = url.href();
  }
  frame.line_number = saturating_add(token->source_line, 1);
  frame.column_number = saturating_add(saturating_add(token->source_column, offset), 1);
  return true;
}

}  // namespace

JsFrames::JsFrames(std::vector<FrameData> frames)
    : frames_(std::move(frames)), total_heap_(sum_heap(frames_)) {}

JsFrames::JsFrames(const JsFrames& other)
    : frames_(other.frames_), total_heap_(sum_heap(frames_)) {}

JsFrames& JsFrames::operator=(const JsFrames& other) {
  if (this != &other) {
    frames_ = other.frames_;
    total_heap_ = sum_heap(frames_);
  }
  return *this;
}

void JsFrames::format(std::string& out) const {
  for (const auto& f : frames_) {
    f.format(out);
    out += '\n';
  }
}

std::string JsFrames::to_string() const {
  std::string out;
  format(out);
  return out;
}

std::string JsError::display() const {
  std::string out = message;
  out += '\n';
  if (frames) frames->format(out);
  return out;
}

size_t JsError::heap_size() const {
  return message.capacity() + (frames ? frames->heap_size() : 0);
}

JsError JsError::from_frames(std::string message, std::vector<FrameData> frames,
                             std::optional<value::QuorvaValue> custom_data,
                             const SourceMapLookup& lookup_source_map) {
  std::vector<FrameData> kept;
  kept.reserve(frames.size());
  // Parsed maps of this call, by URL text.
  std::unordered_map<std::string, sourcemap::SourceMap> cache;

  for (auto& frame : frames) {
    if (frame.file_name && frame.line_number && frame.column_number) {
      auto url = url::Url::parse(*frame.file_name);
      if (!url) {
        log::warn(kLogTarget, "Skipping frame with invalid file_name: {}", *frame.file_name);
        continue;
      }
      auto cached = cache.find(url->href());
      if (cached == cache.end()) {
        std::optional<sourcemap::SourceMap> found;
        try {
          found = lookup_source_map(*url);
        } catch (...) {
          Error e = current_exception_as_error();
          e.context(ErrorMetadata::operational_internal_server_error());
          e.context("Failed to lookup source_map");
          report_error_sync(e);
          continue;
        }
        if (!found) {
          log::debug(kLogTarget, "Missing source map for {}", url->href());
          continue;
        }
        cached = cache.emplace(url->href(), std::move(*found)).first;
      }
      map_frame(frame, *url, cached->second);
    } else {
      log::debug(kLogTarget, "Skipping incomplete frame: {}", frame.debug_string());
    }
    // The runtime's own frames before the first developer frame are left out.
    if (kept.empty() && frame.is_omittable_internal_frame()) continue;
    kept.push_back(std::move(frame));
  }
  while (!kept.empty() && kept.back().is_omittable_internal_frame()) kept.pop_back();

  message.resize(text::utf8_prefix(message, kMaxMessageBytes).size());
  JsError error(std::move(message));
  error.custom_data = std::move(custom_data);
  error.frames.emplace(std::move(kept));
  return error;
}

JsError JsError::from_error(Error e) { return from_error_ref(e); }

JsError JsError::from_error_ref(const Error& e) {
  if (const auto* js = e.find<JsError>()) return *js;
  return JsError(user_facing_message(e));
}

Error JsError::into_error() && {
  std::string text = display();
  return Error(ErrorMetadata::bad_request("Error", ErrorText(std::move(text))))
      .context(std::move(*this));
}

Error JsError::to_error() const& { return JsError(*this).into_error(); }

std::optional<sourcemap::SourceMap> source_map_from_slice(std::string_view bytes) {
  try {
    return sourcemap::SourceMap::parse(bytes);
  } catch (Error& e) {
    e.context(ErrorMetadata::bad_request("BadSourceMap", "could not parse source map"));
    report_error_sync(e);
    return std::nullopt;
  }
}

SourceMapLookup node_source_map_lookup(
    const std::map<sync_types::CanonicalizedModulePath, std::string>& source_maps) {
  return [&source_maps](const url::Url& url) -> std::optional<sourcemap::SourceMap> {
    constexpr std::string_view kUserPrefix = "/user/";
    if (!url.href().starts_with("quorva:/") || !url.path().starts_with(kUserPrefix)) {
      return std::nullopt;
    }
    auto path = sync_types::CanonicalizedModulePath::from_str(url.path().substr(kUserPrefix.size()));
    auto it = source_maps.find(path);
    if (it == source_maps.end()) return std::nullopt;
    return source_map_from_slice(it->second);
  };
}

}  // namespace quorva::errors
