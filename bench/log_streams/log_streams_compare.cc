// 200,000 console events (about 300 bytes each) through `send_logs` to one JSON-lines
// webhook sink, until a loopback receiver that checks every signature has counted the last one;
// against a bare keep-alive libcurl loop posting to the same receiver, once each event in its own
// signed request and once our own 128-event bodies.
//   log_streams_compare [events]
// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/http/fetch/proxied_fetch_client.h"
#include "log_streaming/log_manager.h"
#include "log_streaming/sinks/webhook.h"
#include "runtime/prod.h"

namespace {

using namespace quorva;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";

// Counts each event once by its number, checks every request's signature.
class Receiver {
 public:
  explicit Receiver(size_t events) : seen_(events) {
    acceptor_.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~Receiver() {
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket s(io_);
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    // Connections a client keeps alive are cut so their threads end.
    for (auto& socket : sockets_) socket->shutdown(tcp::socket::shutdown_both, ec);
    for (auto& t : connections_) t.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/hook";
  }
  size_t counted() const { return counted_.load(); }
  size_t duplicates() const { return duplicates_.load(); }
  size_t bad_signatures() const { return bad_.load(); }
  void reset() {
    for (auto& s : seen_) s.store(false);
    counted_ = 0;
    duplicates_ = 0;
  }

 private:
  void serve() {
    while (!stopping_) {
      auto socket = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec || stopping_) continue;
      sockets_.push_back(socket);
      connections_.emplace_back([this, socket] { handle(*socket); });
    }
  }
  void count(std::string_view body) {
    // Every event carries "message":"#<n> ..." once.
    for (size_t at = body.find("\"#"); at != std::string_view::npos; at = body.find("\"#", at + 2)) {
      size_t n = 0;
      size_t i = at + 2;
      while (i < body.size() && body[i] >= '0' && body[i] <= '9') n = n * 10 + (body[i++] - '0');
      if (n < seen_.size() && !seen_[n].exchange(true)) {
        counted_.fetch_add(1);
      } else {
        duplicates_.fetch_add(1);
      }
    }
  }
  void handle(tcp::socket& socket) {
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      boost::system::error_code ec;
      bhttp::read(socket, buffer, req, ec);
      if (ec) return;
      const std::string expected =
          "sha256=" + log_streaming::hmac_sha256_hex(kSecret, req.body());
      if (req["x-webhook-signature"] != expected) bad_.fetch_add(1);
      // The timestamped signature, when sent, covers "{timestamp}.{body}".
      const auto v2 = req.find("x-webhook-signature-v2");
      if (v2 != req.end()) {
        const std::string signed_text =
            std::string(req["x-webhook-timestamp"]) + "." + req.body();
        if (v2->value() != "sha256=" + log_streaming::hmac_sha256_hex(kSecret, signed_text)) {
          bad_.fetch_add(1);
        }
      }
      count(req.body());
      bhttp::response<bhttp::empty_body> res(bhttp::status::ok, req.version());
      res.keep_alive(req.keep_alive());
      res.content_length(0);
      bhttp::write(socket, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::v4()};
  std::thread thread_;
  std::vector<std::thread> connections_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::atomic<bool> stopping_{false};
  std::vector<std::atomic<bool>> seen_;
  std::atomic<size_t> counted_{0}, duplicates_{0}, bad_{0};
};

// A console line of about 300 bytes as the sink renders it (the function, the line, the
// deployment), its message starting with the event's number.
std::vector<events::log_streaming::LogEvent> make_events(size_t n) {
  namespace ls = events::log_streaming;
  namespace ll = events::log_lines;
  std::vector<ls::LogEvent> out;
  out.reserve(n);
  const std::string pad(48, 'x');
  ls::FunctionEventSource source{
      .component_path = {},
      .udf_path = "notes.js:add",
      .udf_type = common::functions::UdfType::Mutation,
      .cached = std::nullopt,
      .context = common::execution_context::ExecutionContext{
          .request_id = common::execution_context::RequestId::from_str("0123456789abcdef"),
          .execution_id = common::execution_context::ExecutionId::from_str(
              "00000000-0000-4000-8000-000000000001"),
          .parent_scheduled_job = std::nullopt,
          .is_root = true,
          .request_metadata = {}}};
  for (size_t i = 0; i < n; ++i) {
    const runtime::UnixTimestamp at = runtime::UnixTimestamp::from_secs(1700000000 + i);
    std::vector<std::string> message = {"#" + std::to_string(i) + " " + pad};
    ll::LogLineStructured line =
        ll::LogLineStructured::new_developer_log_line(ll::LogLevel::Log, std::move(message), at);
    out.push_back({at, ls::Console{source, std::move(line)}});
  }
  return out;
}

bool wait_for(const Receiver& r, size_t n, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (r.counted() < n) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Posts each body on one keep-alive handle; the events per second of all.
double curl_loop(const std::string& url, const std::vector<std::string>& bodies, size_t events,
                 Receiver& r) {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  const auto start = Clock::now();
  for (const std::string& body : bodies) {
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // No "Expect: 100-continue" wait on larger bodies.
    headers = curl_slist_append(headers, "Expect:");
    const std::string sig =
        "x-webhook-signature: sha256=" + log_streaming::hmac_sha256_hex(kSecret, body);
    headers = curl_slist_append(headers, sig.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    const CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
      std::fprintf(stderr, "peer request failed: %s\n", curl_easy_strerror(rc));
      break;
    }
  }
  if (!wait_for(r, events, std::chrono::seconds(60))) {
    std::fprintf(stderr, "peer: %zu of %zu events counted\n", r.counted(), events);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  curl_easy_cleanup(h);
  return static_cast<double>(events) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::stoul(argv[1]) : 200000;
  setenv("LOG_MANAGER_EVENT_RECV_BUFFER_SIZE", "262144", 1);
  setenv("LOG_MANAGER_AGGREGATION_INTERVAL", "50", 1);
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    unsetenv(v);
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Receiver receiver(n);

  // Ours: the manager and one webhook sink placed by hand.
  auto rt = runtime::ProdRuntime::make(runtime::init_executor());
  auto fetch = std::make_shared<common::http::ProxiedFetchClient>(
      std::nullopt, "quorva-bench", common::http::RedirectPolicy::none());
  log_streaming::LogManager::Started started = log_streaming::LogManager::start_with_handles(
      log_streaming::LogManagerArgs{.runtime = rt, .fetch_client = fetch, .deployment_name = "app"});
  model::log_sinks::WebhookConfig config{
      .url = *url::Url::parse(receiver.url()),
      .format = model::log_sinks::WebhookFormat::Jsonl,
      .hmac_secret = std::string(kSecret),
      .topics = model::log_sinks::TopicSet{events::log_streaming::LogTopic::Console}};
  log_streaming::LogSinkClient sink = rt->block_on(
      "bench_start",
      log_streaming::WebhookSink::start(rt, config, fetch, started.metadata, started.egress_bytes,
                                        /*verify=*/false));
  started.running_sinks.lock()->insert(model::log_sinks::SinkType::Webhook, sink);

  std::vector<events::log_streaming::LogEvent> events = make_events(n);
  const auto start = Clock::now();
  for (size_t i = 0; i < n; i += 1000) {
    std::vector<events::log_streaming::LogEvent> chunk(
        std::make_move_iterator(events.begin() + i),
        std::make_move_iterator(events.begin() + std::min(n, i + 1000)));
    started.client->send_logs(std::move(chunk));
  }
  const bool all = wait_for(receiver, n, std::chrono::seconds(120));
  const double ours = static_cast<double>(receiver.counted()) /
                      std::chrono::duration<double>(Clock::now() - start).count();
  std::fprintf(stderr, "ours: %zu of %zu events, %zu duplicates, %zu bad signatures%s\n",
               receiver.counted(), n, receiver.duplicates(), receiver.bad_signatures(),
               all ? "" : " (timed out)");
  rt->block_on("bench_stop", started.client->shutdown_and_join());

  // The same bodies the sink sends, rendered here once.
  std::vector<events::log_streaming::LogEvent> again = make_events(n);
  const log_streaming::LoggingDeploymentMetadata deployment{.deployment_name = "app"};
  std::vector<std::string> per_event;
  std::vector<std::string> batched;
  std::vector<json::Object> batch;
  per_event.reserve(n);
  for (const auto& e : again) {
    json::Object o = log_streaming::webhook_log_event(e, deployment);
    per_event.push_back(json::to_string(json::Value(o)));
    batch.push_back(std::move(o));
    if (batch.size() == 128) {
      batched.push_back(log_streaming::webhook_body(model::log_sinks::WebhookFormat::Jsonl, batch));
      batch.clear();
    }
  }
  if (!batch.empty()) {
    batched.push_back(log_streaming::webhook_body(model::log_sinks::WebhookFormat::Jsonl, batch));
  }

  size_t bytes = 0;
  for (const std::string& b : per_event) bytes += b.size();
  std::fprintf(stderr, "events of %zu bytes on average, e.g. %s\n", bytes / std::max<size_t>(n, 1),
               per_event.empty() ? "" : per_event.front().c_str());
  receiver.reset();
  const double per_post = curl_loop(receiver.url(), per_event, n, receiver);
  receiver.reset();
  const double same = curl_loop(receiver.url(), batched, n, receiver);
  curl_global_cleanup();

  std::printf("log streams webhook vs per-event POST: ours %.0f, peer %.0f, ratio %.2f (events/s, higher is better)\n",
              ours, per_post, ours / per_post);
  std::printf("log streams webhook vs same bodies: ours %.0f, peer %.0f, ratio %.2f (events/s, higher is better)\n",
              ours, same, ours / same);
  std::fflush(stdout);
  return all && receiver.bad_signatures() == 0 ? 0 : 1;
}
