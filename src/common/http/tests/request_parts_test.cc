// What the HTTP layer reads from a request head: client version, request id, the deployment
// the host names; and the error answer built from an error value.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/http/client_version.h"
#include "common/http/http_response_error.h"
#include "common/http/resolved_hostname.h"
#include "common/http/tests/test_server.h"
#include "errors/error_chain.h"
#include "runtime/prod.h"

namespace quorva::common::http {
namespace {
namespace request_parts_test {

namespace errs = ::quorva::errors;

Request request_with(std::string target, std::vector<std::pair<std::string, std::string>> headers,
                     std::vector<std::pair<std::string, std::string>> params = {}) {
  Request r;
  r.target = std::move(target);
  for (auto& [k, v] : headers) r.headers.insert(k, v);
  r.path_params = std::move(params);
  return r;
}

// The tag and message of the error `f` throws, or "ok: {client version}".
template <typename F>
std::string outcome(F f) {
  try {
    return "ok: " + f();
  } catch (const errs::Error& e) {
    return std::string(errs::short_msg(e)) + ": " + std::string(errs::msg(e));
  }
}

TEST(ClientVersionTest, HeaderThenPathParameterThenUnknown) {
  using P = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string target;
    P headers;
    P params;
    std::string expected;
  } cases[] = {
      {"/api/query", {{"quorva-client", "my-client-1.2.3"}}, {}, "ok: my-client-1.2.3"},
      {"/api/query", {{"quorva-client", "my-client-beta"}}, {}, "ok: my-client-beta"},
      {"/api/query",
       {{"quorva-client", "client"}},
       {},
       "InvalidClientVersion: Failed to parse client version string: 'client'. Expected format is "
       "{client_name}-{semver}, e.g. my-esolang-client-0.0.1"},
      {"/api/query",
       {{"quorva-client", ""}},
       {},
       "InvalidClientVersion: Failed to parse client version string: ''. Expected format is "
       "{client_name}-{semver}, e.g. my-esolang-client-0.0.1"},
      {"/api/1.2.3/sync", {}, {{"client_version", "1.2.3"}}, "ok: npm-1.2.3"},
      {"/api/1.2.3/push", {}, {{"client_version", "1.2.3"}}, "ok: npm-cli-1.2.3"},
      {"/api/1.2.3/sync",
       {{"quorva-client", "python-0.6.0"}},
       {{"client_version", "1.2.3"}},
       "ok: python-0.6.0"},
      // A header value with bytes outside visible ASCII counts as absent.
      {"/api/1.2.3/sync",
       {{"quorva-client",
         "npm-\x01"
         "1.0.0"}},
       {{"client_version", "1.2.3"}},
       "ok: npm-1.2.3"},
      {"/api/query", {}, {{"other", "x"}}, "ok: unknown-unknownversion"},
      {"/api/query", {}, {}, "ok: unknown-unknownversion"},
  };
  for (const auto& c : cases) {
    Request r = request_with(c.target, c.headers, c.params);
    EXPECT_EQ(outcome([&] { return ExtractClientVersion::extract(r).value.to_string(); }),
              c.expected)
        << c.target;
  }
  Request bad_path = request_with("/api/abc/sync", {}, {{"client_version", "abc"}});
  const std::string bad =
      outcome([&] { return ExtractClientVersion::extract(bad_path).value.to_string(); });
  EXPECT_TRUE(bad.starts_with("InvalidClientVersion: Failed to parse client version: ")) << bad;
}

TEST(RequestIdTest, KeptWhenReadableElseMadeAndWrittenBack) {
  auto rt = runtime::ProdRuntime::make(testing::shared_executor());
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> kept;  // none: a fresh id
  } cases[] = {
      {"abc-123", "abc-123"},
      {"", ""},
      {std::nullopt, std::nullopt},
      {"caf\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    Request r;
    if (c.header) r.headers.insert(kQuorvaRequestIdHeader, *c.header);
    const auto id = ExtractRequestId::extract(r, *rt).value;
    if (c.kept) {
      EXPECT_EQ(id.as_str(), *c.kept);
    } else {
      ASSERT_EQ(id.as_str().size(), 16u);
      EXPECT_EQ(id.as_str().find_first_not_of("0123456789abcdef"), std::string::npos)
          << id.as_str();
      // Every later reader of the request sees the same id.
      EXPECT_EQ(r.header(kQuorvaRequestIdHeader), id.as_str());
      EXPECT_EQ(ExtractRequestId::extract(r, *rt).value, id);
    }
  }
}

TEST(ResolvedHostnameTest, DeploymentDomainsAndTheFallback) {
  setenv("QUORVA_SITE", "site-instance", 1);
  struct Case {
    std::string host;
    std::string instance;
    RequestDestination destination;
  } cases[] = {
      {"happy-app-123.quorva.cloud", "happy-app-123", RequestDestination::QuorvaCloud},
      {"happy-app-123.quorva.site", "happy-app-123", RequestDestination::QuorvaSite},
      {"happy-app-123.eu-west-1.quorva.cloud", "happy-app-123", RequestDestination::QuorvaCloud},
      {"a.b.happy.eu-west-1.quorva.cloud", "happy", RequestDestination::QuorvaCloud},
      {"my_app.quorva.cloud", "app", RequestDestination::QuorvaCloud},
      {"happy.quorva.site:8443", "happy", RequestDestination::QuorvaSite},
      {"localhost:3210", "site-instance", RequestDestination::QuorvaCloud},
      {"127.0.0.1", "site-instance", RequestDestination::QuorvaCloud},
      {"happy.quorva.com", "site-instance", RequestDestination::QuorvaCloud},
      {"", "site-instance", RequestDestination::QuorvaCloud},
  };
  for (const auto& c : cases) {
    Request r = request_with("/", {{"host", c.host}});
    const ResolvedHostname got = ExtractResolvedHostname::extract(r);
    EXPECT_EQ(got.instance_name, c.instance) << c.host;
    EXPECT_EQ(got.destination, c.destination) << c.host;
  }
  // Forwarded wins over X-Forwarded-Host, which wins over Host.
  Request forwarded =
      request_with("/", {{"host", "a.quorva.cloud"},
                         {"x-forwarded-host", "b.quorva.cloud"},
                         {"forwarded", "for=1.2.3.4;host=\"c.quorva.site\";proto=https"}});
  EXPECT_EQ(ExtractResolvedHostname::extract(forwarded),
            (ResolvedHostname{"c", RequestDestination::QuorvaSite}));
  Request x_forwarded =
      request_with("/", {{"host", "a.quorva.cloud"}, {"x-forwarded-host", "b.quorva.cloud"}});
  EXPECT_EQ(ExtractResolvedHostname::extract(x_forwarded).instance_name, "b");
  unsetenv("QUORVA_SITE");
  EXPECT_EQ(ExtractResolvedHostname::extract(request_with("/", {})).instance_name, "");
  EXPECT_THROW(resolve_quorva_domain("http:///path"), errs::Error);
}

TEST(RequestDestinationTest, TextAndJsonForms) {
  struct Case {
    std::string json;
    std::string expected;  // the destination's text, or the error
  } cases[] = {
      {R"("quorvaCloud")", "quorvaCloud"},
      {R"("quorvaSite")", "quorvaSite"},
      {R"({"quorvaSite": null})", "quorvaSite"},
      {R"("QuorvaSite")", "unknown variant `QuorvaSite`, expected `quorvaCloud` or `quorvaSite`"},
      {R"(3)", "invalid type: integer `3`, expected variant identifier"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = std::string(to_string(request_destination_from_json(json::parse(c.json))));
    } catch (const errs::Error& e) {
      got = e.display();
    }
    EXPECT_NE(got.find(c.expected), std::string::npos) << c.json << " gave " << got;
  }
  EXPECT_EQ(request_destination_from_str("quorvaSite"), RequestDestination::QuorvaSite);
  EXPECT_THROW(request_destination_from_str("QuorvaCloud"), errs::Error);
}

TEST(HttpResponseErrorTest, StatusTagAndBodyComeFromTheFirstMetadata) {
  struct Case {
    errs::Error error;
    uint16_t status;
    std::string body;  // empty: no body, no content type
  } cases[] = {
      {errs::into_error(errs::ErrorMetadata::not_found("NoSuchThing", "not here")), 404,
       R"({"code":"NoSuchThing","message":"not here"})"},
      {errs::into_error(errs::ErrorMetadata::rate_limited("Slow", "down")), 429,
       R"({"code":"Slow","message":"down"})"},
      {errs::into_error(errs::ErrorMetadata::bad_request("", "tagless")), 400,
       R"({"code":"","message":"tagless"})"},
      {errs::into_error(errs::ErrorMetadata::bad_request("", "")), 400, ""},
      {errs::into_error(errs::ErrorMetadata::forbidden("Quote", "a \"b\" \\ \x01 é")), 403,
       R"({"code":"Quote","message":"a \"b\" \\ \u0001 é"})"},
      {errs::Error("plain").context("outer"), 500,
       R"({"code":"InternalServerError","message":"Your request couldn't be completed. Try again later."})"},
      {errs::into_error(errs::ErrorMetadata::not_found("Inner", "inner")).context("more context"),
       404, R"({"code":"Inner","message":"inner"})"},
  };
  for (auto& c : cases) {
    // Through an error value and back: the same answer.
    errs::Error again = HttpResponseError(c.error).into_error();
    Response res = HttpResponseError(std::move(again)).into_response();
    EXPECT_EQ(res.status_code(), c.status) << c.body;
    EXPECT_EQ(res.body, c.body);
    auto ct = res.headers.find(Field::content_type);
    if (c.body.empty()) {
      EXPECT_EQ(ct, res.headers.end());
    } else {
      ASSERT_NE(ct, res.headers.end());
      EXPECT_EQ(ct->value(), "application/json");
    }
  }
}

// A value whose writer fails.
struct Unwritable {};
void write_json(json::Writer&, const Unwritable&) { throw std::runtime_error("cannot write this"); }

TEST(JsonResponseTest, ValuesAndPagination) {
  const Response no_cursor = Json{PaginationMetadata{true, std::nullopt}}.into_response();
  EXPECT_EQ(no_cursor.body, R"({"hasMore":true})");
  Response page = Json{PaginationMetadata{false, "c1"}}.into_response();
  EXPECT_EQ(page.body, R"({"hasMore":false,"nextCursor":"c1"})");
  EXPECT_EQ(page.status_code(), 200);
  EXPECT_EQ(page.headers[Field::content_type], "application/json");

  Response failed = Json{Unwritable{}}.into_response();
  EXPECT_EQ(failed.status_code(), 500);
  EXPECT_EQ(failed.body, "cannot write this");
  EXPECT_EQ(failed.headers[Field::content_type], "text/plain; charset=utf-8");
}

}  // namespace request_parts_test
}  // namespace
}  // namespace quorva::common::http
