// g++ 12 pairs the coroutine frames' allocation and deallocation wrongly in this warning.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "isolate/environment/action/task_streams.h"

#include <string>
#include <utility>

namespace quorva::isolate::action {

namespace {

class ScriptBody final : public common::http::BodyStream {
 public:
  explicit ScriptBody(HostStreamReceiver rx) : rx_(std::move(rx)) {}
  runtime::Future<std::optional<std::string>> next() override {
    for (;;) {
      std::optional<StreamItem> item = co_await rx_.recv();
      if (!item) co_return std::nullopt;
      if (auto* error = std::get_if<errors::Error>(&*item)) throw std::move(*error);
      const Chunk& chunk = std::get<Chunk>(*item);
      if (chunk && !chunk->empty()) co_return std::string(*chunk);
    }
  }

 private:
  HostStreamReceiver rx_;
};

class ScriptByteStream final : public storage::ByteStream {
 public:
  explicit ScriptByteStream(HostStreamReceiver rx) : rx_(std::move(rx)) {}
  runtime::Future<std::optional<storage::StreamItem>> next() override {
    for (;;) {
      std::optional<StreamItem> item = co_await rx_.recv();
      if (!item) co_return std::nullopt;
      if (auto* error = std::get_if<errors::Error>(&*item)) {
        co_return storage::StreamItem(std::move(*error));
      }
      const Chunk& chunk = std::get<Chunk>(*item);
      if (chunk && !chunk->empty())
        co_return storage::StreamItem(storage::Bytes(std::string(*chunk)));
    }
  }

 private:
  HostStreamReceiver rx_;
};

class BodySource final : public HostByteSource {
 public:
  explicit BodySource(common::http::BodyStreamPtr body) : body_(std::move(body)) {}
  runtime::Future<std::optional<StreamItem>> next() override {
    if (!body_) co_return std::nullopt;
    std::optional<std::string> piece;
    std::optional<errors::Error> failure;
    try {
      piece = co_await body_->next();
    } catch (...) {
      failure = errors::current_exception_as_error();
    }
    if (failure) {
      body_.reset();
      co_return StreamItem(std::move(*failure));
    }
    if (!piece) {
      body_.reset();
      co_return std::nullopt;
    }
    co_return StreamItem(make_chunk(std::move(*piece)));
  }

 private:
  common::http::BodyStreamPtr body_;
};

class ByteStreamSource final : public HostByteSource {
 public:
  explicit ByteStreamSource(storage::ByteStreamPtr stream) : stream_(std::move(stream)) {}
  runtime::Future<std::optional<StreamItem>> next() override {
    while (stream_) {
      std::optional<storage::StreamItem> item = co_await stream_->next();
      if (!item) break;
      if (auto* error = std::get_if<errors::Error>(&*item)) {
        stream_.reset();
        co_return StreamItem(std::move(*error));
      }
      const storage::Bytes& bytes = std::get<storage::Bytes>(*item);
      if (bytes.size() == 0) continue;
      co_return StreamItem(
          make_chunk(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    }
    stream_.reset();
    co_return std::nullopt;
  }

 private:
  storage::ByteStreamPtr stream_;
};

}  // namespace

common::http::BodyStreamPtr body_from_script(HostStreamReceiver receiver) {
  return std::make_unique<ScriptBody>(std::move(receiver));
}

storage::ByteStreamPtr byte_stream_from_script(HostStreamReceiver receiver) {
  return std::make_unique<ScriptByteStream>(std::move(receiver));
}

std::unique_ptr<HostByteSource> source_from_body(common::http::BodyStreamPtr body) {
  return std::make_unique<BodySource>(std::move(body));
}

std::unique_ptr<HostByteSource> source_from_byte_stream(storage::ByteStreamPtr stream) {
  return std::make_unique<ByteStreamSource>(std::move(stream));
}

}  // namespace quorva::isolate::action
