// libFuzzer harness of the server's check of WebSocket frame headers (src/server/FrameCheck.h): the
// bytes of any stream, however the reads cut them, come out as they went in but for the 8 length bytes
// of a frame whose 64-bit length has its top bit set, which are zeros, and from there on nothing more
// is changed. The first byte of the input chooses the sizes of the reads.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "../src/server/FrameCheck.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// The stream as the check must leave it: walked frame by frame from the start.
std::string Expected(std::string stream) {
  std::size_t at = 0;
  while (at + 2 <= stream.size()) {
    const unsigned len7 = static_cast<unsigned char>(stream[at + 1]) & 0x7f;
    const bool masked = static_cast<unsigned char>(stream[at + 1]) & 0x80;
    const std::size_t extended = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    // The top bit is in the first length byte: the rewrite starts there, before the header is whole.
    if (len7 == 127 && at + 2 < stream.size() && (static_cast<unsigned char>(stream[at + 2]) & 0x80)) {
      for (std::size_t i = at + 2; i < std::min(at + 10, stream.size()); ++i) stream[i] = 0;
      break;
    }
    if (at + 2 + extended > stream.size()) break;
    uint64_t length = len7 < 126 ? len7 : 0;
    for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | static_cast<unsigned char>(stream[at + 2 + i]);
    const uint64_t header = 2 + extended + (masked ? 4 : 0);
    if (length > stream.size() - at - header) break;
    at += header + length;
  }
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned step = 1 + data[0] % 16;
  std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string expected = Expected(stream);
  quendle::detail::FrameScanner scanner;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    const std::size_t piece = std::min<std::size_t>(step, stream.size() - at);
    scanner.Scan(reinterpret_cast<unsigned char*>(stream.data() + at), piece);
  }
  Require(stream == expected);
  // The top bit of the first length byte is set, so the rewrite always changes something.
  Require(scanner.refused() == (stream != std::string(reinterpret_cast<const char*>(data) + 1, size - 1)));
  return 0;
}
