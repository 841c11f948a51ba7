#pragma once
// A `QuorvaHttpService` on 127.0.0.1 (a port chosen by the system) over the production runtime,
// and a small libcurl client for it. The server stops, draining, when the fixture goes.
#include <curl/curl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/http/service.h"
#include "common/runtime/sync.h"
#include "runtime/prod.h"

namespace quorva::common::http::testing {

inline std::shared_ptr<runtime::Executor> shared_executor() {
  static std::shared_ptr<runtime::Executor> exec = runtime::init_executor();
  return exec;
}

struct ServiceOptions {
  std::string name = "test-service";
  std::string version = "1.2.3-test";
  uint64_t max_concurrency = 16;
  runtime::Duration timeout = std::chrono::seconds(30);
  RouteMapperPtr mapper = std::make_shared<NoopRouteMapper>();
  std::optional<runtime::Duration> header_read_timeout;
};

class TestServer {
 public:
  TestServer(Router router, ServiceOptions options = {})
      : rt_(runtime::ProdRuntime::make(shared_executor())), stop_(runtime::AsyncEvent::make()) {
    QuorvaHttpService service(rt_, std::move(router), options.name, options.version,
                              options.max_concurrency, options.timeout, options.mapper);
    if (options.header_read_timeout) service.set_header_read_timeout(*options.header_read_timeout);
    std::promise<uint16_t> port;
    auto port_future = port.get_future();
    auto stop = stop_;
    rt_->spawn_background("test_serve",
                          [this, service = std::move(service), stop,
                           port = std::move(port)]() mutable -> runtime::Future<void> {
                            try {
                              auto shutdown = stop->wait();
                              co_await std::move(service).serve(
                                  SocketAddress(boost::asio::ip::tcp::endpoint(
                                      boost::asio::ip::make_address("127.0.0.1"), 0)),
                                  std::move(shutdown), [&port](boost::asio::ip::tcp::endpoint e) {
                                    port.set_value(e.port());
                                  });
                            } catch (...) {
                              done_.set_exception(std::current_exception());
                              co_return;
                            }
                            done_.set_value();
                          });
    port_ = port_future.get();
  }
  ~TestServer() {
    if (!stopped_) stop();
  }

  // Starts the graceful shutdown and waits (at most `limit`) for `serve` to return.
  bool stop(std::chrono::seconds limit = std::chrono::seconds(30)) {
    stopped_ = true;
    stop_->set();
    auto f = done_.get_future();
    if (f.wait_for(limit) != std::future_status::ready) return false;
    f.get();
    return true;
  }
  // Starts the shutdown without waiting; `wait_stopped` then waits.
  void begin_stop() {
    stopped_ = true;
    stop_->set();
  }
  std::future<void> stopped_future() { return done_.get_future(); }

  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  const runtime::RuntimePtr& rt() const { return rt_; }

 private:
  runtime::RuntimePtr rt_;
  std::shared_ptr<runtime::AsyncEvent> stop_;
  std::promise<void> done_;
  uint16_t port_ = 0;
  bool stopped_ = false;
};

struct ClientResponse {
  long status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  CURLcode code = CURLE_OK;
  // CURL_HTTP_VERSION_1_1 or CURL_HTTP_VERSION_2_0.
  long http_version = 0;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

struct ClientRequest {
  std::string method = "GET";
  std::vector<std::string> headers;  // "name: value"
  std::optional<std::string> body;
  long timeout_ms = 20000;
  bool head = false;
  // HTTP/2 without upgrade (prior knowledge), as `curl --http2-prior-knowledge`.
  bool http2 = false;
};

// libcurl's global state, set up once and torn down at exit (so its TLS library frees what it
// holds before the leak check).
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_ALL); }
  ~CurlGlobal() { curl_global_cleanup(); }
};
// Made at start-up for every test binary that includes this, so that the clean-up at exit also
// frees the TLS library's state that the runtime's random source set up.
inline CurlGlobal curl_global_state;

// A libcurl easy handle for one request; `out` receives the answer once it is performed.
// Returns the header list to free after the transfer.
inline curl_slist* prepare(CURL* curl, const std::string& url, const ClientRequest& req,
                           ClientResponse& out) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, req.timeout_ms);
  if (req.head) {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  }
  curl_slist* list = nullptr;
  for (const auto& h : req.headers) list = curl_slist_append(list, h.c_str());
  if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  auto write = +[](char* data, size_t size, size_t n, void* user) -> size_t {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
  };
  auto header = +[](char* data, size_t size, size_t n, void* user) -> size_t {
    std::string line(data, size * n);
    auto* headers = static_cast<std::multimap<std::string, std::string>*>(user);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      headers->emplace(name, value);
    }
    return size * n;
  };
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.headers);
  if (req.http2) curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
  return list;
}

// Reads what `curl_easy_perform` (or a multi transfer) left on the handle.
inline void finish(CURL* curl, ClientResponse& out) {
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &out.http_version);
}

inline ClientResponse fetch(const std::string& url, const ClientRequest& req = {}) {
  ClientResponse out;
  CURL* curl = curl_easy_init();
  curl_slist* list = prepare(curl, url, req, out);
  out.code = curl_easy_perform(curl);
  finish(curl, out);
  if (list) curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return out;
}

// Waits until `pred` holds (at most 10 s).
template <typename P>
bool eventually(P pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// A raw connection: send bytes, read what comes back until the server closes.
struct RawClient {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket{io};
  explicit RawClient(uint16_t port) {
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  void send(std::string_view bytes) { boost::asio::write(socket, boost::asio::buffer(bytes)); }
  std::string read_all() {
    std::string out;
    boost::system::error_code ec;
    char buf[4096];
    for (;;) {
      size_t n = socket.read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
    return out;
  }
};

}  // namespace quorva::common::http::testing
