// A check of the WebSocket frame headers a peer sends, made below Beast's own parser. Beast takes a
// 64-bit payload length with its most significant bit set, which RFC 6455 forbids, and with no message
// limit of its own (the server bounds messages itself) would wait for 2^63 bytes of payload. The check
// sees every byte a peer sends before Beast does and turns such a length into the non-canonical length
// 0, which Beast refuses at once as a protocol error (close 1002), before any byte of the frame's
// payload is read or anything is allocated for it. Used on the session's thread only, as the stream it
// wraps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/beast/core/async_base.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace quendle::detail {

/// Follows the frames of a byte stream from a WebSocket client; pure, so that tests can feed it.
class FrameScanner {
 public:
  /// The next `size` bytes of the stream, in order: rewrites the 8 length bytes of a frame whose 64-bit
  /// length has its top bit set to zeros, as they pass.
  void Scan(unsigned char* data, std::size_t size) {
    for (std::size_t i = 0; i < size && !passThrough_;) {
      switch (state_) {
        case State::kFirst:
          ++i;
          state_ = State::kSecond;
          break;
        case State::kSecond: {
          const unsigned char byte = data[i++];
          const unsigned len7 = byte & 0x7f;
          maskLeft_ = (byte & 0x80) ? 4 : 0;
          length_ = len7 < 126 ? len7 : 0;
          lengthLeft_ = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
          state_ = lengthLeft_ > 0 ? State::kLength : AfterLength();
          break;
        }
        case State::kLength:
          if (lengthLeft_ == 8 && (data[i] & 0x80)) refused_ = true;
          if (refused_) data[i] = 0;
          length_ = (length_ << 8) | data[i++];
          if (--lengthLeft_ == 0) {
            // Beast fails the connection at this header; what follows is no longer frames.
            passThrough_ = refused_;
            state_ = AfterLength();
          }
          break;
        case State::kMask:
          ++i;
          if (--maskLeft_ == 0) state_ = length_ > 0 ? State::kPayload : State::kFirst;
          break;
        case State::kPayload: {
          const std::size_t take = length_ < size - i ? static_cast<std::size_t>(length_) : size - i;
          i += take;
          length_ -= take;
          if (length_ == 0) state_ = State::kFirst;
          break;
        }
      }
    }
  }

  /// A forbidden length was seen (and rewritten).
  bool refused() const { return refused_; }

 private:
  enum class State : uint8_t { kFirst, kSecond, kLength, kMask, kPayload };
  State AfterLength() const {
    if (maskLeft_ > 0) return State::kMask;
    return length_ > 0 ? State::kPayload : State::kFirst;
  }

  State state_ = State::kFirst;
  uint8_t lengthLeft_ = 0;  // extended length bytes still to come
  uint8_t maskLeft_ = 0;    // masking key bytes still to come
  uint64_t length_ = 0;     // the frame's length while its header is read, then its payload still to come
  bool refused_ = false;
  bool passThrough_ = false;
};

/// Told, on the stream's thread, each time the stream starts a read of the socket: Beast reads the socket
/// only once it holds no complete frame, so every message that came before has been handed on; and each
/// time a read brought bytes (a sign of life, whatever they are).
class ReadWaitListener {
 public:
  virtual void OnReadWait() = 0;
  virtual void OnBytesRead() = 0;

 protected:
  ~ReadWaitListener() = default;
};

/// A stream layer for Beast's websocket::stream: reads go through a FrameScanner, writes pass as they are.
template <class Next>
class FrameCheck {
 public:
  using next_layer_type = Next;
  using executor_type = boost::beast::executor_type<Next>;

  explicit FrameCheck(Next&& next) : next_(std::move(next)) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }
  bool refused() const { return scanner_.refused(); }
  /// Told of every read of the socket started from now on; null for none.
  void set_read_wait_listener(ReadWaitListener* listener) { listener_ = listener; }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::beast::error_code, std::size_t)>(
        [this](auto&& h, const MutableBuffers& b) { ReadOp<std::decay_t<decltype(h)>, MutableBuffers>(std::move(h), *this, b); },
        handler, buffers);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  template <class Handler, class MutableBuffers>
  class ReadOp : public boost::beast::async_base<Handler, executor_type> {
   public:
    ReadOp(Handler&& handler, FrameCheck& stream, const MutableBuffers& buffers)
        : boost::beast::async_base<Handler, executor_type>(std::move(handler), stream.get_executor()),
          stream_(stream),
          buffers_(buffers) {
      FrameCheck& checked = stream;  // *this is moved from below
      checked.next_.async_read_some(buffers_, std::move(*this));
      if (checked.listener_) checked.listener_->OnReadWait();
    }
    void operator()(boost::beast::error_code ec, std::size_t bytes) {
      const auto read = boost::beast::buffers_prefix(bytes, buffers_);
      for (auto buffer : boost::beast::buffers_range_ref(read)) {
        stream_.scanner_.Scan(static_cast<unsigned char*>(buffer.data()), buffer.size());
      }
      if (bytes > 0 && stream_.listener_) stream_.listener_->OnBytesRead();
      this->complete_now(ec, bytes);
    }

   private:
    FrameCheck& stream_;
    MutableBuffers buffers_;
  };

  Next next_;
  FrameScanner scanner_;
  ReadWaitListener* listener_ = nullptr;
};

template <class Next>
void teardown(boost::beast::role_type role, FrameCheck<Next>& stream, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, FrameCheck<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace quendle::detail
