#pragma once
// The byte stream of one HTTP/2 stream whose extended CONNECT (`:protocol`) was answered 2xx:
// the bytes the client sends in its DATA frames are read, the bytes written go out in DATA frames
// of the answer. It is an asio AsyncReadStream and AsyncWriteStream, so a codec made for a socket
// (the WebSocket frame codec) runs over it unchanged.
//
// Every operation runs on the HTTP/2 connection's strand (`get_executor`). Reads return the
// client's bytes as they arrive and give them back to the stream's flow-control window; the end
// of the client's side reads as end of file, a reset of the stream or the end of the connection
// as `connection_reset`. A write completes once its bytes are framed (the peer's window allows
// them), so a peer that stops reading holds the writer. Both operations take terminal
// cancellation. `shutdown_send` ends the answer (END_STREAM once everything written is out);
// `close` resets the stream at once. When the last copy goes, a stream still open is reset.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace quorva::common::http {

class H2Tunnel {
 public:
  struct Core;
  using executor_type = boost::asio::any_io_executor;
  using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, size_t)>;

  explicit H2Tunnel(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  executor_type get_executor() const noexcept;

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [core = core_](auto handler, const MutableBuffers& b) {
          std::vector<boost::asio::mutable_buffer> pieces;
          for (auto it = boost::asio::buffer_sequence_begin(b);
               it != boost::asio::buffer_sequence_end(b); ++it) {
            pieces.emplace_back(*it);
          }
          start_read(core, std::move(pieces), IoHandler(std::move(handler)));
        },
        token, buffers);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [core = core_](auto handler, const ConstBuffers& b) {
          std::string bytes;
          bytes.reserve(boost::asio::buffer_size(b));
          for (auto it = boost::asio::buffer_sequence_begin(b);
               it != boost::asio::buffer_sequence_end(b); ++it) {
            const boost::asio::const_buffer piece(*it);
            bytes.append(static_cast<const char*>(piece.data()), piece.size());
          }
          start_write(core, std::move(bytes), IoHandler(std::move(handler)));
        },
        token, buffers);
  }

  // Ends the answer's side: END_STREAM goes out after the bytes written so far.
  void shutdown_send();
  // Resets the stream at once; pending operations fail.
  void close();

 private:
  static void start_read(const std::shared_ptr<Core>& core,
                         std::vector<boost::asio::mutable_buffer> buffers, IoHandler handler);
  static void start_write(const std::shared_ptr<Core>& core, std::string bytes, IoHandler handler);

  std::shared_ptr<Core> core_;
};

// What the WebSocket codec asks of the stream under it when it closes: the server's side ends
// (the peer's END_STREAM is not waited for), or the stream is reset.
void teardown(boost::beast::role_type role, H2Tunnel& tunnel, boost::system::error_code& ec);
template <typename Handler>
void async_teardown(boost::beast::role_type, H2Tunnel& tunnel, Handler&& handler) {
  tunnel.shutdown_send();
  boost::asio::post(tunnel.get_executor(), boost::asio::append(std::forward<Handler>(handler),
                                                               boost::system::error_code{}));
}
void beast_close_socket(H2Tunnel& tunnel);

}  // namespace quorva::common::http
