#include "base/sentry/transport.h"

#include <curl/curl.h>

#include "base/log/log.h"

namespace quorva::sentry {
namespace {

constexpr std::string_view kTarget = "sentry";

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t discard_body(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

int check_abort(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

}  // namespace

CurlTransport::CurlTransport(std::string url, std::string auth_header, size_t queue_limit)
    : url_(std::move(url)), auth_header_(std::move(auth_header)), queue_limit_(queue_limit) {
  global_init();
  worker_ = std::thread([this] { run(); });
}

CurlTransport::~CurlTransport() {
  flush(std::chrono::seconds(2));
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  abort_ = true;
  cv_.notify_all();
  worker_.join();
}

void CurlTransport::send(Envelope envelope) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (queue_.size() >= queue_limit_) {
      log::warn(kTarget, "Error report queue is full, dropping event {}",
                envelope.event_id.simple());
      return;
    }
    queue_.push_back(std::move(envelope));
  }
  cv_.notify_all();
}

bool CurlTransport::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return queue_.empty() && in_flight_ == 0; });
}

void CurlTransport::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping with nothing left
    if (stopping_) {
      queue_.clear();  // the drain time at teardown has run out
      cv_.notify_all();
      return;
    }
    Envelope envelope = std::move(queue_.front());
    queue_.pop_front();
    ++in_flight_;
    lock.unlock();
    post(envelope);
    lock.lock();
    --in_flight_;
    cv_.notify_all();
  }
}

void CurlTransport::post(const Envelope& envelope) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    log::warn(kTarget, "Failed to send event {}: cannot start an HTTP transfer",
              envelope.event_id.simple());
    return;
  }
  std::string auth = "X-Sentry-Auth: " + auth_header_;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
  headers = curl_slist_append(headers, auth.c_str());
  // No "Expect: 100-continue" round trip for larger events.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, envelope.body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(envelope.body.size()));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "quorva-backend");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check_abort);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &abort_);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    log::warn(kTarget, "Failed to send event {}: {}", envelope.event_id.simple(),
              curl_easy_strerror(rc));
  } else if (status < 200 || status >= 300) {
    log::warn(kTarget, "Failed to send event {}: HTTP status {}", envelope.event_id.simple(),
              status);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

}  // namespace quorva::sentry
