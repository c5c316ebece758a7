// The floor: plain blocking loopback sockets, Nagle off. Fan-out: the publisher writes to one relay
// thread, which writes each message to N sockets in turn, each read by a thread of its own. Writes: one
// relay thread answers each set's bytes with an ack's bytes.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common.h"

namespace bench_mosquitto {

// A connected pair of loopback TCP sockets, Nagle off on both.
inline bool SocketPair(int fds[2]) {
  // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname then
  // writes it back into `addr` for the connect below.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bool ok = listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(listener, 1) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  fds[0] = ok ? ::socket(AF_INET, SOCK_STREAM, 0) : -1;
  // One thread can open both ends because connect on loopback returns once the kernel has queued
  // the connection in the listener's backlog, before accept is called.
  ok = ok && fds[0] >= 0 && ::connect(fds[0], reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  fds[1] = ok ? ::accept(listener, nullptr, nullptr) : -1;
  ok = ok && fds[1] >= 0;
  if (listener >= 0) ::close(listener);
  const int one = 1;
  for (int i = 0; i < 2 && ok; ++i) ok = ::setsockopt(fds[i], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
  return ok;
}

// A TCP read may return part of a message, so this loops until `size` bytes are in. End of stream
// counts as failure, which is how a shutdown ends the threads that loop on it.
inline bool ReadExactly(int fd, char* to, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::read(fd, to, size);
    if (got <= 0) return false;
    to += got;
    size -= std::size_t(got);
  }
  return true;
}

inline bool WriteAll(int fd, const char* from, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, from, size);
    // EAGAIN comes from the non-blocking sockets of RelayWriters' relay. The poll's result needs
    // no check, since the write is simply tried again after it.
    if (put < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    if (put <= 0) return false;
    from += put;
    size -= std::size_t(put);
  }
  return true;
}

// The floor: the publisher writes to the relay's socket; one relay thread, blocked in its read, writes
// the message to each of `count` sockets in turn; each is read by a thread of its own.
class RelayFanOut : public FanOut {
 public:
  // The relay and the readers split the stream by `size_` alone, so UpdateText must give the same
  // length for every sample number; a longer or shorter message would shift all those after it.
  explicit RelayFanOut(std::size_t count) : slots_(new Slot[count]), count_(count), size_(UpdateText(0).size()) {
    if (!SocketPair(in_)) {
      Fail("the floor cannot open loopback sockets");
      return;
    }
    for (std::size_t i = 0; i < count; ++i) {
      int pair[2];
      if (!SocketPair(pair)) {
        Fail("the floor cannot open loopback sockets");
        return;
      }
      outs_.push_back(pair[0]);
      ins_.push_back(pair[1]);
    }
    // Started only once `outs_` and `ins_` are full: the threads read both vectors without a lock,
    // so neither may change from here on.
    relay_ = std::thread([this] {
      std::string buffer(size_, '\0');
      while (ReadExactly(in_[1], buffer.data(), size_)) {
        for (int out : outs_) WriteAll(out, buffer.data(), size_);
      }
    });
    for (std::size_t i = 0; i < count; ++i) {
      readers_.emplace_back([this, i] {
        std::string buffer(size_, '\0');
        while (ReadExactly(ins_[i], buffer.data(), size_)) {
          // The clock is read before the parsing, which therefore stays out of the measured time.
          const int64_t at = NowNs();
          if (const auto v = ValueIn(buffer)) {
            // The time goes in before the sample number, so that whoever sees the new number finds
            // the time that belongs to it.
            slots_[i].at.store(at);
            slots_[i].sample.store(*v);
          }
        }
      });
    }
  }

  ~RelayFanOut() override {
    // The order matters: the relay's read ends first and its thread is joined, because a write to
    // a socket already shut down would raise SIGPIPE. Then the readers get their end of stream,
    // and descriptors are closed only when no thread uses them.
    if (in_[0] >= 0) ::shutdown(in_[0], SHUT_RDWR);
    if (relay_.joinable()) relay_.join();
    for (int out : outs_) ::shutdown(out, SHUT_RDWR);
    for (auto& t : readers_) t.join();
    for (int fd : outs_) ::close(fd);
    for (int fd : ins_) ::close(fd);
    for (int fd : in_) if (fd >= 0) ::close(fd);
  }

