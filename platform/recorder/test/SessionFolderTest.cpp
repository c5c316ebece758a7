/*
 * Checks how session files are named, where their folder lies by default, and how they are listed,
 * found, locked and pruned. The ids begin with the UTC start time, so sorting by name is sorting
 * by age, which the listing and the pruning tests rely on. The files are plain filler of a known
 * size, since it is names, sizes and locks that count here, not content.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "TestSupport.h"
#include "recorder/SessionFolder.h"

namespace orvex::recorder {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

void WriteFile(const std::string& path, std::size_t bytes) { std::ofstream(path) << std::string(bytes, 'x'); }

TEST(SessionFolder, IdsAreTheUtcStartAndThePidAndNothingElse) {
  using namespace std::chrono;
  const sys_time<seconds> start = sys_days{year{2025} / 5 / 1} + hours{10} + minutes{15} + seconds{2};
  EXPECT_EQ(MakeSessionId(start, 4242), "20250501-101502-4242");
  EXPECT_TRUE(IsSessionId("20250501-101502-4242"));
  EXPECT_TRUE(IsSessionId("20250501-101502-1234567890"));
  // Each breaks one part of the form: a missing or 11-digit pid, a wrong separator, a short date,
  // a letter or something added at either end. Path characters matter most, since an id becomes a
  // file name.
  for (const char* bad : {"", "20250501-101502-", "20250501-101502-12345678901", "2025050-101502-1", "20250501_101502-1",
                          "20250501-101502-1/", "../20250501-101502-1", "20250501-101502-1.sqlite", "2025050a-101502-1",
                          "20250501-101502--1", "20250501-1015021-1", " 20250501-101502-1"}) {
    EXPECT_FALSE(IsSessionId(bad)) << bad;
  }
}

TEST(SessionFolder, DefaultFolderFollowsXdgStateHomeThenHome) {
  const char* savedState = std::getenv("XDG_STATE_HOME");
  const char* savedHome = std::getenv("HOME");
  // Copied because setenv and unsetenv may invalidate what getenv returned.
  const std::string state = savedState ? savedState : "";
  const std::string home = savedHome ? savedHome : "";
  ::setenv("XDG_STATE_HOME", "/x/state", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(DefaultRecordingDir(), "/x/state/orvex-sim");
  ::setenv("XDG_STATE_HOME", "relative/state", 1);  // not absolute: ignored
  EXPECT_EQ(DefaultRecordingDir(), "/home/u/.local/state/orvex-sim");
  ::unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(DefaultRecordingDir(), "/home/u/.local/state/orvex-sim");
  ::unsetenv("HOME");
  // With neither variable there is no default, and the caller gets an empty optional instead of a
  // made-up path.
  EXPECT_EQ(DefaultRecordingDir(), std::nullopt);
  // Puts the variables back for later tests. One that was not set before is already unset at this
  // point.
  if (savedState) ::setenv("XDG_STATE_HOME", state.c_str(), 1);
  if (savedHome) ::setenv("HOME", home.c_str(), 1);
}

TEST(SessionFolder, ListsSessionsOldestFirstAndPrunesTheOldestThatAreNotLive) {
  const TempDir dir;
  const SessionFolder folder(dir.path() + "/deeper/orvex-sim");
  EXPECT_TRUE(folder.List().empty());  // not made yet
  folder.Create();
  // Only the owner may read, write or enter the folder.
  EXPECT_EQ(fs::status(folder.dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  const char* ids[] = {"20250101-000000-1", "20250102-000000-1", "20250103-000000-1", "20250104-000000-1"};
  for (const char* id : ids) WriteFile(folder.PathOf(id), 1000);
  // The companion file counts toward its session, so that one has 1000 + 500 = 1500 bytes, and it
  // must go when the session is pruned.
  WriteFile(folder.PathOf(ids[1]) + "-wal", 500);
  // Not sessions: other names are left alone.
  WriteFile(folder.dir() + "/notes.sqlite", 10);
  WriteFile(folder.dir() + "/20250105-000000-1.db", 10);

  std::vector<SessionFile> listed = folder.List();
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].id, ids[0]);
  EXPECT_EQ(listed[1].bytes, 1500u);
  EXPECT_EQ(folder.Find(ids[2])->path, folder.PathOf(ids[2]));
  EXPECT_FALSE(folder.Find("20250109-000000-1"));
  // A name that is not a session id finds nothing, so it cannot lead out of the folder.
  EXPECT_FALSE(folder.Find("../x"));

  {
    // The oldest is being recorded by someone: it stays, the next oldest goes.
    const SessionLock live(folder, ids[0]);
    EXPECT_TRUE(folder.IsLive(ids[0]));
    EXPECT_TRUE(folder.List()[0].live);
    // Four sessions with three allowed: one must go, and as the oldest is locked it is the second.
    // UINT64_MAX leaves the size without a limit. The next call does the reverse, and removing one
    // more file brings 3000 bytes down to 2000.
    EXPECT_EQ(folder.Prune(3, UINT64_MAX), std::vector<std::string>{ids[1]});
    EXPECT_FALSE(fs::exists(folder.PathOf(ids[1]) + "-wal"));
    // By size: 3000 bytes left, at most 2000 wanted.
    EXPECT_EQ(folder.Prune(10, 2000), std::vector<std::string>{ids[2]});
  }
  EXPECT_FALSE(folder.IsLive(ids[0]));
  // The lock ended with the block above, so the oldest can now go, leaving the newest of the four.
  EXPECT_EQ(folder.Prune(1, UINT64_MAX), std::vector<std::string>{ids[0]});
  EXPECT_TRUE(fs::exists(folder.dir() + "/notes.sqlite"));
  EXPECT_EQ(folder.List().size(), 1u);
}

TEST(SessionFolder, AFolderThatCannotBeMadeSaysWhy) {
  const TempDir dir;
  // A plain file stands where a parent folder is needed, so creating the folder fails for any
  // user.
  WriteFile(dir.path() + "/file", 1);
  try {
    SessionFolder(dir.path() + "/file/orvex-sim").Create();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot create the recording folder " + dir.path() + "/file/orvex-sim"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace orvex::recorder
