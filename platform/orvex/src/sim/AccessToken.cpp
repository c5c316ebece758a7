/*
 * Supplies the access token as a plain string, either freshly made or taken from a file, and
 * throws when it can do neither. A made token needs no checks because its alphabet is fixed. A
 * file's token passes through checks on the open file first and on the text last, so an error
 * names the first thing that is wrong. No state is kept between calls.
 */
#include "AccessToken.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace orvex::sim {
namespace {

constexpr std::size_t kTokenBytes = 24;
constexpr std::size_t kMinTokenLength = 16;
constexpr std::size_t kMaxTokenLength = 256;
// Beyond one line of a token there is nothing worth reading.
constexpr std::size_t kMostRead = 4096;

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::runtime_error Refused(const std::string& path, const std::string& why) {
  return std::runtime_error("--token-file " + path + ": " + why);
}

}  // namespace

std::string MakeAccessToken() {
  std::array<unsigned char, kTokenBytes> bytes{};
  std::size_t got = 0;
  // getrandom may be interrupted by a signal or return fewer bytes than asked, so each round fills
  // only the part still missing.
  while (got < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too, since it would make no progress and the loop would never end.
    if (n <= 0) throw std::runtime_error(std::string("cannot make an access token: getrandom: ") + std::strerror(errno));
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : bytes) {
    // The high half of the byte comes first: 0x3f becomes "3f".
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0xf]);
  }
  return token;
}

std::string ReadAccessTokenFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Refused(path, std::string("cannot open it: ") + std::strerror(errno));
  // The file opened is the one judged: its mode is read from the descriptor, not the path.
  struct stat info {};
  std::string text;
  const bool statted = ::fstat(fd, &info) == 0;
  // The contents are read only when the type and mode are acceptable. The refusals are thrown
  // further down, after the descriptor is closed, so that no error path leaks it.
  if (statted && S_ISREG(info.st_mode) && (info.st_mode & (S_IRGRP | S_IROTH)) == 0) {
    char buffer[kMostRead];
    ssize_t n = 0;
    while (text.size() < kMostRead && (n = ::read(fd, buffer, kMostRead - text.size())) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // close may overwrite errno, so it is saved first. It is used only when fstat failed, in which
  // case no read has run and the value is still fstat's.
  const int readError = errno;
  ::close(fd);
  if (!statted) throw Refused(path, std::string("cannot read its mode: ") + std::strerror(readError));
  if (!S_ISREG(info.st_mode)) throw Refused(path, "not a regular file");
  if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    throw Refused(path, "group or others may read it, and so learn the token; make it yours alone (chmod 600 " + path + ")");
  }
  // Without a newline, find gives npos and substr takes the whole text.
  const std::string line = text.substr(0, text.find('\n'));
  const auto first = std::find_if_not(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
  const auto last = std::find_if_not(line.rbegin(), line.rend(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; }).base();
  // On a line of nothing but whitespace, first stands at the end and last at the beginning, so the
  // test yields an empty token instead of an inverted range. For " ab ", first is 1 and last is 3.
  const std::string token = first < last ? std::string(first, last) : std::string();
  // The message gives the length alone, so the token's text does not reach a log.
  if (token.size() < kMinTokenLength || token.size() > kMaxTokenLength) {
    throw Refused(path, "its first line holds " + std::to_string(token.size()) + " characters; a token has " +
                            std::to_string(kMinTokenLength) + " to " + std::to_string(kMaxTokenLength));
  }
  if (!std::all_of(token.begin(), token.end(), IsTokenChar)) {
    throw Refused(path, "a token has only the letters A-Z and a-z, the digits and - . _ ~");
  }
  return token;
}

}  // namespace orvex::sim
