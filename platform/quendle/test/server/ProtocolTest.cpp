// The server's messages: snapshot, peer writes and their broadcast, flushes, and refused input.
#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ServerFixture.h"
#include "quendle/Peer.h"

namespace quendle::testing {
namespace {

using ServerProtocol = ServerTest;

// Entries are set here out of name order, so the expected array checks the sorting as well as the
// types. Whole arrays are compared, so an extra, missing or misplaced entry fails the test.
TEST_F(ServerProtocol, SnapshotListsEveryEntryWithAValueSortedWithItsType) {
  instance.GetEntry("/t/str").ForceSetString("text \"quoted\"");
  instance.GetEntry("/t/bool").ForceSetBoolean(true);
  instance.GetEntry("/t/num").ForceSetDouble(2.5);
  // JSON has no number for NaN or the infinities, so these three are expected as strings while
  // their type stays "double"; a peer tells them from real strings by the type alone.
  instance.GetEntry("/t/nan").ForceSetDouble(std::numeric_limits<double>::quiet_NaN());
  instance.GetEntry("/t/inf").ForceSetDouble(std::numeric_limits<double>::infinity());
  instance.GetEntry("/t/-inf").ForceSetDouble(-std::numeric_limits<double>::infinity());
  // GetEntry without a set leaves an entry with no value, and the snapshot must leave it out:
  // eight names are touched here, seven are expected.
  instance.GetEntry("/t/no value yet");
  // Neither byte can occur in UTF-8. Each is expected back as its own U+FFFD (EF BF BD), so two
  // bad bytes give two replacement characters and the snapshot remains valid text.
  instance.GetEntry("/t/bad utf8").ForceSetString("\xff\xfe");

  json snapshot;
  auto peer = Peer(&snapshot);
  ASSERT_TRUE(peer);
  // Names sort by byte: '-' comes before the letters, and "bad utf8" before "bool" because 'a' is
  // less than 'o'.
  const json expected = json::array({
      Entry("/t/-inf", "double", "-Infinity"),
      Entry("/t/bad utf8", "string", "\xEF\xBF\xBD\xEF\xBF\xBD"),
      Entry("/t/bool", "boolean", true),
      Entry("/t/inf", "double", "Infinity"),
      Entry("/t/nan", "double", "NaN"),
      Entry("/t/num", "double", 2.5),
      Entry("/t/str", "string", "text \"quoted\""),
  });
  EXPECT_EQ(snapshot["entries"], expected);
}

TEST_F(ServerProtocol, PeerWriteReachesEveryPeerInOrderThenAcksTheWriter) {
  instance.GetEntry("/t/a").ForceSetDouble(1);
  // A promise can be set only once, and a second set_value would throw. The listener therefore
  // reacts to a string alone, which /t/a becomes just once, through the retyping write.
  std::promise<double> notified;
  instance.GetEntry("/t/a").AddListener([&](const quendle::EntryNotification& note) {
    if (note.value->IsString()) notified.set_value(0);
  }, QX_NOTIFY_UPDATE);
  auto writer = Peer();
  auto other = Peer();
  ASSERT_TRUE(writer && other);

  // Several writes in one go: every peer sees them in the order sent; the writer's acks follow each.
  const std::vector<json> values = {true, 3, "three", -0.5, false};
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The names /t/0 to /t/4 are new, so each entry takes its type from the value sent. Ids start
    // at 0, which must be acked like any other id and not be taken for a missing one.
    writer->Send(json{{"kind", "set"}, {"name", "/t/" + std::to_string(i)}, {"value", values[i]}, {"id", i}}.dump());
  }
  // /t/a holds a double by now, so without "retype" this string would be refused.
  writer->Send(R"({"kind":"set","name":"/t/a","value":"now a string","retype":true})");
  for (std::size_t i = 0; i < values.size(); ++i) {
    const json update{{"kind", "update"},
                      {"entries", {Entry("/t/" + std::to_string(i), values[i].is_boolean() ? "boolean" : values[i].is_string() ? "string" : "double", values[i])}}};
    // The writer must see its own update before the ack, so an ack means the broadcast is already
    // on its way to it. The other peer reads updates alone: an ack sent to it by mistake would
    // turn up in place of the next update.
    EXPECT_EQ(writer->ReadJson(), update);
    EXPECT_EQ(writer->ReadJson(), (json{{"kind", "ack"}, {"id", i}}));
    EXPECT_EQ(other->ReadJson(), update);
  }
  const json retyped{{"kind", "update"}, {"entries", {Entry("/t/a", "string", "now a string")}}};
  EXPECT_EQ(writer->ReadJson(), retyped);  // no id: no ack
  EXPECT_EQ(other->ReadJson(), retyped);