  bool Sample(uint64_t n, int64_t& first, int64_t& last) override {
    // Built before the clock starts, so that formatting is not measured.
    const std::string message = UpdateText(n);
    const int64_t t0 = NowNs();
    if (!WriteAll(in_[0], message.data(), message.size())) return Fail("the floor cannot send"), false;
    return Gather(slots_.get(), count_, n, t0, first, last, "the floor");
  }

 private:
  int in_[2] = {-1, -1};
  // Two ends of the same pairs, index by index: the relay writes to `outs_[i]` and reader `i`
  // reads `ins_[i]`.
  std::vector<int> outs_, ins_;
  std::unique_ptr<Slot[]> slots_;
  std::size_t count_;
  std::size_t size_;
  std::thread relay_;
  std::vector<std::thread> readers_;
};

// The floor: each writer sends the bytes of a set to one relay thread, which answers each with the bytes
// of an ack.
class RelayWriters {
 public:
  // Both texts are fixed for the whole run: the relay counts bytes and parses nothing.
  explicit RelayWriters(std::size_t writers) : set_(SetText("/bench/writer0", double(kValueBase), 1)),
                                               ack_(json{{"kind", "ack"}, {"id", 1}}.dump()) {
    for (std::size_t i = 0; i < writers; ++i) {
      int pair[2];
      if (!SocketPair(pair)) {
        Fail("the floor cannot open loopback sockets");
        return;
      }
      writers_.push_back(pair[0]);
      // The relay's ends are non-blocking, so that a read with nothing to deliver cannot hold up
      // the one thread that serves all writers.
      relayed_.push_back(pair[1]);
      ::fcntl(pair[1], F_SETFL, ::fcntl(pair[1], F_GETFL) | O_NONBLOCK);
    }
    relay_ = std::thread([this] { Relay(); });
  }
  ~RelayWriters() {
    // The relay sees an end of stream on each of its sockets and returns after the last one;
    // closing waits for that.
    for (int fd : writers_) ::shutdown(fd, SHUT_RDWR);
    if (relay_.joinable()) relay_.join();
    for (int fd : writers_) ::close(fd);
    for (int fd : relayed_) ::close(fd);
  }

  // Keeps at most `window` sets unanswered. With a window of 16 and 16000 sets, 16 go out at once,
  // the first 15984 acks each release one more, and the last 16 acks only drain.
  double Run(int window, int perWriter) {
    return RunWriters(writers_.size(), perWriter, [&](std::size_t i) {
      std::string ack(ack_.size(), '\0');
      int sent = 0;
      for (; sent < window && sent < perWriter; ++sent) {
        if (!WriteAll(writers_[i], set_.data(), set_.size())) return false;
      }
      for (int acked = 0; acked < perWriter; ++acked) {
        if (!ReadExactly(writers_[i], ack.data(), ack.size())) return false;
        if (sent < perWriter && !WriteAll(writers_[i], set_.data(), set_.size())) return false;
        // Counts the set just written, under the same condition as the write.
        sent += sent < perWriter;
      }
      return true;
    });
  }

 private:
  void Relay() {
    std::vector<pollfd> fds;
    for (int fd : relayed_) fds.push_back({fd, POLLIN, 0});
    // Bytes received from each writer and not yet answered, as a read can end inside a set. If a
    // set had 100 bytes, a read of 250 would give two acks and leave 50 for the next read.
    std::vector<std::size_t> partial(fds.size(), 0);
    std::vector<char> buffer(64 * 1024);
    std::size_t open = fds.size();
    while (open > 0) {
      if (::poll(fds.data(), fds.size(), -1) < 0) return;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
        if (got <= 0) {
          if (got < 0 && errno == EAGAIN) continue;
          // poll skips negative descriptors, so the entry stays in place and the index still
          // matches `partial` and `relayed_`.
          fds[i].fd = -1;
          --open;
          continue;
        }
        partial[i] += std::size_t(got);
        for (; partial[i] >= set_.size(); partial[i] -= set_.size()) WriteAll(relayed_[i], ack_.data(), ack_.size());
      }
    }
  }

  std::string set_, ack_;
  std::vector<int> writers_, relayed_;
  std::thread relay_;
};

}  // namespace bench_mosquitto
