// The web streams: the published implementation defines the stream classes on the global object
// (writable, configurable, not enumerable) when the runtime module is evaluated.
import "web-streams-polyfill/polyfill";