  // The 3 was sent as a JSON integer; the table holds it as a double, as it does every number.
  EXPECT_EQ(instance.GetEntry("/t/1").GetValue()->GetDouble(), 3);
  EXPECT_EQ(instance.GetEntry("/t/a").GetValue()->GetString(), "now a string");
  // The notification may come later than the updates read above, so the test waits for it up to
  // the deadline instead of checking at once.
  EXPECT_EQ(notified.get_future().wait_for(kDeadline), std::future_status::ready) << "listener not called";
}

// Arrays: a new peer's snapshot holds them with their types, and a write's update carries the type the
// entry holds; an empty array is no type of its own, so peers must not be told "double[]" for one.
TEST_F(ServerProtocol, ArraysReachEveryPeerWithTheEntrysArrayTypeEmptyOnesToo) {
  instance.GetEntry("/t/buttons").SetValue(quendle::Value::MakeBooleanArray({true}), true);
  instance.GetEntry("/t/names").SetValue(quendle::Value::MakeStringArray({"a", "b"}), true);
  json snapshot;
  auto writer = Peer(&snapshot);
  auto other = Peer();
  ASSERT_TRUE(writer && other);
  EXPECT_EQ(snapshot["entries"], json::array({Entry("/t/buttons", "boolean[]", {true}),
                                              Entry("/t/names", "string[]", {"a", "b"})}));

  // The rows depend on their order. Row three creates /t/axes as "double[]", and only then can row
  // four empty it, because an empty array sent to a new name is refused. The last row fills
  // /t/buttons again to show that emptying it did not lose its type.
  const struct {
    const char* name;
    json sent;
    const char* type;  // what the update and the table say
  } writes[] = {
      {"/t/buttons", json::array(), "boolean[]"},
      {"/t/names", json::array(), "string[]"},
      {"/t/axes", {0.5, -1, 0}, "double[]"},
      {"/t/axes", json::array(), "double[]"},
      {"/t/buttons", {false, true}, "boolean[]"},
  };
  int id = 0;
  for (const auto& w : writes) {
    SCOPED_TRACE(std::string(w.name) + " " + w.sent.dump());
    writer->Send(json{{"kind", "set"}, {"name", w.name}, {"value", w.sent}, {"id", ++id}}.dump());
    const json update{{"kind", "update"}, {"entries", {Entry(w.name, w.type, w.sent)}}};
    EXPECT_EQ(writer->ReadJson(), update);
    EXPECT_EQ(writer->ReadJson(), (json{{"kind", "ack"}, {"id", id}}));
    EXPECT_EQ(other->ReadJson(), update);
    // The update could name the right type while the table holds another, so the entry itself is
    // checked too.
    EXPECT_STREQ(quendle::TypeName(instance.GetEntry(w.name).GetValue()->type()), w.type);
  }
  EXPECT_EQ(instance.GetEntry("/t/buttons").GetValue()->GetBooleanArray(), (std::vector<bool>{false, true}));
}

// Nothing is sent until Flush. /t/x is set twice, 1 and then NaN, yet appears once with the later
// value, and both entries share one message.
TEST_F(ServerProtocol, FlushSendsOneUpdateOfTheLatestValuesToEveryPeer) {
  auto first = Peer();
  auto second = Peer();
  ASSERT_TRUE(first && second);
  instance.GetEntry("/t/x").ForceSetDouble(1);
  instance.GetEntry("/t/y").ForceSetBoolean(false);
  instance.GetEntry("/t/x").ForceSetDouble(std::numeric_limits<double>::quiet_NaN());
  instance.Flush();
  const json update{{"kind", "update"},
                    {"entries", {Entry("/t/x", "double", "NaN"), Entry("/t/y", "boolean", false)}}};
  EXPECT_EQ(first->ReadJson(), update);
  EXPECT_EQ(second->ReadJson(), update);
}

// A flush takes its batch, then a peer's write lands, then the server gets the batch: the peers must
// end up with the peer's value, which the table holds, not the older local one.
TEST_F(ServerProtocol, FlushTakenBeforeAPeerWriteDoesNotUndoIt) {
  // Stands in for a peer whose write lands in the middle of a flush. Writing from inside OnFlush
  // makes that race happen on each run: the batch with "local" has already been taken when
  // PeerWrite puts "peer" in the table.
  struct WriteFirst : quendle::FlushReceiver {
    quendle::QuendleInstance instance;
    void OnFlush(const std::vector<quendle::EntryInfo>&) override {
      quendle::PeerWrite(instance, "/t/x", quendle::Value::MakeString("peer"));
    }
  } writeFirst;
  // The copied instance stands for the same table: what PeerWrite writes through it is read back
  // through the fixture's instance below.
  writeFirst.instance = instance;
  // Receivers are called in the order added; restart the server so that it comes after this one.
  server->Stop();
  // This must come before Server::Start. Were the server the earlier receiver, it would handle the
  // batch before the peer's write happened, and the test would prove nothing.
  quendle::AddFlushReceiver(instance, &writeFirst);
  server = quendle::Server::Start(instance, PatientSettings());
  auto peer = Peer();
  ASSERT_TRUE(peer);

  instance.GetEntry("/t/x").ForceSetString("local");
  instance.Flush();
  // The batch says "local", but the update must carry what the table holds when the server sends
  // it.
  EXPECT_EQ(peer->ReadJson(), (json{{"kind", "update"}, {"entries", {Entry("/t/x", "string", "peer")}}}));
  EXPECT_EQ(instance.GetEntry("/t/x").GetValue()->GetString(), "peer");
  server->Stop();
  // writeFirst lives on this function's stack while the table belongs to the fixture, so it must
  // be taken off the list before the function returns; a later flush would otherwise call a
  // destroyed object.
  quendle::RemoveFlushReceiver(instance, &writeFirst);
}

TEST_F(ServerProtocol, ANewPeerGetsTheLogHistoryRightAfterTheSnapshotThenEachNewLine) {
  // Builds the expected message from the table's own log, so the times match without the test
  // knowing the clock. All lines given go into one message, in their order.
  const auto lines = [](const std::vector<quendle::LogLine>& log) {
    json out = json::array();
    for (const quendle::LogLine& line : log) out.push_back({{"time", line.time}, {"text", line.text}});
    return json{{"kind", "log"}, {"lines", out}};
  };
  // No history, no message: the next one is the answer to our own write.
  auto first = Peer();
  ASSERT_TRUE(first);
  first->Send(R"({"kind":"set","name":"/t/a","value":1,"id":1})");
  EXPECT_EQ(first->ReadJson().value("kind", ""), "update");
  EXPECT_EQ(first->ReadJson(), (json{{"kind", "ack"}, {"id", 1}}));

  // Lines posted before the server started reach its peers too.
  instance.PostLog("robot: teleop disabled, no station");
  Restart({});
  // Quotes, a newline and an escape byte all need escaping in JSON and must come back unchanged.
  // The newline does not split the text: the log counts three lines after three posts.
  instance.PostLog("a \"quoted\"\nline \x1b[31m");
  auto second = Peer();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ReadJson(), lines(instance.GetLog()));

