// A new peer's snapshot: pieces that hold the whole table, and updates that come between them.
#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ServerFixture.h"

namespace quendle::testing {
namespace {

using ServerSnapshot = ServerTest;

// The table as a peer that applies pieces and updates in order holds it: name -> entry object.
struct PeerTable {
  std::map<std::string, json> entries;
  int pieces = 0;
  bool done = false;             // the piece without "more" has come
  int updatesBetweenPieces = 0;  // updates that came before the last piece
  std::vector<json> logs;        // "log" messages, each with whether it came before the last piece

  void Apply(const json& message) {
    const std::string kind = message.value("kind", "");
    if (kind == "log") logs.push_back(json{{"early", !done}, {"lines", message["lines"]}});
    if (kind == "snapshot") {
      ASSERT_FALSE(done) << "a piece after the last one";
      ++pieces;
      done = !message.value("more", false);
      if (done) {
        EXPECT_FALSE(message.contains("more")) << "the last piece says nothing of more";
      }
    } else if (kind == "update") {
      if (!done) ++updatesBetweenPieces;
    } else {
      return;
    }
    for (const json& entry : message["entries"]) entries[entry["name"]] = entry;
  }
};

std::map<std::string, json> TableOf(const quendle::QuendleInstance& instance) {
  std::map<std::string, json> out;
  for (const quendle::EntryInfo& info : instance.GetEntryInfo()) {
    out[info.name] = Entry(info.name, quendle::TypeName(info.value->type()), info.value->GetString());
  }
  return out;
}

TEST_F(ServerSnapshot, ComesInPiecesThatTogetherHoldEveryEntryInNameOrder) {
  quendle::ServerSettings settings = PatientSettings();
  settings.snapshotPieceBytes = 200;
  Restart(settings);
  for (int i = 0; i < 40; ++i) instance.GetEntry("/t/" + std::to_string(100 + i)).ForceSetString(std::string(20, 'v'));

  auto peer = WsClient::Connect(port());
  ASSERT_TRUE(peer);
  PeerTable table;
  std::vector<std::string> names;
  while (!table.done && !::testing::Test::HasFailure()) {
    const json piece = peer->ReadJson();
    ASSERT_EQ(piece.value("kind", ""), "snapshot") << piece;
    EXPECT_FALSE(piece["entries"].empty());
    for (const json& entry : piece["entries"]) names.push_back(entry["name"]);
    table.Apply(piece);
  }
  EXPECT_GT(table.pieces, 3);
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(names, sorted);
  EXPECT_EQ(table.entries, TableOf(instance));

  // The peer is like any other once its snapshot is done.
  peer->Send(R"({"kind":"set","name":"/t/100","value":"new","id":1})");
  EXPECT_EQ(peer->ReadJson(), (json{{"kind", "update"}, {"entries", {Entry("/t/100", "string", "new")}}}));
  EXPECT_EQ(peer->ReadJson(), (json{{"kind", "ack"}, {"id", 1}}));
}

// The reader's snapshot is far larger than what the sockets between it and the server hold, so that
// the writes below happen while its pieces are still being sent. The message log's history follows the
// last piece, with the line posted meanwhile in it and not before it.
TEST_F(ServerSnapshot, UpdatesBetweenPiecesLeaveAPeerThatAppliesThemInOrderWithTheTable) {
  constexpr int kEntries = 160;
  const std::string big(60000, 'x');
  for (int i = 0; i < kEntries; ++i) instance.GetEntry("/t/" + std::to_string(1000 + i)).ForceSetString(big);
  instance.PostLog("before");
  auto reader = WsClient::Connect(port(), NotReading());
  ASSERT_TRUE(reader);
  auto writer = Peer();
  ASSERT_TRUE(writer);

  // The first and the last names, a new entry among those already sent and one after all of them.
  const std::vector<std::string> names = {"/t/1000", "/t/" + std::to_string(1000 + kEntries - 1), "/t/1000a", "/t/zzz"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    writer->Send(json{{"kind", "set"}, {"name", names[i]}, {"value", "written " + std::to_string(i)}, {"id", i}}.dump());
    for (json m = writer->ReadJson(); m != json{{"kind", "ack"}, {"id", i}}; m = writer->ReadJson()) {
      ASSERT_TRUE(m.value("kind", "") == "update" || m.value("kind", "") == "log") << m;
    }
  }

  instance.PostLog("meanwhile");
  // The writer has the line once it is broadcast, so the reader's history is taken after it.
  for (json m = writer->ReadJson(); m.value("kind", "") != "log"; m = writer->ReadJson()) {
  }

  PeerTable table;
  while (!table.done && !::testing::Test::HasFailure()) table.Apply(reader->ReadJson());
  EXPECT_GT(table.updatesBetweenPieces, 0) << "the writes came after the whole snapshot; make it larger";
  EXPECT_EQ(table.entries.size(), kEntries + 2u);
  EXPECT_EQ(table.entries, TableOf(instance));
  table.Apply(reader->ReadJson());
  ASSERT_EQ(table.logs.size(), 1u);
  EXPECT_FALSE(table.logs[0]["early"]);
  ASSERT_EQ(table.logs[0]["lines"].size(), 2u);
  EXPECT_EQ(table.logs[0]["lines"][0]["text"], "before");
  EXPECT_EQ(table.logs[0]["lines"][1]["text"], "meanwhile");
}

// The host may name entries as no peer could write them back (bytes that are not UTF-8, a name over
// the peers' limit): no peer ever sees them, and each is named once through the log hook.
TEST_F(ServerSnapshot, EntriesPeersCouldNotWriteBackAreLeftOutAndNamedOnce) {
  std::mutex mutex;
  std::vector<std::string> lines;
  quendle::ServerSettings settings = PatientSettings();
  settings.log = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  };
  Restart(settings);
  const std::string notUtf8 = "/t/bad\xff\xfe";
  const std::string tooLong = "/t/" + std::string(300, 'n');
  const std::string longest = "/t/" + std::string(252, 'n');  // 255 bytes: a peer may write it
  for (const std::string& name : {notUtf8, tooLong, longest, std::string("/t/ok")}) {
    instance.GetEntry(name).ForceSetDouble(1);
  }
  instance.Flush();

  json snapshot;
  auto peer = Peer(&snapshot);
  ASSERT_TRUE(peer);
  std::vector<std::string> names;
  for (const json& entry : snapshot["entries"]) names.push_back(entry["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{longest, "/t/ok"}));

  // Their updates are left out too; a flush of nothing else sends nothing, so the marker comes next.
  instance.GetEntry(notUtf8).ForceSetDouble(2);
  instance.GetEntry(tooLong).ForceSetDouble(2);
  instance.Flush();
  instance.GetEntry(notUtf8).ForceSetDouble(3);
  instance.GetEntry("/t/ok").ForceSetDouble(3);
  instance.Flush();
  const json update = peer->ReadJson();
  EXPECT_EQ(update, (json{{"kind", "update"}, {"entries", {Entry("/t/ok", "double", 3.0)}}}));

  std::lock_guard lock(mutex);
  ASSERT_EQ(lines.size(), 2u) << "each name once, however often it was left out";
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[0], "entry \"/t/bad\\xff\\xfe\" is not sent to peers, who could not write it back: its name is not UTF-8");
  EXPECT_TRUE(lines[1].starts_with("entry \"/t/nnn")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("...\" is not sent to peers, who could not write it back: entry name is 303 bytes long; "
                                 "the limit is 255 bytes"))
      << lines[1];
}

}  // namespace
}  // namespace quendle::testing
