/*
 * Checks entry listeners: which notifications their flags let through, on which thread and in what
 * order callbacks run, and what removal, a throwing callback and Stop() do to them. Writes are
 * made either locally through an entry or as a peer's through PeerWrite, and the callbacks run
 * later on the instance's dispatcher thread. The tests therefore wait, with Drain, a Recorder or a
 * promise, before they read what was recorded. Recorders, gates and counters used by callbacks are
 * declared before the instance, so they are destroyed after it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Support.h"

namespace quendle {
namespace {

using testing::FlushRecorder;
using testing::Drain;
using testing::Gate;
using testing::Recorder;
using testing::TestInstance;

// The flags are bits. In an expected list {kU | kL} is one notification that carries both, while
// {kI, kU} is two notifications in that order.
constexpr unsigned kI = QX_NOTIFY_IMMEDIATE, kL = QX_NOTIFY_LOCAL, kN = QX_NOTIFY_NEW, kU = QX_NOTIFY_UPDATE;

enum class Event { kPeerFirst, kPeerEqual, kPeerNew, kLocalFirst, kLocalEqual, kRegister };

const char* EventName(Event event) {
  switch (event) {
    case Event::kPeerFirst: return "peer gives the first value";
    case Event::kPeerEqual: return "peer writes the value it has";
    case Event::kPeerNew: return "peer writes a new value";
    case Event::kLocalFirst: return "local write gives the first value";
    case Event::kLocalEqual: return "local write of the value it has";
    case Event::kRegister: return "registration with a value";
  }
  // Reached only by a value outside the enumeration, for which the function would otherwise end
  // without a return.
  return "";
}

TEST(Listener, KindsFireExactlyWhenTheyShould) {
  struct Case {
    unsigned flags;
    Event event;
    std::vector<unsigned> expected;
  };
  // The rows pin these rules: kN fires for an entry's first value and kU for later peer writes,
  // even of an equal value. Local writes are reported only with kL, which is then set in the
  // notification as well, and kL alone names no kind and so fires nothing. kI fires once at
  // registration, if there is a value.
  const Case cases[] = {
      {kU, Event::kPeerFirst, {}},
      {kU, Event::kPeerEqual, {kU}},
      {kU, Event::kPeerNew, {kU}},
      {kU, Event::kLocalFirst, {}},
      {kU, Event::kLocalEqual, {}},
      {kU, Event::kRegister, {}},
      {kN, Event::kPeerFirst, {kN}},
      {kN, Event::kPeerEqual, {}},
      {kN, Event::kPeerNew, {}},
      {kN, Event::kLocalFirst, {}},
      {kN, Event::kRegister, {}},
      {kU | kL, Event::kPeerFirst, {}},
      {kU | kL, Event::kPeerEqual, {kU}},
      {kU | kL, Event::kLocalFirst, {}},
      {kU | kL, Event::kLocalEqual, {kU | kL}},
      {kN | kL, Event::kPeerFirst, {kN}},
      {kN | kL, Event::kLocalFirst, {kN | kL}},
      {kN | kL, Event::kLocalEqual, {}},
      {kN | kU, Event::kPeerFirst, {kN}},
      {kN | kU, Event::kPeerNew, {kU}},
      {kL, Event::kLocalFirst, {}},
      {kL, Event::kLocalEqual, {}},
      {kL, Event::kPeerNew, {}},
      {kI, Event::kRegister, {kI}},
      {kI, Event::kPeerFirst, {}},  // nothing to report at registration
      {kI, Event::kPeerNew, {kI}},
      {kI | kU, Event::kPeerEqual, {kI, kU}},
      {kI | kN | kU | kL, Event::kLocalEqual, {kI, kU | kL}},
      {QX_NOTIFY_DELETE | QX_NOTIFY_FLAGS, Event::kPeerFirst, {}},
      {QX_NOTIFY_DELETE | QX_NOTIFY_FLAGS, Event::kPeerNew, {}},
      {QX_NOTIFY_DELETE | QX_NOTIFY_FLAGS, Event::kLocalEqual, {}},
  };
  // A deque also keeps references to its elements valid as it grows, and the callbacks of earlier
  // cases refer to their recorders.
  std::deque<Recorder> recorders;  // outlive the instance, whose end waits for the dispatcher
  TestInstance instance;
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "flags " << c.flags << ", " << EventName(c.event));
    // A new entry for each case, so that no value or listener is left over from the one before.
    const std::string name = "/kinds/" + std::to_string(++number);
    QuendleEntry entry = instance->GetEntry(name);
    // The two first-value events need an entry without a value. The others start from 1, so that
    // writing 1 is an equal write and writing 2 a new value. The starting value is set before the
    // listener is added and so is not reported as a write.
    const bool hasValue = c.event != Event::kPeerFirst && c.event != Event::kLocalFirst;
    if (hasValue) entry.ForceSetDouble(1);

    Recorder& recorder = recorders.emplace_back();
    const QX_Listener listener = entry.AddListener(recorder.Callback(), c.flags);
    switch (c.event) {
      case Event::kPeerFirst:
      case Event::kPeerEqual: ASSERT_TRUE(PeerWrite(*instance, name, Value::MakeDouble(1)).ok()); break;
      case Event::kPeerNew: ASSERT_TRUE(PeerWrite(*instance, name, Value::MakeDouble(2)).ok()); break;
      case Event::kLocalFirst:
      case Event::kLocalEqual: entry.ForceSetDouble(1); break;
      case Event::kRegister: break;
    }
    // Without this wait, a case that expects no notification could pass merely because the
    // dispatcher had not run yet.
    ASSERT_TRUE(Drain(*instance));
    instance->RemoveListener(listener);

    std::vector<unsigned> fired;
    for (const EntryNotification& note : recorder.Notes()) {
      fired.push_back(note.flags);
      EXPECT_EQ(note.listener, listener);
      EXPECT_EQ(note.entry, entry.GetHandle());
      EXPECT_EQ(note.name, name);
      ASSERT_TRUE(note.value);
      // An immediate notification carries the value at registration, the others the value written.
      const double written = c.event == Event::kPeerNew && note.flags != kI ? 2 : 1;
      EXPECT_EQ(note.value->GetDouble(), written);
    }
    EXPECT_EQ(fired, c.expected);
  }
}

TEST(Listener, CallbacksRunOneAtATimeOnTheDispatcherInWriteOrder) {
  std::mutex mutex;
  std::vector<std::string> seen;
  std::set<std::thread::id> threads;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  TestInstance instance;
  const auto callback = [&](const EntryNotification& note) {
    // The same callback serves all the listeners here, so a count other than 0 on entry means that
    // two of them ran at once.
    if (running.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard lock(mutex);
      seen.push_back(note.name + "=" + std::to_string(static_cast<int>(note.value->GetDouble())));
      threads.insert(std::this_thread::get_id());
    }
    // A local write from a callback queues its own notification; it must not run inside this call.
    if (note.name == "/order/a" && (note.flags & QX_NOTIFY_LOCAL) == 0) {
      instance->GetEntry("/order/c").ForceSetDouble(note.value->GetDouble());
    }
    running.fetch_sub(1);
  };
  for (const char* name : {"/order/a", "/order/b", "/order/c"}) {
    instance->GetEntry(name).AddListener(callback, kN | kU | kL);
  }
  std::vector<std::string> expected;
  // The immediate notification is queued too, never run inside AddListener.
  instance->GetEntry("/order/i").ForceSetDouble(0);
  instance->GetEntry("/order/i").AddListener(callback, kI);
  expected.push_back("/order/i=0");

  // The first turn must yield /order/a=1, /order/b=1 and /order/b=-1. The sign tells the local
  // write to b from the peer's.
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(PeerWrite(*instance, "/order/a", Value::MakeDouble(i)).ok());
    ASSERT_TRUE(PeerWrite(*instance, "/order/b", Value::MakeDouble(i)).ok());
    instance->GetEntry("/order/b").ForceSetDouble(-i);
    expected.push_back("/order/a=" + std::to_string(i));
    expected.push_back("/order/b=" + std::to_string(i));
    expected.push_back("/order/b=" + std::to_string(-i));
  }
  ASSERT_TRUE(Drain(*instance));
  ASSERT_TRUE(Drain(*instance));  // the writes to c made by callbacks that ran before the first drain

  std::lock_guard lock(mutex);
  // The callback's writes to c interleave with the test's writes; filtered, the rest is in write order.
  std::vector<std::string> fromTest;
  int cCount = 0;
  for (const std::string& s : seen) {
    if (s.starts_with("/order/c")) {
      ++cCount;
    } else {
      fromTest.push_back(s);
    }
  }
  EXPECT_EQ(fromTest, expected);
  // One local write to c for each of the 50 peer writes to a.
  EXPECT_EQ(cCount, 50);
  EXPECT_FALSE(overlapped);
  // One thread ran every callback, and it is not the one that made the writes.
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST(Listener, CallbackMayCallAnythingIncludingStop) {
  Recorder added;
  Recorder afterRemoval;
  std::atomic<int> triggerCalls{0};
  std::promise<void> stopped;
  // Assigned on the test thread and read on the dispatcher. The entry has no value yet and the
  // listener does not ask for kI, so the callback cannot run before the first peer write, which
  // comes after the assignment.
  std::atomic<QX_Listener> self{0};
  TestInstance instance;
  FlushRecorder batches(*instance);

  // Left pending on purpose: the Flush() inside the callback sends it ahead of /re/out, hence the
  // two changes in the first batch.
  instance->GetEntry("/re/other").ForceSetDouble(7);
  QuendleEntry trigger = instance->GetEntry("/re/trigger");
  self = trigger.AddListener(
        [&](const EntryNotification& note) {
          ++triggerCalls;
          QuendleEntry out = instance->GetEntry("/re/out");
          out.ForceSetDouble(note.value->GetDouble());
          // A callback reads its own write back at once, before any flush.
          EXPECT_EQ(out.GetValue()->GetDouble(), note.value->GetDouble());
          EXPECT_EQ(instance->GetEntryInfo("/re/out").size(), 1u);
          instance->Flush();
          // The immediate notification is queued for the thread this callback is running on, so it
          // arrives only after the return; waiting for it here would never end.
          instance->GetEntry("/re/other").AddListener(added.Callback(), kI);
          // Removal from within the listener's own callback must not wait for that callback to
          // finish.
          instance->RemoveListener(self);
        },
        kU | kN);
  trigger.AddListener(afterRemoval.Callback(), kU | kN);
  instance->GetEntry("/re/stop").AddListener(
      [&](const EntryNotification&) {
        // Runs on the dispatcher thread, which cannot join itself, so Stop() must return here
        // without waiting for that thread to end.
        instance->Stop();
        instance->Stop();
        // A promise can be set only once. That holds because kN fires only for the entry's first
        // value.
        stopped.set_value();
      },
      kN);

  ASSERT_TRUE(PeerWrite(*instance, "/re/trigger", Value::MakeDouble(3)).ok());
  ASSERT_TRUE(added.WaitFor(1));
  EXPECT_EQ(added.Notes()[0].value->GetDouble(), 7);
  ASSERT_TRUE(batches.WaitFor(1));
  EXPECT_EQ(batches.Batches()[0],
            (std::vector<testing::Change>{{"/re/other", *Value::MakeDouble(7)}, {"/re/out", *Value::MakeDouble(3)}}));

  ASSERT_TRUE(PeerWrite(*instance, "/re/trigger", Value::MakeDouble(4)).ok());
  // This listener sees both writes to the trigger, which shows that the second one was delivered
  // while the first listener stayed at one call.
  ASSERT_TRUE(afterRemoval.WaitFor(2));
  EXPECT_EQ(triggerCalls, 1);  // it removed itself

  ASSERT_TRUE(PeerWrite(*instance, "/re/stop", Value::MakeBoolean(true)).ok());
  ASSERT_EQ(stopped.get_future().wait_for(testing::kDeadline), std::future_status::ready);
  instance->Stop();
  EXPECT_EQ(PeerWrite(*instance, "/re/trigger", Value::MakeDouble(5)).status, PeerWriteStatus::kStopped);
}

TEST(Listener, ThrowingCallbackIsReportedAndLaterOnesRun) {
  Recorder later;
  std::atomic<int> throws{0};
  TestInstance instance;
  instance->GetEntry("/sim/x").AddListener(
      [&](const EntryNotification&) {
        ++throws;
        throw std::runtime_error("no such mode");
      },
      kN | kU);
  // An int is not a std::exception and has no what(), so the report checked below ends at "threw"
  // with no text after it.
  instance->GetEntry("/sim/y").AddListener([](const EntryNotification&) { throw 42; }, kN);
  instance->GetEntry("/sim/z").AddListener(later.Callback(), kN | kU);

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(PeerWrite(*instance, "/sim/x", Value::MakeBoolean(true)).ok());
  ASSERT_TRUE(PeerWrite(*instance, "/sim/y", Value::MakeBoolean(true)).ok());
  ASSERT_TRUE(PeerWrite(*instance, "/sim/z", Value::MakeBoolean(true)).ok());
  ASSERT_TRUE(PeerWrite(*instance, "/sim/x", Value::MakeBoolean(false)).ok());
  ASSERT_TRUE(PeerWrite(*instance, "/sim/z", Value::MakeBoolean(false)).ok());
  // Checked only after the capture of stderr has ended, so a failure here does not leave it
  // redirected. Callbacks run in write order, so once z has its second notification the throwing
  // ones have run.
  const bool delivered = later.WaitFor(2);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(delivered);

  // Two calls for two writes to x: a listener that threw stays registered.
  EXPECT_EQ(throws, 2);
  EXPECT_NE(err.find("quendle: listener on \"/sim/x\" threw: no such mode"), std::string::npos) << err;
  EXPECT_NE(err.find("quendle: listener on \"/sim/y\" threw"), std::string::npos) << err;
}

TEST(Listener, RemovedListenerIsNotStartedAgainEvenWithNotificationsQueued) {
  Gate gate;
  Recorder removed;
  Recorder kept;
  TestInstance instance;
  // While this callback waits, the dispatcher is held and later notifications pile up in the
  // queue.
  instance->GetEntry("/rm/gate").AddListener([&](const EntryNotification&) { gate.Wait(); }, kN);
  const QX_Listener listener = instance->GetEntry("/rm/x").AddListener(removed.Callback(), kN | kU);
  instance->GetEntry("/rm/x").AddListener(kept.Callback(), kN | kU);

  ASSERT_TRUE(PeerWrite(*instance, "/rm/x", Value::MakeDouble(1)).ok());
  // The first write is delivered before the gate closes, so the listener is known to work before
  // it is removed.
  ASSERT_TRUE(removed.WaitFor(1));
  ASSERT_TRUE(PeerWrite(*instance, "/rm/gate", Value::MakeBoolean(true)).ok());
  // Asserted only after the gate is open: an early return would leave the dispatcher blocked, and
  // the instance's end waits for it. The writes below use EXPECT for the same reason.
  const bool reached = gate.WaitReached();
  for (int i = 2; i <= 5; ++i) EXPECT_TRUE(PeerWrite(*instance, "/rm/x", Value::MakeDouble(i)).ok());
  instance->RemoveListener(listener);
  instance->RemoveListener(listener);  // a second removal is harmless
  gate.Open();
  ASSERT_TRUE(reached);

  ASSERT_TRUE(Drain(*instance));
  // Only the write of 1 reached the removed listener, as the writes of 2 to 5 were still queued
  // when it was removed. The other listener gets all five.
  EXPECT_EQ(removed.Notes().size(), 1u);
  EXPECT_EQ(kept.Notes().size(), 5u);
}

TEST(Listener, StopIsSafeTwiceAndFromManyThreads) {
  Recorder recorder;
  TestInstance instance;
  QuendleEntry entry = instance->GetEntry("/stop/x");
  entry.AddListener(recorder.Callback(), kN | kU | kL);
  entry.ForceSetDouble(1);
  ASSERT_TRUE(recorder.WaitFor(1));

  std::vector<std::thread> stoppers;
  // The calls may overlap, and each must return whether or not it is the one that does the
  // stopping.
  for (int i = 0; i < 4; ++i) stoppers.emplace_back([&] { instance->Stop(); });
  for (std::thread& t : stoppers) t.join();
  instance->Stop();

  // A late user still finds a working store; peers are refused and nothing is written by them.
  const PeerWriteResult refused = PeerWrite(*instance, "/stop/x", Value::MakeDouble(9));
  EXPECT_EQ(refused.status, PeerWriteStatus::kStopped);
  EXPECT_FALSE(refused.message.empty());
  EXPECT_EQ(entry.GetValue()->GetDouble(), 1);
  // Added after Stop(), so it sees only what is flushed from here on.
  FlushRecorder batches(*instance);
  entry.ForceSetDouble(2);
  // Registration still gives a nonzero handle after Stop(), but callbacks no longer run. Neither
  // the local write above nor this immediate request adds to the recorder, which stays at the one
  // notification from before.
  EXPECT_NE(entry.AddListener(recorder.Callback(), kI | kU | kL), 0u);
  instance->Flush();
  // An explicit Flush() still delivers local changes after Stop().
  ASSERT_EQ(batches.Batches().size(), 1u);
  EXPECT_EQ(batches.Batches()[0][0].value, *Value::MakeDouble(2));
  EXPECT_EQ(recorder.Notes().size(), 1u);
}

}  // namespace
}  // namespace quendle