  instance.PostLog("robot: autonomous enabled, red 2, ds attached");
  const std::vector<quendle::LogLine> log = instance.GetLog();
  ASSERT_EQ(log.size(), 3u);
  // The second peer already has the first two lines, so it gets only the new one, while a peer
  // that joins now gets all three in a single message.
  EXPECT_EQ(second->ReadJson(), lines({log.back()}));
  auto third = Peer();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->ReadJson(), lines(log));
}

// All cases go over one connection, so each also shows that the error before it left the
// connection open. It shows too that each message got one answer, since a second one would be read
// as the next case's.
TEST_F(ServerProtocol, InvalidMessagesAreAnsweredWithAnErrorAndChangeNothing) {
  instance.GetEntry("/t/a").ForceSetDouble(1);
  auto peer = Peer();
  auto other = Peer();
  ASSERT_TRUE(peer && other);
  const auto before = instance.GetEntryInfo();

  struct Case {
    std::string message;
    std::string says;             // part of the error's text
    std::optional<int64_t> id;    // the id the error must carry
  };
  // 60000 bytes in all, below the 65536 limit, so the message is judged by its content and not its
  // size. Nesting 30000 deep must neither bring down the parser nor change the answer: the
  // outermost value is an array.
  const std::string deep = std::string(30000, '[') + std::string(30000, ']');
  // Several rows sit just past a limit: 4097 elements against 4096, a name of "/" and 255 letters
  // (256 bytes) against 255, a period of 60001 against 60000. 1e400 is beyond the largest double,
  // about 1.8e308. Rows naming /t/new would add an entry if accepted, which the count after the
  // loop would show.
  const std::vector<Case> cases = {
      {"not json", "not valid JSON", {}},
      {"", "not valid JSON", {}},
      {R"({"kind":"set","name":"/t/a","value":1)", "not valid JSON", {}},
      {"[1,2]", "JSON object, not array", {}},
      {"\"set\"", "JSON object, not string", {}},
      {deep, "JSON object, not array", {}},
      {R"({"name":"/t/a","value":2})", "no \"kind\"", {}},
      {R"({"kind":"get","name":"/t/a"})", "unknown kind \"get\"", {}},
      {R"({"kind":7,"name":"/t/a","value":2})", "\"kind\" must be a string", {}},
      {R"({"kind":"set","value":2,"id":1})", "no \"name\"", 1},
      {R"({"kind":"set","name":5,"value":2})", "\"name\" must be a string", {}},
      {R"({"kind":"set","name":"/t/a","id":2})", "no \"value\"", 2},
      {R"({"kind":"set","name":"/t/a","value":null,"id":3})", "not null", 3},
      {R"({"kind":"set","name":"/t/a","value":[1],"id":8})", "/t/a is a double; send a number", 8},
      {R"({"kind":"set","name":"/t/new","value":[1,"a"]})", "one type", {}},
      {R"({"kind":"set","name":"/t/new","value":[[1]]})", "may not be arrays", {}},
      {R"({"kind":"set","name":"/t/new","value":[null],"id":9})", "may not be null", 9},
      {R"({"kind":"set","name":"/t/new","value":[]})", "an empty array has no element type", {}},
      {json{{"kind", "set"}, {"name", "/t/new"}, {"value", std::vector<int>(4097, 1)}}.dump(), "at most 4096 elements", {}},
      {R"({"kind":"set","name":"/t/a","value":{"v":1}})", "not object", {}},
      {R"({"kind":"set","name":"/t/a","value":1e400})", "finite", {}},
      {R"({"kind":"set","name":"/t/a","value":-1e400})", "finite", {}},
      {R"({"kind":"set","name":"/t/a","value":2,"id":"7"})", "\"id\" must be an integer", {}},
      {R"({"kind":"set","name":"/t/a","value":2,"id":1.5})", "\"id\" must be an integer", {}},
      {R"({"kind":"set","name":"/t/a","value":2,"id":null})", "\"id\" must be an integer", {}},
      {R"({"kind":"set","name":"","value":2,"id":-4})", "name is empty", -4},
      {R"({"kind":"set","name":"/t/a\u0000b","value":2})", "NUL", {}},
      {json{{"kind", "set"}, {"name", "/" + std::string(255, 'n')}, {"value", 2}}.dump(), "limit is 255", {}},
      {R"({"kind":"set","name":"/t/a","value":2,"retype":"yes","id":5})", "\"retype\" must be true or false", 5},
      {R"({"kind":"hello","id":6})", "hello has no \"role\"", 6},
      {R"({"kind":"hello","role":1})", "\"role\" must be a string", {}},
      {R"({"kind":"hello","role":"driver"})", "unknown role \"driver\"", {}},
      {R"({"kind":"period","period":100,"id":7})", "period has no \"prefix\"", 7},
      {R"({"kind":"period","prefix":1,"period":100})", "\"prefix\" must be a string", {}},
      {json{{"kind", "period"}, {"prefix", std::string(256, 'p')}, {"period", 100}}.dump(), "longer than a name", {}},
      {R"({"kind":"period","prefix":"/t/"})", "period has no \"period\"", {}},
      {R"({"kind":"period","prefix":"/t/","period":"100"})", "must be a number of milliseconds", {}},
      {R"({"kind":"period","prefix":"/t/","period":-1})", "from 0 to 60000", {}},
      {R"({"kind":"period","prefix":"/t/","period":60001})", "from 0 to 60000", {}},
      {R"({"kind":"period","prefix":"/t/","period":2.5})", "whole number", {}},
      {R"({"kind":"ping","id":0.5})", "\"id\" must be an integer", {}},
  };
  for (const Case& c : cases) {
    // Cut to 80 characters because some messages run to thousands.
    SCOPED_TRACE(c.message.substr(0, 80));
    peer->Send(c.message);
    const json answer = peer->ReadJson();
    EXPECT_EQ(answer.value("kind", ""), "error") << answer;
    EXPECT_NE(answer.value("message", "").find(c.says), std::string::npos) << answer;
    // A valid id comes back even when another field is wrong, so the sender can match the error to
    // its message. An id that is itself bad, such as "7", 1.5 or null, is not echoed.
    if (c.id) {
      // The default of null makes a missing id fail the comparison instead of throwing.
      EXPECT_EQ(answer.value("id", json()), *c.id) << answer;
    } else {
      EXPECT_FALSE(answer.contains("id")) << answer;
    }
  }
  EXPECT_EQ(instance.GetEntryInfo().size(), before.size());
  EXPECT_EQ(instance.GetEntry("/t/a").GetValue()->GetDouble(), 1);

  // Nothing reached the other peer: its next message is the update of this write.
  peer->Send(R"({"kind":"set","name":"/t/a","value":2,"id":99})");
  EXPECT_EQ(other->ReadJson(), (json{{"kind", "update"}, {"entries", {Entry("/t/a", "double", 2)}}}));
  EXPECT_EQ(peer->ReadJson().value("kind", ""), "update");
  EXPECT_EQ(peer->ReadJson(), (json{{"kind", "ack"}, {"id", 99}}));
}

