// A floor of bench/enabled_cpu.py: the least an enabled robot's steady state asks of a process, done on
// one thread with nothing else. It wakes every PERIOD_MS as the timing loop does; every 100 ms (the step
// at which peers see the match time) it writes one WebSocket text frame of an update's size to each of
// PEERS loopback TCP connections (two frames in that write once a second: the heartbeat); with --record
// FILE it also commits one row to a SQLite database in WAL mode every 100 ms, as the recorder must for
// each step of the match time. What orvex-sim does on top of this (threads woken per flush, keep-alive
// pings, parsing, the host's record) is the design's, not the floor's.
//
// The far ends are read by a child process, so that the peers' reads are not counted, as the
// enabled_cpu.py peers' are not in orvex-sim's time; delivering into their sockets is the sender's work
// on loopback, here as there. Runs until it is killed; the child goes with its parent (PR_SET_PDEATHSIG).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LeastCommit.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "dsqx_enabled_floor: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

int Usage() {
  std::fprintf(stderr,
               "usage: dsqx_enabled_floor PERIOD_MS PEERS [--record FILE]\n"
               "  PERIOD_MS: the tick, 1 to 100; PEERS: 0 to 100; FILE: a SQLite file to create\n");
  return 2;
}

// Connects `peers` loopback pairs; returns our ends, and hands the far ends to a child that drains them.
std::vector<int> ConnectPeers(int peers) {
  std::vector<int> ours, theirs;
  if (peers == 0) return ours;
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, peers) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    Fail("cannot listen on loopback");
  for (int i = 0; i < peers; ++i) {
    int far = socket(AF_INET, SOCK_STREAM, 0);
    if (far < 0 || connect(far, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("cannot connect");
    int near = accept(listener, nullptr, nullptr);
    if (near < 0) Fail("cannot accept");
    int one = 1;
    setsockopt(near, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // as the server's sockets
    ours.push_back(near);
    theirs.push_back(far);
  }
  close(listener);
  pid_t child = fork();
  if (child < 0) Fail("cannot fork the reader");
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (int fd : ours) close(fd);
    int poll = epoll_create1(0);
    for (int fd : theirs) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = fd;
      epoll_ctl(poll, EPOLL_CTL_ADD, fd, &event);
    }
    char buffer[4096];
    for (;;) {
      epoll_event ready[16];
      int n = epoll_wait(poll, ready, 16, -1);
      for (int i = 0; i < n; ++i)
        if (read(ready[i].data.fd, buffer, sizeof buffer) <= 0) _exit(0);
    }
  }
  for (int fd : theirs) close(fd);
  return ours;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) return Usage();
  char* end = nullptr;
  long period = std::strtol(argv[1], &end, 10);
  if (*end || period < 1 || period > 100) return Usage();
  long peers = std::strtol(argv[2], &end, 10);
  if (*end || peers < 0 || peers > 100) return Usage();
  std::string record;
  if (argc == 5) {
    if (std::strcmp(argv[3], "--record") != 0) return Usage();
    record = argv[4];
  }
  std::vector<int> sockets = ConnectPeers(static_cast<int>(peers));
  std::optional<dsqx::bench::LeastCommit> commits;
  if (!record.empty()) {
    try {
      commits.emplace(record);
    } catch (const std::runtime_error& e) {
      std::fprintf(stderr, "dsqx_enabled_floor: %s\n", e.what());
      return 1;
    }
  }

  // An update of the robot's match time as the server frames it: 0x81, the length, then the text.
  const std::string text =
      R"({"kind":"update","entries":[{"name":"/sim/robot/match_time","type":"double","value":123.4}]})";
  std::string frame = {'\x81', static_cast<char>(text.size())};
  frame += text;
  const std::string twoFrames = frame + frame;

  using Clock = std::chrono::steady_clock;
  const auto step = std::chrono::milliseconds(100);
  auto nextStep = Clock::now() + step;
  int steps = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(period));
    if (Clock::now() < nextStep) continue;
    nextStep += step;
    // Once a second the heartbeat goes with the match time, in the same write.
    const std::string& out = ++steps % 10 == 0 ? twoFrames : frame;
    for (int fd : sockets)
      if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) Fail("cannot send");
    if (commits) commits->One();
  }
}
