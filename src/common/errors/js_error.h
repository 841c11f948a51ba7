#pragma once
// The error a failed JavaScript function run ends with: the thrown exception's text and its stack
// mapped back to the developer's own source files through source maps.
//
// A `JsError` is a plain value and also a layer of the error value: converted into one, it is the
// outer context over `ErrorMetadata` (BadRequest, tag "Error"), and `JsError::from_error` finds it
// there again.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/sourcemap/sourcemap.h"
#include "base/url/url.h"
#include "common/errors/frame_data.h"
#include "sync_types/module_path.h"
#include "value/value.h"

namespace quorva::errors {

// The frames of a stack in the order the trace delivered them, with the running total of their
// heap sizes.
class JsFrames {
 public:
  JsFrames() = default;
  explicit JsFrames(std::vector<FrameData> frames);
  JsFrames(const JsFrames& other);
  JsFrames& operator=(const JsFrames& other);
  JsFrames(JsFrames&&) noexcept = default;
  JsFrames& operator=(JsFrames&&) noexcept = default;

  const std::vector<FrameData>& frames() const { return frames_; }
  size_t size() const { return frames_.size(); }
  bool empty() const { return frames_.empty(); }
  const FrameData& operator[](size_t i) const { return frames_[i]; }
  auto begin() const { return frames_.begin(); }
  auto end() const { return frames_.end(); }

  // The list's capacity times the size of one frame, plus the frames' own heap sizes.
  size_t heap_size() const { return frames_.capacity() * sizeof(FrameData) + total_heap_; }
  // Each frame's line followed by a line feed.
  std::string to_string() const;
  void format(std::string& out) const;

 private:
  std::vector<FrameData> frames_;
  size_t total_heap_ = 0;
};

// Where `JsError::from_frames` finds the source map of a frame's module: given the parsed URL of
// the frame's file, none when there is no map, the parsed map otherwise. A thrown error value is
// a failed lookup.
using SourceMapLookup = std::function<std::optional<sourcemap::SourceMap>(const url::Url&)>;

class JsError final : public ErrorObjectBase<JsError> {
 public:
  // The longest message `from_frames` keeps, in bytes.
  static constexpr size_t kMaxMessageBytes = 65536;

  // A message alone: no frames (used where no stack is available).
  explicit JsError(std::string message) : message(std::move(message)) {}

  // Builds the error of a stack: every frame with a complete position is mapped through its
  // module's source map (frames whose URL does not parse, whose lookup fails or finds no map are
  // dropped; frames without a position or without a mapping stay unmapped), the runtime's own
  // frames are dropped from both ends, and the message is cut to `kMaxMessageBytes` on a
  // character boundary. Never fails; `frames` is always present. Each URL whose map is found is
  // looked up once per call. Runs the lookup synchronously on the calling thread.
  //
  // Frame positions are one-based as the engine gives them; a source map's are zero-based, so the
  // lookup is made at (line - 1, column - 1) and the mapped position is given back one-based.
  static JsError from_frames(std::string message, std::vector<FrameData> frames,
                             std::optional<value::QuorvaValue> custom_data,
                             const SourceMapLookup& lookup_source_map);
  // The same without custom data (errors that are not a thrown `QuorvaError`).
  static JsError from_frames(std::string message, std::vector<FrameData> frames,
                             const SourceMapLookup& lookup_source_map) {
    return from_frames(std::move(message), std::move(frames), std::nullopt, lookup_source_map);
  }

  // The `JsError` attached to the error value (the first found from the outermost layer inwards,
  // the root included), unchanged; otherwise an error with the chain's user-facing message and
  // neither frames nor custom data.
  static JsError from_error(Error e);
  static JsError from_error_ref(const Error& e);

  // The error value of this error: `ErrorMetadata` (BadRequest, "Error", the display text) with
  // this `JsError` as the outer context.
  Error into_error() &&;
  Error to_error() const&;

  // The message and a line feed, then each frame's line and a line feed.
  std::string display() const override;
  std::string to_string() const { return display(); }
  std::string debug_string() const { return display(); }

  // The message's capacity plus, when frames are present, the frame list's heap size.
  size_t heap_size() const;

  std::string message;
  // The data attached to a thrown `QuorvaError`; copied with the error (cheaply: values share
  // their immutable storage) and not counted in `heap_size`.
  std::optional<value::QuorvaValue> custom_data;
  std::optional<JsFrames> frames;
};

// Parses a module's source map; a map that does not parse is reported (as a bad request
// "BadSourceMap", "could not parse source map") and counts as none.
std::optional<sourcemap::SourceMap> source_map_from_slice(std::string_view bytes);

// The lookup for errors of the Node.js action process: URLs "quorva:/user/<module path>" are
// looked up in `source_maps` by canonical module path (a path without extension gets ".js"); any
// other URL has no map; a module path that does not parse fails the lookup. `source_maps` must
// outlive the returned function.
SourceMapLookup node_source_map_lookup(
    const std::map<sync_types::CanonicalizedModulePath, std::string>& source_maps);

}  // namespace quorva::errors