// The peer sends six messages before it reads anything, so the replies show that pongs and acks
// keep the order of the messages they answer.
TEST_F(ServerProtocol, PingIsAnsweredToItsSenderOnlyInOrderWithItsOtherMessages) {
  auto peer = Peer();
  auto other = Peer();
  ASSERT_TRUE(peer && other);
  peer->Send(R"({"kind":"set","name":"/t/a","value":1,"id":1})");
  peer->Send(R"({"kind":"ping","id":2})");
  peer->Send(R"({"kind":"ping"})");
  // The largest unsigned and smallest signed 64-bit ids must come back digit for digit; passing
  // them through a double would round the first, since doubles are exact only up to 2^53.
  peer->Send(json{{"kind", "ping"}, {"id", UINT64_MAX}}.dump());
  peer->Send(json{{"kind", "ping"}, {"id", INT64_MIN}}.dump());
  peer->Send(R"({"kind":"hello","role":"viewer","id":3})");
  const json update{{"kind", "update"}, {"entries", {Entry("/t/a", "double", 1)}}};
  EXPECT_EQ(peer->ReadJson(), update);
  EXPECT_EQ(peer->ReadJson(), (json{{"kind", "ack"}, {"id", 1}}));
  EXPECT_EQ(peer->ReadJson(), (json{{"kind", "pong"}, {"id", 2}}));
  EXPECT_EQ(peer->ReadJson(), (json{{"kind", "pong"}}));
  EXPECT_EQ(peer->ReadJson(), (json{{"kind", "pong"}, {"id", UINT64_MAX}}));
  EXPECT_EQ(peer->ReadJson(), (json{{"kind", "pong"}, {"id", INT64_MIN}}));
  EXPECT_EQ(peer->ReadJson(), (json{{"kind", "ack"}, {"id", 3}}));
  // The other peer got the write and nothing else.
  EXPECT_EQ(other->ReadJson(), update);
  // This write is a marker: a pong or ack sent to the other peer by mistake would be read before
  // its update.
  peer->Send(R"({"kind":"set","name":"/t/a","value":2})");
  EXPECT_EQ(other->ReadJson(), (json{{"kind", "update"}, {"entries", {Entry("/t/a", "double", 2)}}}));
}

