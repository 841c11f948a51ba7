// Fuzz target for reading sync client messages from a WebSocket text frame. Besides "no crash, no
// sanitizer report" it checks:
// - every refusal is an errors::Error (never another exception) with a non-empty message;
// - reading is a pure function of the tree: a second reading of the same tree ends the same way;
// - the argument texts kept by an accepted message are JSON that reads back to the tree they came
//   from, and an accepted Connect keeps the client's close reason as given (the empty text
//   included) or says "unknown" when the client gave none.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"
#include "sync_types/client_messages.h"

namespace {

using quorva::errors::Error;
namespace json = quorva::json;
namespace st = quorva::sync_types;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_args(const st::SerializedArgs& args) {
  json::Value v = json::parse(args.get());
  check(json::to_string(v) == args.get());
}

// The close reason an accepted Connect must carry.
std::string expected_close_reason(const json::Value& tree) {
  for (const json::Member& m : tree.as_object().members()) {
    if (m.key == "lastCloseReason" && m.value.is_string()) return m.value.as_string();
  }
  return "unknown";
}

// "<accepted>" or the refusal's text.
std::string read_once(const json::Value& tree) {
  try {
    st::ClientMessage m = st::ClientMessage::try_from(tree);
    if (auto* c = std::get_if<st::ClientMessage::Connect>(&m.kind)) {
      check(c->last_close_reason == expected_close_reason(tree));
    }
    if (auto* mu = std::get_if<st::ClientMessage::Mutation>(&m.kind)) check_args(mu->args);
    if (auto* a = std::get_if<st::ClientMessage::Action>(&m.kind)) check_args(a->args);
    if (auto* q = std::get_if<st::ClientMessage::ModifyQuerySet>(&m.kind)) {
      for (const st::QuerySetModification& mod : q->modifications) {
        if (auto* add = std::get_if<st::QuerySetModification::Add>(&mod.kind)) check_args(add->query.args);
      }
    }
    return "<accepted>";
  } catch (const Error& e) {
    std::string message = e.what();
    check(!message.empty() && message != "<accepted>");
    return message;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  json::Value tree;
  try {
    tree = json::parse(text);
  } catch (const Error&) {
    return 0;  // not JSON: the endpoint refuses it before any message is read
  }
  check(read_once(tree) == read_once(tree));
  return 0;
}
