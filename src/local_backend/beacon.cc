#include "local_backend/beacon.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>

#include "base/log/log.h"
#include "common/errors/report.h"
#include "common/knobs/knobs.h"
#include "database/database.h"
#include "database/transaction.h"
#include "http_client/cached_http_client.h"
#include "migrations_model/database_globals.h"
#include "sync_types/backoff.h"

namespace quorva::local_backend {

namespace {

constexpr std::string_view kTarget = "local_backend::beacon";

// The override: a string, or null (absent). Anything else makes the record unreadable.
bool read_override(const json::Value& v, BeaconFields& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out.override_uuid = v.as_string();
  return true;
}

void read_fields(const json::Value& v, BeaconFields& out) {
  // A null `fields` is the same as none: null is sent either way.
  if (!v.is_null()) out.fields = v;
}

// The body, keys in their fixed order.
std::string beacon_body(const std::string& database_uuid, int64_t migration_version,
                        uint64_t uptime_secs, const std::string& beacon_tag,
                        const std::optional<json::Value>& fields) {
  json::Object body;
  body.push_back("database_uuid", database_uuid);
  body.push_back("migration_version", json::Value(json::Number::from_i64(migration_version)));
  body.push_back("compiled_revision", std::string(compiled_revision()));
  body.push_back("commit_timestamp", std::string(commit_timestamp()));
  body.push_back("uptime", json::Value(json::Number::from_u64(uptime_secs)));
  body.push_back("beacon_tag", beacon_tag);
  body.push_back("beacon_fields", fields ? *fields : json::Value());
  return json::to_string(json::Value(std::move(body)));
}

std::string status_text(uint16_t status) {
  std::string_view reason = boost::beast::http::obsolete_reason(
      boost::beast::http::int_to_status(static_cast<unsigned>(status)));
  if (reason.empty() || reason == "<unknown-status>") return std::to_string(status);
  return fmt::format("{} {}", status, reason);
}

struct Globals {
  std::string id;
  int64_t version = 0;
};

runtime::Future<Globals> read_globals(const database::Database& db) {
  // The transaction lives only for the read: it is gone before the request is sent.
  database::Transaction tx = co_await db.begin_system();
  migrations_model::ParsedDatabaseGlobals globals =
      co_await migrations_model::DatabaseGlobalsModel(tx).database_globals();
  co_return Globals{globals.id().display(), globals->version};
}

// One attempt; throws when it fails (not on a non-2xx answer).
runtime::Future<void> attempt(runtime::Runtime& rt, const database::Database& db,
                              const BeaconOptions& options, runtime::SystemTime start) {
  Globals globals = co_await read_globals(db);
  const runtime::SystemTime now = rt.system_time();
  const uint64_t uptime =
      now > start ? static_cast<uint64_t>(
                        std::chrono::duration_cast<std::chrono::seconds>(now - start).count())
                  : 0;
  std::string database_uuid = std::move(globals.id);
  std::optional<json::Value> fields;
  if (options.beacon_fields) {
    if (std::optional<BeaconFields> extra = parse_beacon_fields(*options.beacon_fields)) {
      if (extra->override_uuid) database_uuid = *extra->override_uuid;
      fields = std::move(extra->fields);
    }
  }
  std::string body =
      beacon_body(database_uuid, globals.version, uptime, options.beacon_tag, fields);
  std::string url = options.base_url + std::string(kBeaconPath);
  runtime::Future<BeaconResponse> send = options.transport(url, body);
  BeaconResponse response = co_await runtime::with_timeout(
      rt, "beacon request", options.attempt_timeout, std::move(send));
  if (response.status >= 200 && response.status < 300) {
    log::info(kTarget,
              "Beacon request with json {} sent successfully to {}. This anonymized data is used "
              "to help Quorva understand and improve the product. You can disable this telemetry "
              "by setting the --disable-beacon flag or the DISABLE_BEACON environment variable.",
              body, url);
  } else {
    log::warn(kTarget, "Beacon request failed with status: {}", status_text(response.status));
  }
}

}  // namespace

bool beacon_will_run(const LocalConfig& config) {
  return !config.disable_beacon && !common::knobs::BEACON_BASE_URL->empty();
}

std::optional<BeaconFields> parse_beacon_fields(std::string_view text) {
  json::Value v;
  try {
    v = json::parse(text);
  } catch (const errors::Error&) {
    return std::nullopt;
  }
  BeaconFields out;
  if (v.is_object()) {
    if (const json::Value* o = v.find("override_uuid"); o && !read_override(*o, out)) {
      return std::nullopt;
    }
    if (const json::Value* f = v.find("fields")) read_fields(*f, out);
    return out;
  }
  if (v.is_array() && v.as_array().size() == 2) {
    if (!read_override(v.as_array()[0], out)) return std::nullopt;
    read_fields(v.as_array()[1], out);
    return out;
  }
  return std::nullopt;
}

BeaconTransport http_beacon_transport(runtime::RuntimePtr rt) {
  return [rt](std::string url, std::string body) -> runtime::Future<BeaconResponse> {
    // A fresh client per attempt, with no proxy.
    http_client::ProxiedHttpClient client(
        rt, common::http::ProxiedHttpClient(std::nullopt, "beacon", common::http::RedirectPolicy{}));
    authentication::ProviderRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
    authentication::ProviderResponse response = co_await client.send(std::move(request));
    co_return BeaconResponse{response.status};
  };
}

runtime::Future<void> start_beacon(runtime::RuntimePtr rt, database::Database db,
                                   BeaconOptions options) {
  log::info(kTarget, "Starting beacon coroutine...");
  const runtime::SystemTime start = rt->system_time();
  sync_types::Backoff backoff(sync_types::Duration::from_chrono(options.backoff_initial),
                              sync_types::Duration::from_chrono(options.backoff_max));
  while (true) {
    std::optional<errors::Error> failure;
    try {
      co_await attempt(*rt, db, options, start);
    } catch (const errors::Error& e) {
      failure.emplace(e);
    }
    if (!failure) {
      backoff.reset();
      co_await rt->wait(options.interval);
      continue;
    }
    failure->context("Beacon coroutine error");
    co_await errors::report_error(*failure);
    std::unique_ptr<runtime::Rng> rng = rt->rng();
    const sync_types::Duration delay = backoff.fail(*rng);
    log::error(kTarget, "Beacon failed, retrying in {}", delay.debug_string());
    co_await rt->wait(delay.to_chrono());
  }
}

}  // namespace quorva::local_backend