TEST_F(ServerProtocol, WritesOfAnotherTypeOrToReadOnlyEntriesAreRefusedAndChangeNothing) {
  instance.GetEntry("/t/b").ForceSetBoolean(false);
  instance.GetEntry("/t/d").ForceSetDouble(50);
  instance.GetEntry("/t/s").ForceSetString("red 1");
  instance.GetEntry("/robot/enabled?").ForceSetBoolean(false);
  // The rule goes by prefix, so it covers names that do not exist yet: /robot/new must be refused,
  // not created.
  quendle::SetPeerReadOnly(instance, {"/robot/"});
  auto peer = Peer();
  auto other = Peer();
  ASSERT_TRUE(peer && other);
  const auto before = instance.GetEntryInfo();

  struct Case {
    json set;
    std::string message;
  };
  // The second row shows that "retype":false is the same as leaving it out. The row with
  // "retype":true under /robot/ shows that asking for a new type does not get past read-only.
  const std::vector<Case> cases = {
      {{{"name", "/t/b"}, {"value", "yes"}}, "/t/b is a boolean; send true or false"},
      {{{"name", "/t/b"}, {"value", 1}, {"retype", false}}, "/t/b is a boolean; send true or false"},
      {{{"name", "/t/d"}, {"value", "50"}}, "/t/d is a double; send a number"},
      {{{"name", "/t/s"}, {"value", 5}}, "/t/s is a string; send a string"},
      {{{"name", "/robot/enabled?"}, {"value", true}}, "/robot/enabled? is read-only: the host publishes it for peers to read"},
      {{{"name", "/robot/enabled?"}, {"value", "x"}, {"retype", true}},
       "/robot/enabled? is read-only: the host publishes it for peers to read"},
      {{{"name", "/robot/new"}, {"value", 1}}, "/robot/new is read-only: the host publishes it for peers to read"},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set.dump());
    json set = c.set;
    set["kind"] = "set";
    set["id"] = ++id;
    peer->Send(set.dump());
    // The whole answer is compared, so these error texts are fixed word for word; changing one in
    // the server means changing it here.
    EXPECT_EQ(peer->ReadJson(), (json{{"kind", "error"}, {"id", id}, {"message", c.message}}));
  }
  EXPECT_EQ(instance.GetEntryInfo().size(), before.size());
  // Both sides are dereferenced, so values are compared and not pointers. The count above shows
  // that no entry was added, this loop that none was altered.
  for (const quendle::EntryInfo& entry : before) EXPECT_EQ(*instance.GetEntry(entry.name).GetValue(), *entry.value) << entry.name;

  // Asked to, a write changes the type; the other peer's first update is that one.
  peer->Send(R"({"kind":"set","name":"/t/b","value":"yes","retype":true,"id":99})");
  const json retyped{{"kind", "update"}, {"entries", {Entry("/t/b", "string", "yes")}}};
  EXPECT_EQ(peer->ReadJson(), retyped);
  EXPECT_EQ(peer->ReadJson(), (json{{"kind", "ack"}, {"id", 99}}));
  EXPECT_EQ(other->ReadJson(), retyped);
}

