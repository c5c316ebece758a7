// A peer that asks for an entry's updates at most once per period: held values, the latest of each,
// what goes at once all the same (other prefixes, its own writes), and what a change of its periods sends.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ServerFixture.h"

namespace quendle::testing {
namespace {

using ServerPeriod = ServerTest;

// Long enough that nothing held is released while a test looks: what arrives came at once.
constexpr int kNever = 60000;

json PeriodMessage(const std::string& prefix, int ms, int id) {
  return json{{"kind", "period"}, {"prefix", prefix}, {"period", ms}, {"id", id}};
}

// Sets the period and reads the ack (and what the change released, which comes before it).
std::vector<json> SetPeriod(WsClient& peer, const std::string& prefix, int ms, int id) {
  peer.Send(PeriodMessage(prefix, ms, id).dump());
  std::vector<json> before;
  for (json message = peer.ReadJson(); !message.is_null(); message = peer.ReadJson()) {
    if (message.value("kind", "") == "ack" && message.value("id", -1) == id) return before;
    before.push_back(message);
  }
  ADD_FAILURE() << "no ack of the period " << id;
  return before;
}

json Update(const std::vector<std::pair<std::string, double>>& entries) {
  json list = json::array();
  for (const auto& [name, value] : entries) list.push_back({{"name", name}, {"type", "double"}, {"value", value}});
  return json{{"kind", "update"}, {"entries", list}};
}

void Write(WsClient& writer, const std::string& name, double value) {
  writer.Send(json{{"kind", "set"}, {"name", name}, {"value", value}}.dump());
  ASSERT_EQ(writer.ReadJson().value("kind", ""), "update");
}

// Held values are the latest of each entry; the longest prefix decides; a change of the periods sends
// what is held at once, before its ack.
TEST_F(ServerPeriod, HoldsTheLatestValueOfEachEntryUnderItsPrefixUntilThePeriodChanges) {
  auto paced = Peer();
  auto writer = Peer();
  ASSERT_TRUE(paced && writer);
  EXPECT_TRUE(SetPeriod(*paced, "/p/", kNever, 1).empty());
  EXPECT_TRUE(SetPeriod(*paced, "/p/fast/", 0, 2).empty());
  for (double v : {1.0, 2.0, 3.0}) Write(*writer, "/p/a", v);
  Write(*writer, "/p/b", 7);
  Write(*writer, "/p/fast/x", 1);  // under the longer prefix, at once
  Write(*writer, "/q/y", 1);       // under no prefix, at once
  EXPECT_EQ(paced->ReadJson(), Update({{"/p/fast/x", 1}}));
  EXPECT_EQ(paced->ReadJson(), Update({{"/q/y", 1}}));

  // A local flush of both kinds: the part that may go, goes alone.
  instance.GetEntry("/p/a").ForceSetDouble(4);
  instance.GetEntry("/q/y").ForceSetDouble(2);
  instance.Flush();
  EXPECT_EQ(paced->ReadJson(), Update({{"/q/y", 2}}));

  const std::vector<json> released = SetPeriod(*paced, "/p/", 0, 3);
  EXPECT_EQ(released, (std::vector<json>{Update({{"/p/a", 4}, {"/p/b", 7}})}));
  Write(*writer, "/p/a", 5);
  EXPECT_EQ(paced->ReadJson(), Update({{"/p/a", 5}})) << "a period of 0 sends at once";
}

// The peer's own write goes back at once, ahead of its ack, and what was held of that entry is dropped:
// nothing older follows it.
TEST_F(ServerPeriod, APeersOwnWriteComesBackAtOnceAndReplacesWhatWasHeld) {
  auto paced = Peer();
  auto writer = Peer();
  ASSERT_TRUE(paced && writer);
  SetPeriod(*paced, "", kNever, 1);
  Write(*writer, "/p/a", 1);
  Write(*writer, "/p/b", 1);
  paced->Send(R"({"kind":"set","name":"/p/a","value":2,"id":9})");
  EXPECT_EQ(paced->ReadJson(), Update({{"/p/a", 2}}));
  EXPECT_EQ(paced->ReadJson(), (json{{"kind", "ack"}, {"id", 9}}));
  EXPECT_EQ(SetPeriod(*paced, "", 0, 2), (std::vector<json>{Update({{"/p/b", 1}})}));
}

// What is held goes once its period ends, with no message of the peer's to prompt it, and only the
// latest value of each entry.
TEST_F(ServerPeriod, WhatIsHeldGoesWhenThePeriodEnds) {
  auto paced = Peer();
  auto writer = Peer();
  ASSERT_TRUE(paced && writer);
  SetPeriod(*paced, "/p/", 50, 1);
  double last = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 5; ++i) Write(*writer, "/p/a", ++last);
    // Every value that arrives is newer than the one before, and the last one written arrives.
    double seen = 0;
    while (seen < last) {
      const json update = paced->ReadJson();
      ASSERT_EQ(update.value("kind", ""), "update");
      ASSERT_EQ(update["entries"].size(), 1u);
      const double value = update["entries"][0].value("value", -1.0);
      EXPECT_GT(value, seen);
      seen = value;
    }
    EXPECT_EQ(seen, last);
  }
}

// A period whose held values the peer's own write took still ends: what is held after it goes too.
TEST_F(ServerPeriod, APeriodEmptiedByTheOwnWriteStillEnds) {
  auto paced = Peer();
  auto witness = Peer();  // paced alike: its update says when the period has ended
  auto writer = Peer();
  ASSERT_TRUE(paced && witness && writer);
  // Long enough for the three writes below to fall in one period: the two peers' periods begin with
  // the same update, so the witness's release is the paced peer's too.
  constexpr int kPeriod = 1000;
  SetPeriod(*paced, "/p/", kPeriod, 1);
  SetPeriod(*witness, "/p/a", kPeriod, 1);  // and /p/b at once: nothing of the witness's own starts a period again
  Write(*writer, "/p/a", 1);
  paced->Send(R"({"kind":"set","name":"/p/a","value":2})");
  EXPECT_EQ(paced->ReadJson(), Update({{"/p/a", 2}}));
  EXPECT_EQ(witness->ReadJson(), Update({{"/p/a", 2}}));
  Write(*writer, "/p/b", 3);
  EXPECT_EQ(witness->ReadJson(), Update({{"/p/b", 3}}));
  EXPECT_EQ(paced->ReadJson(), Update({{"/p/b", 3}})) << "held past the end of a period that had nothing left";
}

TEST_F(ServerPeriod, RefusesABadPeriodAndMoreThanItsPrefixes) {
  auto paced = Peer();
  ASSERT_TRUE(paced);
  for (int i = 0; i < 32; ++i) SetPeriod(*paced, "/p" + std::to_string(i) + "/", 10, i);
  paced->Send(PeriodMessage("/one/more/", 10, 40).dump());
  const json refused = paced->ReadJson();
  EXPECT_EQ(refused.value("kind", ""), "error");
  EXPECT_EQ(refused.value("id", -1), 40);
  EXPECT_NE(refused.value("message", "").find("at most 32"), std::string::npos) << refused;
  EXPECT_TRUE(SetPeriod(*paced, "/p0/", 20, 41).empty()) << "a prefix it has given takes a new period";
}

}  // namespace
}  // namespace quendle::testing
