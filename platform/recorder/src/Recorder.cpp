/*
 * Records one session: callbacks from the store, the log, the driver station and the peers push
 * events into a queue, and one writer thread takes them out in turns and hands them to the
 * SessionWriter. The callbacks never touch the file, so a slow or failing disk holds up the writer
 * thread and not the code that announces a change. What cannot be queued or written is carried as
 * a gap until a later turn writes it. Start must prune, lock the session and create the writer
 * before the thread runs; Stop undoes this in reverse, sources first and lock last.
 */
#include "recorder/Recorder.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "EventQueue.h"
#include "SessionWriter.h"
#include "orvex/DriverStationRecord.h"
#include "quendle/Peer.h"
#include "recorder/SessionFolder.h"

namespace orvex::recorder {
namespace {

using detail::Event;
using detail::Gap;

// Allocated once and never deleted, so the reference stays valid for a thread that still reads the
// clock while the process exits.
const detail::Clock& SystemClock() {
  static const detail::Clock* const clock = new detail::Clock;
  return *clock;
}

// The zeroed buffer and the size one byte short keep the name terminated even if it is cut off. On
// failure the host is empty and recording goes on.
std::string HostName() {
  char name[256] = {};
  return ::gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
}

void Say(const std::string& line) { std::fprintf(stderr, "orvex-sim: %s\n", line.c_str()); }

}  // namespace

// Lives on the heap at a fixed address, because the observers and the writer thread keep a raw
// pointer to it.
struct Recorder::Impl final : quendle::ChangeObserver, quendle::LogReceiver {
  // Fields are initialized in the order they are declared, not the order of this list: folder
  // needs settings, path needs folder and id, and lock and queue need what stands before them.
  // Reordering the declarations would read unset fields. Throws if the session's lock cannot be
  // taken.
  Impl(quendle::QuendleInstance instance_, RecorderSettings settings_, const detail::Clock& clock_, std::string id_)
      : instance(instance_),
        settings(std::move(settings_)),
        clock(clock_),
        id(std::move(id_)),
        folder(settings.dir),
        path(folder.PathOf(id)),
        lock(std::in_place, folder, id),
        queue(settings.maxQueuedEvents, settings.maxQueuedBytes, detail::Turns{settings.gather, settings.commitWithin},
              clock) {}

  // The writing thread, under the store's lock.
  void OnWrite(const quendle::AppliedWrite& write) override { queue.Push(detail::WriteEvent{write.entry, write.value, write.writer}); }
  // The posting thread.
  void OnLog(const quendle::LogLine& line) override { queue.Push(detail::LogEvent{line.seq, line.text}); }
  // The announcing thread, under the record's lock.
  static void OnDriverStation(void* self, const ORVEX_DriverStationRecord* record) {
    // The record is copied here, so the writer thread works on its own copy after the announcer's
    // lock is released.
    static_cast<Impl*>(self)->queue.Push(std::make_unique<const ORVEX_DriverStationRecord>(*record));
  }

  void WriterLoop();
  // The writer thread: `count` more events are in the file, as themselves or within a gap.
  void Handled(uint64_t count) {
    {
      std::lock_guard guard(handledMutex);
      handled += count;
    }
    handledWake.notify_all();
  }

  const quendle::QuendleInstance instance;
  const RecorderSettings settings;
  const detail::Clock& clock;
  const std::string id;
  const SessionFolder folder;
  const std::string path;
  std::optional<SessionLock> lock;  // released when the session ends
  detail::EventQueue queue;
  std::unique_ptr<detail::SessionWriter> writer;  // the writer thread's once started
  std::thread thread;
  std::mutex stopMutex;  // serializes Stop
  bool stopped = false;  // stopMutex