// "/" and 254 letters make 255 bytes, the longest name allowed. UINT64_MAX does not fit a signed
// 64-bit integer and INT64_MIN does not fit an unsigned one, so ids need both kinds.
TEST_F(ServerProtocol, NameOfExactlyTheLimitAndIdsOfEveryWidthAreAccepted) {
  auto peer = Peer();
  ASSERT_TRUE(peer);
  const std::string name = "/" + std::string(254, 'n');
  peer->Send(json{{"kind", "set"}, {"name", name}, {"value", "v"}, {"id", UINT64_MAX}}.dump());
  EXPECT_EQ(peer->ReadJson().value("kind", ""), "update");
  EXPECT_EQ(peer->ReadJson(), (json{{"kind", "ack"}, {"id", UINT64_MAX}}));
  // The same value is written again, and it still brings an update and an ack: an unchanged value
  // is not skipped.
  peer->Send(json{{"kind", "set"}, {"name", name}, {"value", "v"}, {"id", INT64_MIN}}.dump());
  EXPECT_EQ(peer->ReadJson().value("kind", ""), "update");
  EXPECT_EQ(peer->ReadJson(), (json{{"kind", "ack"}, {"id", INT64_MIN}}));
}

// Makes the table small enough to fill by hand: three entries, and one notification waiting.
class ServerTableLimits : public ServerTest {
 protected:
  ServerTableLimits() {
    tableSettings.maxEntries = 3;
    tableSettings.maxQueuedNotifications = 1;
  }
};

