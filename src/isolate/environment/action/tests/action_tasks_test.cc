// The asynchronous operations of actions in real isolates, from the script's side: `fetch` to a
// loopback Node server (the response and its streamed body, a request body, the abort signal
// before and during the body, an unreachable host), timers in deadline order, stored files written
// and read back, and multipart forms.
#include <gtest/gtest.h>

#include "common/http/fetch/proxied_fetch_client.h"
#include "isolate/environment/action/tests/action_test_fixture.h"
#include "isolate/environment/action/tests/fetch_peer.h"
#include "isolate/environment/action/tests/file_entries.h"

namespace quorva::isolate::action {
namespace {
namespace action_tasks_test {

using isolate::testing::module;
using testing::action_fn;
using testing::FetchPeer;

class ActionTasksTest : public testing::ActionFixture {
 protected:
  void SetUp() override {
    callbacks_ = std::make_shared<testing::FileEntries>();
    ActionFixture::SetUp();
  }
  static std::string url_args(std::string_view path) {
    return "{\"url\":\"" + FetchPeer::get().url(path) + "\"}";
  }
};

TEST_P(ActionTasksTest, Fetch) {
  push({module(
      "f.js",
      action_fn("get",
                "const r = await fetch(args.url); const chunks = []; "
                "for await (const c of r.body) chunks.push(c.length); "
                "return [r.status, r.statusText, r.headers.get('x-quorva'), chunks.join()];") +
          action_fn("post",
                    "const r = await fetch(args.url, { method: 'POST', body: 'hello', "
                    "headers: { 'X-Quorva': 'yes' } }); return [r.status, await r.text()];") +
          action_fn("abortBeforeHead",
                    "const c = new AbortController(); setTimeout(() => c.abort(), 50); "
                    "try { await fetch(args.url, { signal: c.signal }); return 'answered'; } "
                    "catch (e) { return `${e.name}: ${e.message}`; }") +
          action_fn("abortDuringBody",
                    "const c = new AbortController(); const r = await fetch(args.url, { signal: "
                    "c.signal }); setTimeout(() => c.abort(), 50); "
                    "try { await r.text(); return 'ended'; } catch (e) { return e.name; }") +
          // The query of the URL, which can hold a secret, is left out of the message.
          action_fn("unreachable",
                    "try { await fetch(args.url + '?key=secret'); return 'answered'; } "
                    "catch (e) { return [e.name, e.message.includes(args.url), "
                    "e.message.includes('secret')]; }"))});
  // The three pieces arrive as the server writes them, 20 ms apart.
  EXPECT_EQ(run_action("f.js:get", url_args("/chunks")).value(), R"([200.0,"OK","1, 2","1,2,3"])");
  EXPECT_EQ(run_action("f.js:post", url_args("/echo")).value(), R"([201.0,"POST|yes|hello"])");
  EXPECT_EQ(run_action("f.js:abortBeforeHead", url_args("/hang-head")).value(),
            R"("AbortError: The signal has been aborted")");
  EXPECT_EQ(run_action("f.js:abortDuringBody", url_args("/hang-body")).value(), R"("AbortError")");
  const std::string closed =
      "{\"url\":\"http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/x\"}";
  EXPECT_EQ(run_action("f.js:unreachable", closed).value(), R"(["TypeError",true,false])");
}

TEST_P(ActionTasksTest, TimersInDeadlineOrder) {
  push({module("t.js", action_fn("order",
                                 "const order = []; const at = (ms) => new Promise((done) => "
                                 "setTimeout(() => { order.push(ms); done(); }, ms)); "
                                 "await Promise.all([at(30), at(10), at(0), at(20)]); "
                                 "return order;"))});
  EXPECT_EQ(run_action("t.js:order").value(), "[0.0,10.0,20.0,30.0]");
}

TEST_P(ActionTasksTest, StoredFiles) {
  push({module(
      "s.js",
      action_fn("roundTrip",
                "const id = await Quorva.jsSyscall('storage/storeBlob', { blob: new Blob(['hel', "
                "'lo'], { type: 'text/plain' }) }); "
                "const blob = await Quorva.jsSyscall('storage/getBlob', { storageId: id }); "
                "return [typeof id, await blob.text(), blob.type, blob.size];") +
          action_fn("get",
                    "return await Quorva.jsSyscall('storage/getBlob', { storageId: args.id "
                    "});") +
          action_fn("badDigest",
                    "try { await Quorva.jsSyscall('storage/storeBlob', { blob: new Blob(['x']), "
                    "options: { sha256: 'AAAA' } }); return 'stored'; } "
                    "catch (e) { return e.message; }") +
          action_fn("badId",
                    "try { await Quorva.jsSyscall('storage/getBlob', { storageId: 'no' "
                    "}); return 'found'; } catch (e) { return e.message; }"))});
  EXPECT_EQ(run_action("s.js:roundTrip").value(), R"(["string","hello","text/plain",5.0])");
  std::array<uint8_t, 16> bytes{};
  bytes[3] = 1;
  const value::DeveloperDocumentId unknown(value::TableNumber::try_from(7),
                                           value::InternalId(bytes));
  EXPECT_EQ(run_action("s.js:get", "{\"id\":\"" + unknown.encode() + "\"}").value(), "null");
  EXPECT_EQ(run_action("s.js:badDigest").value(), R"("invalid HTTP header")");
  EXPECT_NE(run_action("s.js:badId").value().find("Invalid argument `storageId` for `storage.get`"),
            std::string::npos);
}

TEST_P(ActionTasksTest, MultipartForms) {
  push({module(
      "m.js",
      "const form = (body) => new Response(body, { headers: { 'content-type': "
      "'multipart/form-data; boundary=B' } }).formData();\n" +
          action_fn("parse",
                    "const body = '--B\\r\\nContent-Disposition: form-data; name=\"a\"\\r\\n\\r\\n1"
                    "\\r\\n--B\\r\\nContent-Disposition: form-data; name=\"f\"; filename=\"x.txt\""
                    "\\r\\nContent-Type: text/plain\\r\\n\\r\\nhi\\r\\n--B--\\r\\n'; "
                    "const out = []; for (const [k, v] of (await form(body)).entries()) "
                    "out.push(typeof v === 'string' ? [k, v] : [k, v.name, v.type, await "
                    "v.text()]); return out;") +
          action_fn("nameless",
                    "try { await form('--B\\r\\n\\r\\nv\\r\\n--B--'); return 'parsed'; "
                    "} catch (e) { return e.message; }"))});
  EXPECT_EQ(run_action("m.js:parse").value(), R"([["a","1"],["f","x.txt","text/plain","hi"]])");
  EXPECT_EQ(run_action("m.js:nameless").value(), R"("multi-part form entry missing 'name'")");
}

INSTANTIATE_TEST_SUITE_P(Drivers, ActionTasksTest,
                         ::testing::Values(model::testing::Driver::Sqlite),
                         [](const auto&) { return std::string("Sqlite"); });

}  // namespace action_tasks_test
}  // namespace
}  // namespace quorva::isolate::action
