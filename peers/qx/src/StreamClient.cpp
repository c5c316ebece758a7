// The connection's event loop (deadlines, signals, pauses) and its messages: send, receive, close.
#include "StreamClient.h"

#include <csignal>
#include <memory>
#include <utility>

#include "Diagnosis.h"

namespace qxcli::detail {

// Cancelling and closing do not run the pending handlers; they complete with an error when the
// loop next runs, which is how RunUntil still sees its `done`. The `pause` timer is not touched,
// so OnSignal cancels that one itself.
template <class Stream>
void Client<Stream>::Abort() {
  open = false;
  resolver.cancel();
  error_code ignored;
  beast::get_lowest_layer(*ws).socket().close(ignored);
}

// Only starts the close; someone must then run the loop until `closeDone`. That flag is set on
// failure too, so it means finished, not succeeded. `closing` stays set until Reset.
template <class Stream>
void Client<Stream>::StartClose() {
  closing = true;
  closeDone = false;
  ws->async_close(websocket::close_code::normal, [this](error_code) { closeDone = true; });
}

// A signal that comes while a close is already under way takes the last branch, so a second Ctrl-C
// does not wait for the server.
template <class Stream>
void Client<Stream>::OnSignal() {
  if (sleeping) {
    pause.cancel();
  } else if (reading && open && !closing) {
    StartClose();
  } else {
    Abort();
  }
}

template <class Stream>
void Client<Stream>::RunUntil(const bool& done, std::optional<Clock::time_point> deadline) {
  // Handlers compare their copy with the member. If this run is 7, the increment after the loop
  // makes it 8, so a timer handler that was already queued sees 7 != 8 and does not abort a
  // healthy connection.
  const unsigned run = ++generation;
  timedOut = false;
  ioc.restart();
  if (deadline) {
    timer.expires_at(*deadline);
    timer.async_wait([this, run](error_code ec) {
      if (!ec && run == generation) {
        timedOut = true;
        Abort();
      }
    });
  }
  if (signals) {
    signals->async_wait([this, run](error_code ec, int) {
      if (ec) return;
      // Set before the generation check, so a signal handled late, in the final poll, is still
      // remembered for ThrowIfInterrupted.
      interrupted = true;
      if (run == generation) OnSignal();
    });
  }
  while (!done && ioc.run_one() != 0) {
  }
  ++generation;
  timer.cancel();
  if (signals) signals->cancel();
  // The loop may have left the context stopped, and a stopped context runs nothing. The poll then
  // clears out the cancelled waits without blocking.
  ioc.restart();
  ioc.poll();
}

template <class Stream>
void Client<Stream>::Close() {
  if (!open || closing) return;
  StartClose();
  RunUntil(closeDone, Deadline());
  open = false;
}

// Closes politely if the connection is still open, then throws. The flag is not cleared, not even
// by Reset, so later calls throw again.
template <class Stream>
void Client<Stream>::ThrowIfInterrupted() {
  if (!interrupted) return;
  Close();
  throw Interrupted();
}

template <class Stream>
void Client<Stream>::Lost(const error_code& ec) {
  Abort();
  if (ec == beast::error::timeout) {
    throw ConnectionError("the server at " + url + " stopped answering (not even pings) for " +
                          Seconds(options.timeout * 2));
  }
  throw ConnectionError("lost the connection to " + url + ": " + ec.message());
}

// No deadline is needed, as `pause` ends the wait itself. Its handler sets `done` when cancelled
// as well, so only the last check tells a full sleep from an interrupted one.
template <class Stream>
void Client<Stream>::Sleep(Clock::duration duration) {
  ThrowIfInterrupted();
  bool done = false;
  pause.expires_after(duration);
  pause.async_wait([&](error_code) { done = true; });
  sleeping = true;
  RunUntil(done, std::nullopt);
  sleeping = false;
  ThrowIfInterrupted();
}

template <class Stream>
void Client<Stream>::Reset() {
  // Handlers left from the old connection must run before MakeStream destroys the stream they
  // belong to.
  Abort();
  ioc.restart();
  ioc.poll();
  MakeStream();
  buffer.clear();
  closing = false;
  closeDone = false;
}

template <class Stream>
void Client<Stream>::Send(const std::string& text) {
  ThrowIfInterrupted();
  if (!open) throw ConnectionError("the connection to " + url + " is closed");
  error_code ec;
  bool done = false;
  // The buffer only refers to `text`, which must live until the handler has run; RunUntil waits
  // for that.
  ws->async_write(asio::buffer(text), [&](error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  RunUntil(done, Deadline());
  ThrowIfInterrupted();
  // Tested before `ec`, because the abort at the deadline also fails the write and would otherwise
  // be reported as a lost connection.
  if (timedOut) {
    throw ConnectionError("the server at " + url + " took no message for " + Seconds(options.timeout) +
                          "; it may be busy: try a longer --timeout");
  }
  if (ec) Lost(ec);
}

template <class Stream>
std::string Client<Stream>::Receive(std::optional<Clock::time_point> deadline) {
  ThrowIfInterrupted();
  if (!open) throw ConnectionError("the connection to " + url + " is closed");
  error_code ec;
  bool done = false;
  buffer.clear();
  reading = true;
  ws->async_read(buffer, [&](error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  RunUntil(done, deadline);
  reading = false;
  // Comes before the checks of `ec`: the read was ended by our own close, and would otherwise be
  // reported as the server closing.
  if (closing) {
    // A signal arrived while we waited: finish the close it started.
    if (!closeDone) RunUntil(closeDone, Deadline());
    open = false;
    throw Interrupted();
  }
  ThrowIfInterrupted();
  if (timedOut) {
    throw ConnectionError("no reply from " + url + " within " + Seconds(options.timeout) +
                          "; the server may be busy: try a longer --timeout");
  }
  if (ec == websocket::error::closed) {
    open = false;
    const websocket::close_reason& reason = ws->reason();
    throw ServerClosed(reason.code, std::string(reason.reason.c_str(), reason.reason.size()));
  }
  if (ec == websocket::error::message_too_big) {
    Abort();
    // The shift turns bytes back into MiB: 67108864 >> 20 is 64.
    throw ProtocolError("a message over " + std::to_string(kMaxMessageBytes >> 20) + " MiB");
  }
  if (ec) Lost(ec);
  if (!ws->got_text()) {
    Close();
    throw ProtocolError("a binary message; the protocol has text messages only");
  }
  return beast::buffers_to_string(buffer.data());
}

// Connect and MakeStream are defined, and instantiated for both streams, in StreamConnect.cpp.
template struct Client<PlainStream>;
template struct Client<SecureStream>;

// `secure` must agree with the scheme of the Url later given to Connect, which does not look at
// it.
std::unique_ptr<WebSocketClient::Impl> MakeImpl(bool secure, std::string url, WebSocketClient::Options options) {
  if (secure) return std::make_unique<Client<SecureStream>>(std::move(url), std::move(options));
  return std::make_unique<Client<PlainStream>>(std::move(url), std::move(options));
}

}  // namespace qxcli::detail