TEST_F(ServerTableLimits, WritesTheTableRefusesAreErrors) {
  instance.GetEntry("/t/a").ForceSetDouble(0);
  instance.GetEntry("/t/b").ForceSetDouble(0);
  instance.GetEntry("/t/slow").ForceSetDouble(0);
  std::promise<void> entered;
  std::promise<void> release;
  // The listener holds its own copy of the shared future. If an assertion ends the test early, the
  // promise is destroyed, which makes the future ready, so a waiting listener is let go and not
  // stuck for good.
  auto released = release.get_future().share();
  instance.GetEntry("/t/slow").AddListener([&, released](const quendle::EntryNotification&) {
    static bool first = true;
    // Only the first call reports and blocks. Later calls must pass through, since setting
    // "entered" twice would throw.
    if (std::exchange(first, false)) {
      entered.set_value();
      released.wait();
    }
  }, QX_NOTIFY_UPDATE);
  auto peer = Peer();
  ASSERT_TRUE(peer);

  // /t/a, /t/b and /t/slow already fill the table of three, so a fourth name is refused.
  peer->Send(R"({"kind":"set","name":"/t/new","value":1,"id":1})");
  json answer = peer->ReadJson();
  EXPECT_EQ(answer.value("kind", ""), "error") << answer;
  EXPECT_NE(answer.value("message", "").find("full"), std::string::npos) << answer;
  EXPECT_EQ(answer.value("id", 0), 1);
  EXPECT_FALSE(instance.FindEntry("/t/new"));

  // The listener holds the dispatcher; one more notification may wait, the next is refused.
  peer->Send(R"({"kind":"set","name":"/t/slow","value":1})");
  EXPECT_EQ(peer->ReadJson().value("kind", ""), "update");
  // Without this wait, the notification of value 1 might still be in the queue when 2 is written,
  // and 2 would be refused. Once the listener has entered, the queue is empty: 2 takes its one
  // place and 3 finds it full.
  ASSERT_EQ(entered.get_future().wait_for(kDeadline), std::future_status::ready);
  peer->Send(R"({"kind":"set","name":"/t/slow","value":2})");
  EXPECT_EQ(peer->ReadJson().value("kind", ""), "update");
  peer->Send(R"({"kind":"set","name":"/t/slow","value":3,"id":3})");
  answer = peer->ReadJson();
  EXPECT_EQ(answer.value("kind", ""), "error") << answer;
  EXPECT_NE(answer.value("message", "").find("retry later"), std::string::npos) << answer;
  // A refused write must leave the value alone as well: the table holds 2, not 3.
  EXPECT_EQ(instance.GetEntry("/t/slow").GetValue()->GetDouble(), 2);
  release.set_value();

  // With the table stopped, the server still answers, but even a write of the right type to an
  // existing entry is an error.
  instance.Stop();
  peer->Send(R"({"kind":"set","name":"/t/a","value":5})");
  answer = peer->ReadJson();
  EXPECT_EQ(answer.value("kind", ""), "error") << answer;
  EXPECT_EQ(instance.GetEntry("/t/a").GetValue()->GetDouble(), 0);
}