  std::mutex handledMutex;  // guards handled
  std::condition_variable handledWake;
  // Compared with the queue's Offered() in WaitCommitted, so both must count the same events,
  // those within a gap included.
  uint64_t handled = 0;
};

// Each turn writes the events taken and the gap, if there is one. A failed turn is not retried:
// its events are folded into the queue's gap, and only their number and time span reach the file
// later. For example, if a turn of 3 events fails and the next one writes a gap of those 3 and 2
// new events, Handled grows by 5 then and by nothing before.
void Recorder::Impl::WriterLoop() {
  std::vector<Event> events;
  std::string failure;  // why the last turn could not be written; empty while writing works
  // Empty means that a gap can only come from a full queue. A failed write sets it, and it stays
  // until a turn that carries a gap is written.
  std::string gapReason;
  // Falling behind is said once per session, however often it happens.
  bool saidBehind = false;
  for (;;) {
    std::optional<Gap> gap = queue.Take(events);
    if (events.empty() && !gap) break;  // closed, and nothing is left
    if (gap && gapReason.empty()) {
      gapReason = "the recorder fell behind: its queue was full";
      if (!saidBehind) Say("the recorder fell behind; the events it could not take are recorded as a gap in " + path);
      saidBehind = true;
    }
    try {
      writer->Write(events, gap, gapReason);
      if (!failure.empty()) Say("recording into " + path + " works again; what could not be written is recorded as a gap");
      failure.clear();
      if (gap) gapReason.clear();
      Handled(events.size() + (gap ? gap->events : 0));
    } catch (const std::exception& e) {
      // Said at the first failure of a row only; a successful turn clears failure, so a later
      // breakdown is said again.
      if (failure.empty()) {
        Say(std::string("recording into ") + path + " failed: " + e.what() +
            "; the robot keeps running, and what is not written is recorded as a gap once writing works again");
      }
      failure = e.what();
      gapReason = "the recording could not be written: " + failure;
      // What this turn held goes into the next gap, with the gap it carried.
      if (gap) queue.AddToGap(gap->events, gap->from, gap->to);
      // A turn may hold a gap and no events, and front and back of an empty vector are undefined.
      if (!events.empty()) queue.AddToGap(events.size(), events.front().at, events.back().at);
      // Stopping: no later turn would fare better.
      if (queue.Closed()) break;
    }
  }
  // Tried even when the last turn failed. It has its own catch because an exception that left the
  // thread's function would end the process.
  try {
    writer->End(clock.Now());
  } catch (const std::exception& e) {
    Say(std::string("could not mark the end of the recording ") + path + ": " + e.what());
  }
  writer.reset();
}

// Throws if the folder cannot be used, the session's file exists already or its lock is held;
// nothing is observed yet at that point.
std::unique_ptr<Recorder> Recorder::Start(quendle::QuendleInstance instance, RecorderSettings settings,
                                          const detail::Clock* clock) {
  const SessionFolder folder(settings.dir);
  folder.Create();
  // Makes room for the session about to start: with keepSessions at 10, pruning aims at 9 old
  // ones. Zero stays zero instead of going below.
  folder.Prune(settings.keepSessions > 0 ? settings.keepSessions - 1 : 0, settings.keepBytes);
  const detail::Clock& chosen = clock ? *clock : SystemClock();
  const detail::Stamp start = chosen.Now();
  const std::string id = MakeSessionId(std::chrono::system_clock::time_point(std::chrono::microseconds(start.wallUs)), ::getpid());
  if (std::filesystem::exists(folder.PathOf(id))) {
    throw std::runtime_error("the recording " + folder.PathOf(id) + " exists already; is another orvex-sim starting?");
  }
  auto impl = std::make_unique<Impl>(instance, std::move(settings), chosen, id);
  // Must exist before the thread starts, since WriterLoop uses it without checking.
  impl->writer = std::make_unique<detail::SessionWriter>(
      impl->path, detail::SessionInfo{id, start, HostName(), static_cast<long>(::getpid()), impl->settings.version,
                                      impl->settings.maxFileBytes});
  impl->thread = std::thread([raw = impl.get()] { raw->WriterLoop(); });
  pthread_setname_np(impl->thread.native_handle(), "orvex-recorder");
  quendle::AddChangeObserver(instance, impl.get());
  quendle::AddLogReceiver(instance, impl.get());
  if (impl->settings.observeDriverStation) {
    // The observer is set before the record is read; the other way round, a change between the two
    // steps would be missed.
    ORVEX_SetDriverStationObserver(&Impl::OnDriverStation, impl.get(), impl->settings.matchTimeStepMs);
    // The record as it starts; a change announced since the observer came is recorded twice, harmlessly.
    ORVEX_DriverStationRecord now;
    ORVEX_GetDriverStationRecord(&now);
    impl->queue.Push(std::make_unique<const ORVEX_DriverStationRecord>(now));
  }
  return std::unique_ptr<Recorder>(new Recorder(std::move(impl)));
}

Recorder::Recorder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Recorder::~Recorder() { Stop(); }

const std::string& Recorder::sessionId() const { return impl_->id; }
const std::string& Recorder::path() const { return impl_->path; }

void Recorder::OnPeerEvent(quendle::PeerEvent event) {
  impl_->queue.Push(std::make_unique<const quendle::PeerEvent>(std::move(event)));
}

// Waits for the events offered before the call, not for later ones: with 120 offered and 117
// handled, it returns true after three more. Events written as part of a gap count too, so true
// does not mean that each was kept. False means the time ran out.
bool Recorder::WaitCommitted(std::chrono::milliseconds timeout) {
  const uint64_t target = impl_->queue.Offered();
  std::unique_lock guard(impl_->handledMutex);
  return impl_->handledWake.wait_for(guard, timeout, [&] { return impl_->handled >= target; });
}

// The sources are detached before the queue closes, and the join lets the writer drain what is
// left. A second caller waits on stopMutex until the first is done, then returns.
void Recorder::Stop() {
  std::lock_guard guard(impl_->stopMutex);
  if (impl_->stopped) return;
  impl_->stopped = true;
  if (impl_->settings.observeDriverStation) ORVEX_SetDriverStationObserver(nullptr, nullptr, 0);
  quendle::RemoveLogReceiver(impl_->instance, impl_.get());
  quendle::RemoveChangeObserver(impl_->instance, impl_.get());
  impl_->queue.Close();
  impl_->thread.join();
  // Released after the join, so the session counts as live until its end is written and the writer
  // is destroyed.
  impl_->lock.reset();
}

}  // namespace orvex::recorder
