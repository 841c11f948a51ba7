#pragma once
// What a log line may carry to an operator's terminal. Messages hold text chosen by clients
// (function paths, names, arguments); written raw, an ESC or CSI in them would drive the terminal
// that shows the log (colours, cursor moves, window titles) and a carriage return would overwrite
// the line before it.
#include <string>
#include <string_view>

namespace quorva::log {

// `text` with every control character escaped, apart from line feed and tab, which the server's
// own multi-line messages use: NUL as "\0", carriage return as "\r", other C0 controls, DEL, the
// C1 controls (U+0080 to U+009F) and the bidirectional controls (U+061C, U+200E, U+200F, U+202A
// to U+202E, U+2066 to U+2069, which reorder what a terminal shows) as "\u{1b}", "\u{202e}"; a
// byte that is not part of valid UTF-8 as "\x9b"; a backslash stays as it is. Text without any
// of these is returned unchanged.
std::string escape_control_characters(std::string_view text);

// Whether `escape_control_characters` would change `text`.
bool needs_escaping(std::string_view text);

}  // namespace quorva::log
