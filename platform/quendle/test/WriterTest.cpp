/*
 * Checks which writes a table reports to its change observers, in what order and under whose name.
 * A recording observer turns each reported write into three strings, and the tests compare the
 * resulting list with a literal one. Writes come from this thread, from simulated peers and from
 * listener callbacks, so the recorder guards its list with a mutex. Tests that rely on callbacks
 * must drain the dispatcher before they read that list.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Support.h"

namespace quendle {
namespace {

using testing::Drain;
using testing::TestInstance;

// What an observer saw of one write: the name, the value and who wrote it, as text.
struct Seen {
  std::string name;
  std::string value;
  std::string writer;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << seen.name << "=" << seen.value << " by " << seen.writer;
}

std::string Describe(const Writer& writer) {
  // "-" stands for a writer without a name, so a write made outside any LocalWriterScope reads
  // "local -".
  const std::string name = writer.name ? *writer.name : "-";
  switch (writer.kind) {
    case Writer::Kind::kLocal: return "local " + name;
    case Writer::Kind::kPeer: return "peer " + std::to_string(writer.peer);
    case Writer::Kind::kHost: return "host " + name;
  }
  return "?";
}

std::string Text(const Value& value) {
  if (value.IsBoolean()) return value.GetBoolean() ? "true" : "false";
  // The cast drops the fraction, 2.0 becoming "2", so doubles written in these tests have to be
  // whole numbers to be told apart.
  if (value.IsDouble()) return std::to_string(static_cast<int>(value.GetDouble()));
  return value.GetString();
}

class SeenWrites final : public ChangeObserver {
 public:
  void OnWrite(const AppliedWrite& write) override {
    if (write.name.starts_with("/test/")) return;  // Drain's own writes
    std::lock_guard lock(mutex_);
    // Everything is copied into strings here, so a record doesn't depend on the write or its value
    // after the call.
    seen_.push_back({std::string(write.name), Text(*write.value), Describe(write.writer)});
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

TEST(Writers, ObserverSeesEveryAppliedWriteWithItsWriterInOrder) {
  SeenWrites observer;
  TestInstance instance;
  AddChangeObserver(*instance, &observer);
  const QuendleEntry flag = instance->GetEntry("/t/flag");
  flag.SetBoolean(true);
  {
    const LocalWriterScope host("host");
    instance->GetEntry("/t/n").ForceSetDouble(1);
    {
      // Scopes nest: 2 is written under the inner name, and once this one ends "host" applies
      // again for the write of 3.
      const LocalWriterScope inner("extension a.so");
      instance->GetEntry("/t/n").SetDouble(2);
    }
    instance->GetEntry("/t/n").SetDouble(3);
    ASSERT_TRUE(PeerWrite(*instance, "/t/flag", Value::MakeBoolean(false), {.fromHost = true}).ok());
  }
  ASSERT_TRUE(PeerWrite(*instance, "/t/s", Value::MakeString("hi"), {.peer = 7}).ok());
  // Refused writes change nothing and are not seen: another type, a failed compare, a read-only name.
  EXPECT_FALSE(flag.SetDouble(5));
  // The peer write above left the flag false, so expecting true fails the comparison.
  EXPECT_FALSE(flag.CompareAndSet(*Value::MakeBoolean(true), Value::MakeBoolean(true)));
  SetPeerReadOnly(*instance, {"/ro/"});
  EXPECT_FALSE(PeerWrite(*instance, "/ro/x", Value::MakeDouble(1), {.peer = 7}).ok());
  // An equal value is a write too.
  EXPECT_TRUE(flag.CompareAndSet(*Value::MakeBoolean(false), Value::MakeBoolean(false)));

  // Seven records: the three refused writes add none, while the last, false over false, adds one.
  const std::vector<Seen> want = {
      {"/t/flag", "true", "local -"},       {"/t/n", "1", "local host"},     {"/t/n", "2", "local extension a.so"},
      {"/t/n", "3", "local host"},          {"/t/flag", "false", "host host"}, {"/t/s", "hi", "peer 7"},
      {"/t/flag", "false", "local -"},
  };
  EXPECT_EQ(observer.seen(), want);

  RemoveChangeObserver(*instance, &observer);
  flag.SetBoolean(true);
  EXPECT_EQ(observer.seen().size(), want.size());
}

TEST(Writers, CallbacksWriteAsWhoeverRegisteredTheirListener) {
  // Declared before the instance and so destroyed after it; this test never removes the observer,
  // whose address the instance was given.
  SeenWrites observer;
  TestInstance instance;
  AddChangeObserver(*instance, &observer);
  const QuendleEntry trigger = instance->GetEntry("/t/trigger");
  // The entry has to exist before the peer writes it, because the listeners ask for updates only.
  trigger.SetBoolean(false);
  {
    // This scope has ended by the time the callback runs, so "extension dsqx" in the expected list
    // must come from the registration.
    const LocalWriterScope plugin("extension dsqx");
    trigger.AddListener([&](const EntryNotification&) { instance->GetEntry("/t/echo").ForceSetString("named"); },
                        QX_NOTIFY_UPDATE);
  }
  trigger.AddListener([&](const EntryNotification&) { instance->GetEntry("/t/other").ForceSetString("unnamed"); },
                      QX_NOTIFY_UPDATE);
  ASSERT_TRUE(PeerWrite(*instance, "/t/trigger", Value::MakeBoolean(true), {.peer = 2}).ok());
  // Waits for both callbacks; without it the list could be compared before the echo and other
  // writes are in.
  ASSERT_TRUE(Drain(*instance));
  const std::vector<Seen> want = {
      {"/t/trigger", "false", "local -"},
      {"/t/trigger", "true", "peer 2"},
      {"/t/echo", "named", "local extension dsqx"},
      {"/t/other", "unnamed", "local -"},
  };
  EXPECT_EQ(observer.seen(), want);
  // The name stays with the dispatcher's callbacks, not with this thread.
  instance->GetEntry("/t/after").SetBoolean(true);
  EXPECT_EQ(observer.seen().back(), (Seen{"/t/after", "true", "local -"}));
}

TEST(Writers, ObserverThatThrowsLeavesTheWriteStanding) {
  struct Throwing final : ChangeObserver {
    void OnWrite(const AppliedWrite&) override { throw std::runtime_error("observer broke"); }
  } throwing;
  SeenWrites observer;
  TestInstance instance;
  // Registered ahead of the recorder, so the single record expected below also shows that a throw
  // doesn't keep later observers from being called.
  AddChangeObserver(*instance, &throwing);
  AddChangeObserver(*instance, &observer);
  ::testing::internal::CaptureStderr();
  instance->GetEntry("/t/x").SetDouble(4);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("change observer threw: observer broke"), std::string::npos) << err;
  // The value is read back from the table, since the record alone wouldn't show that the write was
  // kept.
  EXPECT_EQ(instance->GetEntry("/t/x").GetValue()->GetDouble(), 4);
  EXPECT_EQ(observer.seen().size(), 1u);
  RemoveChangeObserver(*instance, &throwing);
  RemoveChangeObserver(*instance, &observer);
}

}  // namespace
}  // namespace quendle
