// Frames the protocol forbids: a 64-bit length with its top bit set is a protocol error (1002) at its
// header; a frame over the message limit is still refused as too big (1009).
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../src/server/FrameCheck.h"
#include "ServerFixture.h"

namespace quendle::testing {
namespace {

// A frame header as a client sends it (masked), announcing `length` payload bytes.
std::string Header(int opcode, uint64_t length, bool fin = true) {
  std::string header(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
  if (length < 126) {
    header += static_cast<char>(0x80 | length);
  } else if (length < 65536) {
    header += static_cast<char>(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) header += static_cast<char>((length >> shift) & 0xff);
  } else {
    header += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>((length >> shift) & 0xff);
  }
  return header + "\x01\x02\x03\x04";  // the masking key
}

// Feeds `stream` to a scanner in pieces of random sizes; returns what the scanner left.
std::string Scanned(std::string stream, quendle::detail::FrameScanner& scanner, unsigned seed) {
  std::mt19937 random(seed);
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t size = std::min<std::size_t>(stream.size() - at, 1 + random() % 20);
    scanner.Scan(reinterpret_cast<unsigned char*>(stream.data() + at), size);
    at += size;
  }
  return stream;
}

TEST(FrameScanner, LeavesEveryAllowedFrameAsItIsAndZeroesOnlyAForbiddenLength) {
  // Lengths of each header form, fragments and control frames between them.
  std::string frames;
  for (const uint64_t length : {0, 1, 125, 126, 300, 65535, 65536, 70000}) {
    frames += Header(1, length) + std::string(length, static_cast<char>('a' + length % 26));
  }
  frames += Header(1, 3, false) + "abc" + Header(9, 4) + "ping" + Header(0, 2) + "de";
  for (unsigned seed = 0; seed < 20; ++seed) {
    SCOPED_TRACE(seed);
    quendle::detail::FrameScanner scanner;
    EXPECT_EQ(Scanned(frames, scanner, seed), frames);
    EXPECT_FALSE(scanner.refused());
  }

  for (const uint64_t length : {uint64_t{1} << 63, UINT64_MAX}) {
    SCOPED_TRACE(length);
    const std::string before = Header(1, 10) + std::string(10, 'x');
    const std::string forbidden = Header(1, length);
    const std::string after = "anything";
    quendle::detail::FrameScanner scanner;
    const std::string seen = Scanned(before + forbidden + after, scanner, 7);
    EXPECT_TRUE(scanner.refused());
    // Beast is left a 127-form length of 0, which is not canonical: a protocol error.
    EXPECT_EQ(seen, before + forbidden.substr(0, 2) + std::string(8, '\0') + forbidden.substr(10) + after);
  }
}

using ServerFrames = ServerTest;

TEST_F(ServerFrames, ALengthWithItsTopBitSetIsAProtocolErrorAtItsHeader) {
  instance.GetEntry("/t/a").ForceSetDouble(1);
  auto other = Peer();
  ASSERT_TRUE(other);
  for (const uint64_t length : {uint64_t{1} << 63, UINT64_MAX}) {
    SCOPED_TRACE(length);
    auto raw = RawClient::Connect(port());
    ASSERT_TRUE(raw && raw->Upgrade());
    // The header alone, in two parts, with no byte of the payload it announces.
    const std::string header = Header(1, length);
    ASSERT_TRUE(raw->Send(header.substr(0, 5)));
    raw->Send(header.substr(5));
    std::string received;
    EXPECT_TRUE(raw->ReadUntilClosed(&received)) << "the server waits for the payload";
    EXPECT_EQ(RawClient::CloseCode(received), 1002);
  }
  // Nothing else changed.
  other->Send(R"({"kind":"ping","id":1})");
  EXPECT_EQ(other->ReadJson(), (json{{"kind", "pong"}, {"id", 1}}));
  EXPECT_EQ(instance.GetEntry("/t/a").GetValue()->GetDouble(), 1);
}

TEST_F(ServerFrames, AFrameOverTheMessageLimitIsStillTooBig) {
  quendle::ServerSettings settings = PatientSettings();
  settings.closeTimeout = std::chrono::milliseconds(200);  // this client answers no close frame
  Restart(settings);
  auto raw = RawClient::Connect(port());
  ASSERT_TRUE(raw && raw->Upgrade());
  // A length far past the limit, without the top bit: refused once the limit's worth has come.
  raw->Send(Header(1, uint64_t{1} << 40) + std::string(65537, ' '));
  std::string received;
  EXPECT_TRUE(raw->ReadUntilClosed(&received));
  EXPECT_NE(received.find("message over 65536 bytes"), std::string::npos);
  EXPECT_EQ(RawClient::CloseCode(received), 1009);
}

}  // namespace
}  // namespace quendle::testing
