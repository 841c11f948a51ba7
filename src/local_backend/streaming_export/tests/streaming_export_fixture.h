#pragma once
// The fixture of the connector endpoint tests: a whole application (SQLite or Postgres) behind
// the main router on loopback, an admin key, writes through the user-facing model, and a call
// helper that keeps the answer's status, body and parsed JSON.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <chrono>
#include <map>
#include <thread>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "application/tests/application_fixture.h"
#include "base/json/json.h"
#include "common/http/tests/test_server.h"
#include "database/bootstrap_model/user_facing.h"
#include "local_backend/tests/endpoint_fixture.h"
#include "streaming_export/sync_cursor.h"
#include "keybroker/broker.h"
#include "value/base64.h"
#include "value/value_json.h"

namespace quorva::local_backend {
namespace {

using common::http::testing::ClientRequest;
using common::http::testing::fetch;
using model::testing::Driver;

using testing::Answer;

inline std::string b64(std::string_view text) {
  return value::base64::encode_standard(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

class StreamingExportTest : public testing::EndpointFixture {
 protected:
  void SetUp() override {
    ApplicationFixture::SetUp();
    serve(inputs(storages()), "quorva-test");
    // Until the table summaries have loaded, the endpoints that need document counts or shapes
    // answer 503 "TableSummariesUnavailable" (which connectors retry); the tests start after.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!state_->application.database().latest_snapshot().table_summaries.has_value()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the table summaries did not load";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  Answer call(std::string method, std::string path, std::optional<std::string> body,
              std::optional<std::string> authorization,
              std::string content_type = "application/json",
              std::vector<std::string> headers = {}) {
    ClientRequest req;
    req.method = std::move(method);
    req.headers = std::move(headers);
    if (body) req.headers.push_back("Content-Type: " + content_type);
    if (authorization) req.headers.push_back("Authorization: " + *authorization);
    req.body = std::move(body);
    return testing::answer_of(fetch(server_->url(path), req));
  }
  Answer admin(std::string method, std::string path, std::optional<std::string> body = std::nullopt) {
    return call(std::move(method), std::move(path), std::move(body), "Quorva " + admin_key_);
  }

  // Inserts each document (internal JSON) into `table`, all in one commit.
  std::vector<std::string> insert(const std::string& table, const std::vector<std::string>& docs) {
    database::Transaction tx = begin();
    std::vector<std::string> ids;
    for (const std::string& d : docs) {
      ids.push_back(run(database::bootstrap_model::UserFacingModel(tx, value::TableNamespace::global())
                            .insert(value::TableName::from_str(table),
                                    value::object_from_internal_json(json::parse(d))))
                        .encode());
    }
    commit(std::move(tx));
    return ids;
  }
  void remove(const std::string& id) {
    database::Transaction tx = begin();
    run(database::bootstrap_model::UserFacingModel(tx, value::TableNamespace::global())
            .delete_document(value::DeveloperDocumentId::from_str(id)));
    commit(std::move(tx));
  }
  std::vector<std::string> numbered(int n, int from = 0) {
    std::vector<std::string> out;
    for (int i = from; i < from + n; ++i) out.push_back(R"({"n":)" + std::to_string(i) + "}");
    return out;
  }

  // Pages the listing to its end; each page's documents, in order.
  struct Listing {
    int64_t snapshot = 0;
    std::vector<std::vector<json::Value>> pages;
    std::vector<json::Value> all() const {
      std::vector<json::Value> out;
      for (const auto& p : pages) out.insert(out.end(), p.begin(), p.end());
      return out;
    }
  };
  Listing list_all(const std::string& selection_members = "", bool write_between = false) {
    Listing out;
    std::optional<std::string> cursor;
    for (int page = 0; page < 100; ++page) {
      std::string body = "{";
      if (!selection_members.empty()) body += selection_members + ",";
      if (page > 0) body += R"("snapshot":)" + std::to_string(out.snapshot) + ",";
      if (cursor) body += R"("cursor":)" + json::to_string(json::Value(*cursor)) + ",";
      body += R"("format":"json"})";
      const Answer a = admin("POST", "/api/list_snapshot", body);
      EXPECT_EQ(a.status, 200) << a.body;
      if (a.status != 200) return out;
      out.snapshot = *a.json.find("snapshot")->as_number().as_i64();
      out.pages.push_back(a.json.find("values")->as_array());
      if (write_between) insert("notes", {R"({"late":true})"});
      if (!a.json.find("hasMore")->as_bool()) {
        EXPECT_TRUE(a.json.find("cursor")->is_null());
        return out;
      }
      cursor = a.json.find("cursor")->as_string();
    }
    ADD_FAILURE() << "the listing did not end";
    return out;
  }
};

inline std::string field(const json::Value& doc, std::string_view key) {
  const json::Value* v = doc.find(key);
  return v ? json::to_string(*v) : "<absent>";
}

// Checks `v` against a JSON Schema for the keywords our descriptions use ("$ref" into
// `components`, "type", "required", "properties", "additionalProperties" (a schema or false),
// "items", "enum", "minimum", "oneOf", "anyOf", the schema false); each mismatch is a test
// failure naming where it is.
inline void conforms(const json::Value& components, const json::Value& schema, const json::Value& v,
              const std::string& at) {
  if (schema.is_bool()) {
    EXPECT_TRUE(schema.as_bool()) << at << ": no value is allowed here";
    return;
  }
  if (const json::Value* r = schema.find("$ref")) {
    const std::string name = r->as_string().substr(std::string("#/components/schemas/").size());
    const json::Value* target = components.find(name);
    ASSERT_NE(target, nullptr) << at << ": unresolved " << r->as_string();
    conforms(components, *target, v, at);
    return;
  }
  for (const char* keyword : {"oneOf", "anyOf"}) {
    const json::Value* members = schema.find(keyword);
    if (members == nullptr) continue;
    int matches = 0;
    for (const json::Value& member : members->as_array()) {
      ::testing::TestPartResultArray failures;
      {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        conforms(components, member, v, at);
      }
      if (failures.size() == 0) ++matches;
    }
    if (std::string_view(keyword) == "oneOf") {
      EXPECT_EQ(matches, 1) << at << ": " << json::to_string(v) << " matches " << matches << " members";
    } else {
      EXPECT_GE(matches, 1) << at << ": " << json::to_string(v) << " matches no member";
    }
  }
  if (const json::Value* type = schema.find("type")) {
    std::vector<std::string> types;
    if (type->is_string()) types.push_back(type->as_string());
    if (type->is_array()) {
      for (const json::Value& t : type->as_array()) types.push_back(t.as_string());
    }
    bool ok = false;
    for (const std::string& t : types) {
      ok = ok || (t == "object" && v.is_object()) || (t == "array" && v.is_array()) ||
           (t == "string" && v.is_string()) || (t == "boolean" && v.is_bool()) ||
           (t == "null" && v.is_null()) ||
           (t == "number" && v.is_number()) ||
           (t == "integer" && v.is_number() && v.as_number().is_integer());
    }
    ASSERT_TRUE(ok) << at << ": " << json::to_string(v) << " is not " << json::to_string(*type);
  }
  if (const json::Value* e = schema.find("enum")) {
    bool found = false;
    for (const json::Value& option : e->as_array()) found = found || option == v;
    EXPECT_TRUE(found) << at << ": " << json::to_string(v) << " not in " << json::to_string(*e);
  }
  if (const json::Value* minimum = schema.find("minimum"); minimum && v.is_number()) {
    const std::optional<int64_t> n = v.as_number().as_i64();
    EXPECT_TRUE(!n || *n >= *minimum->as_number().as_i64()) << at << ": below the minimum";
  }
  if (const json::Value* required = schema.find("required"); required && v.is_object()) {
    for (const json::Value& name : required->as_array()) {
      EXPECT_NE(v.find(name.as_string()), nullptr) << at << ": missing " << name.as_string();
    }
  }
  if (v.is_object() && (schema.find("properties") || schema.find("additionalProperties"))) {
    const json::Value* properties = schema.find("properties");
    const json::Value* additional = schema.find("additionalProperties");
    for (const json::Member& m : v.as_object()) {
      const json::Value* p = properties ? properties->find(m.key) : nullptr;
      if (p == nullptr) p = additional;
      if (p != nullptr) conforms(components, *p, m.value, at + "." + m.key);
    }
  }
  if (const json::Value* items = schema.find("items"); items && v.is_array()) {
    for (size_t i = 0; i < v.as_array().size(); ++i) {
      conforms(components, *items, v.as_array()[i], at + "[" + std::to_string(i) + "]");
    }
  }
}

inline void collect_refs(const json::Value& v, std::vector<std::string>& out) {
  if (v.is_object()) {
    for (const json::Member& m : v.as_object()) {
      if (m.key == "$ref" && m.value.is_string()) out.push_back(m.value.as_string());
      collect_refs(m.value, out);
    }
  } else if (v.is_array()) {
    for (const json::Value& e : v.as_array()) collect_refs(e, out);
  }
}


}  // namespace
}  // namespace quorva::local_backend