TEST_F(ServerProtocol, MessageOverTheLimitGetsAnErrorThenClose1009) {
  auto peer = Peer();
  ASSERT_TRUE(peer);
  // Exactly at the limit is fine.
  std::string atLimit = R"({"kind":"set","name":"/t/a","value":1,"id":1})";
  // Spaces after the object are valid JSON, so they bring the message to exactly 65536 bytes
  // without changing what it says. One more space below makes it too big.
  atLimit.append(65536 - atLimit.size(), ' ');
  peer->Send(atLimit);
  EXPECT_EQ(peer->ReadJson().value("kind", ""), "update");
  EXPECT_EQ(peer->ReadJson().value("kind", ""), "ack");

  for (const bool fragmented : {false, true}) {
    SCOPED_TRACE(fragmented ? "fragmented" : "one frame");
    // The first round uses up the connection that has just passed at the limit; the server closes
    // it, so the second round needs a new one.
    auto big = fragmented ? Peer() : std::move(peer);
    ASSERT_TRUE(big);
    const std::string tooBig = atLimit + " ";
    if (fragmented) {
      // Each piece of 1000 bytes is far below the limit, so the server must count the whole
      // message across its frames.
      big->SendFragmented(tooBig, 1000);
    } else {
      big->Send(tooBig);
    }
    const json answer = big->ReadJson();
    EXPECT_EQ(answer.value("kind", ""), "error") << answer;
    EXPECT_NE(answer.value("message", "").find("65536"), std::string::npos) << answer;
    // The error comes as a normal message before the close, and the close reason names the limit
    // again. 1009 is WebSocket's code for a message too big.
    const Frame end = big->ReadUntilEnd();
    EXPECT_EQ(end.kind, Frame::kClosed);
    EXPECT_EQ(end.closeCode, 1009);
    EXPECT_NE(end.data.find("65536"), std::string::npos) << end.data;
  }
  EXPECT_EQ(instance.GetEntry("/t/a").GetValue()->GetDouble(), 1);
}

TEST_F(ServerProtocol, BinaryFrameIsAnErrorAndTheConnectionStays) {
  auto peer = Peer();
  ASSERT_TRUE(peer);
  // The payload would be a valid write as text, so only the frame's kind can be the reason for the
  // error. The same write sent as text below is accepted.
  peer->SendBinary(R"({"kind":"set","name":"/t/a","value":1})");
  const json answer = peer->ReadJson();
  EXPECT_EQ(answer.value("kind", ""), "error") << answer;
  EXPECT_NE(answer.value("message", "").find("binary"), std::string::npos) << answer;
  EXPECT_FALSE(instance.FindEntry("/t/a"));
  peer->Send(R"({"kind":"set","name":"/t/a","value":1,"id":2})");
  EXPECT_EQ(peer->ReadJson().value("kind", ""), "update");
  EXPECT_EQ(peer->ReadJson(), (json{{"kind", "ack"}, {"id", 2}}));
}

TEST_F(ServerProtocol, TextThatIsNotUtf8IsClosedWith1007) {
  auto peer = Peer();
  ASSERT_TRUE(peer);
  // 0xff never occurs in UTF-8. Bad bytes set by the host are replaced in the snapshot, but from a
  // peer they end the connection with 1007, WebSocket's code for data that does not fit its type,
  // and no entry is made.
  peer->Send("{\"kind\":\"set\",\"name\":\"/t/\xff\",\"value\":1}");
  const Frame end = peer->ReadUntilEnd();
  EXPECT_EQ(end.kind, Frame::kClosed);
  EXPECT_EQ(end.closeCode, 1007);
  EXPECT_TRUE(instance.GetEntryInfo().empty());
}

}  // namespace
}  // namespace quendle::testing
