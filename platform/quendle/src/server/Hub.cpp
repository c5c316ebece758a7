#include "Hub.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace quendle::detail {
namespace {

// A name as a log line may show it: printable ASCII as it is, any other byte as \xHH, cut short.
std::string Printable(std::string_view name) {
  constexpr std::size_t kMax = 64;
  std::string out;
  for (const char c : name.substr(0, kMax)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '\\' && c != '"') {
      out.push_back(c);
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      out += {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
    }
  }
  if (name.size() > kMax) out += "...";
  return out;
}

// A value as --on-console-loss would give it: true, 0.5, text.
std::string ValueText(const Value& value) {
  if (value.IsBoolean()) return value.GetBoolean() ? "true" : "false";
  if (value.IsDouble()) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value.GetDouble());
    return text;
  }
  return value.IsString() ? value.GetString() : "";
}

}  // namespace

Hub::Hub(QuendleInstance instance, const ServerSettings& settings, const HostStalls& stalls)
    : instance_(instance), settings_(settings), stalls_(stalls) {
  for (const EntryWrite& write : GetConsoleLossWrites(instance_)) guardedWriters_.emplace(write.name, nullptr);
}

bool Hub::Join(const std::shared_ptr<HubPeer>& peer, const std::string& address) {
  std::lock_guard lock(mutex_);
  if (peers_.size() >= settings_.maxPeers) {
    // Silent peers must not keep the operator out: the viewer heard from the longest ago goes, if it has
    // been silent for half its idle timeout at least (it was pinged, and has not answered yet).
    // Since the server last ran again after a stall of its own at the earliest.
    const std::chrono::steady_clock::duration silent = settings_.viewerIdleTimeout / 2;
    const auto heardBefore = (std::chrono::steady_clock::now() - silent).time_since_epoch().count();
    const auto resumed = stalls_.LastResumed().time_since_epoch().count();
    auto oldest = peers_.end();
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
      if ((*it)->counted_ || settings_.viewerIdleTimeout.count() <= 0) continue;
      if (std::max((*it)->heardAt_.load(std::memory_order_relaxed), resumed) > heardBefore) continue;
      if (oldest == peers_.end() || (*it)->heardAt_.load(std::memory_order_relaxed) <
                                        (*oldest)->heardAt_.load(std::memory_order_relaxed)) {
        oldest = it;
      }
    }
    if (oldest == peers_.end()) return false;
    (*oldest)->member_ = false;
    (*oldest)->Evict();
    peers_.erase(oldest);
  }
  peer->member_ = true;
  peers_.push_back(peer);
  peerCount_ = peers_.size();
  peer->number_ = ++lastNumber_;
  // Before its snapshot and anything it writes.
  Tell(PeerEvent{PeerEvent::Kind::kConnect, peer->number_, {}, address, {}});
  QueuePieceLocked(*peer);
  return true;
}

void Hub::Tell(PeerEvent event) const {
  if (settings_.onPeerEvent) settings_.onPeerEvent(event);
}

void Hub::Leave(HubPeer& peer) {
  std::lock_guard lock(mutex_);
  peer.member_ = false;
  const std::size_t before = peers_.size();
  std::erase_if(peers_, [&peer](const std::shared_ptr<HubPeer>& p) { return p.get() == &peer; });
  peerCount_ = peers_.size();
  if (peers_.size() != before && !peer.periods_.empty()) --pacedPeers_;
  peer.held_.clear();
}

void Hub::QueueNextPiece(HubPeer& peer) {
  std::lock_guard lock(mutex_);
  if (!peer.snapshotDone_) QueuePieceLocked(peer);
}

void Hub::QueuePieceLocked(HubPeer& peer) {
  EntryPiece piece = GetEntryPiece(instance_, peer.snapshotAfter_, settings_.snapshotPieceBytes);
  ++piecesRead_;
  LeaveOutUnsendableLocked(piece.entries);
  peer.snapshotAfter_ = std::move(piece.last);
  peer.snapshotDone_ = piece.done;
  if (piece.done) std::string().swap(peer.snapshotAfter_);
  peer.Deliver(MakeMessage(SnapshotMessage(piece.entries, !piece.done)), HubPeer::Delivery::kPosted);
  // The log's history follows the snapshot; the lines posted meanwhile are in it.
  if (piece.done) {
    if (Message history = LogHistoryLocked()) peer.Deliver(history, HubPeer::Delivery::kPosted);
  }
}

void Hub::Set(HubPeer& from, const PeerMessage& message) {
  std::lock_guard lock(mutex_);
  const PeerWriteResult result =
      PeerWrite(instance_, message.name, message.value, {.retype = message.retype, .peer = from.number()});
  if (!result.ok()) {
    const std::string why = result.message.empty() ? "the table refused the write" : result.message;
    return from.Deliver(MakeMessage(ErrorMessage(message.id, why)), HubPeer::Delivery::kOwnAnswer);
  }
  BroadcastPeerWriteLocked(message.name, result.stored, &from);
  if (const auto guarded = guardedWriters_.find(message.name); guarded != guardedWriters_.end()) {
    guarded->second = consolePeers_.contains(&from) ? &from : nullptr;
  }
  if (message.id) from.Deliver(MakeMessage(AckMessage(*message.id)), HubPeer::Delivery::kOwnAnswer);
}

void Hub::CountConsole(HubPeer& from, bool console) {
  std::lock_guard lock(mutex_);
  // A peer let go already (evicted, or leaving) becomes no console, and one counted once is counted once.
  if (console) {
    if (!from.member_ || from.counted_) return;
    from.counted_ = true;
    ++consoles_;
    consolePeers_.insert(&from);
    return;
  }
  if (!from.counted_) return;
  from.counted_ = false;
  consolePeers_.erase(&from);
  if (--consoles_ == 0) {
    ApplyConsoleLossLocked(from);
  } else {
    UndoConsoleWritesLocked(from);
  }
}

template <class Visit>
void Hub::ForEachInBroadcastOrderLocked(const HubPeer* from, Visit&& visit) {
  const HubPeer* first = nullptr;
  for (const auto& peer : peers_) {
    if (peer.get() != from && peer->RunsHere()) {
      first = peer.get();
      visit(*peer);
      break;
    }
  }
  for (const auto& peer : peers_) {
    if (peer.get() != from && !peer->RunsHere()) visit(*peer);
  }
  for (const auto& peer : peers_) {
    if (peer.get() != first && (peer.get() == from || peer->RunsHere())) visit(*peer);
  }
}

void Hub::BroadcastLocked(const Message& message, HubPeer* from) {
  ForEachInBroadcastOrderLocked(from, [&](HubPeer& peer) {
    peer.Deliver(message, &peer == from ? HubPeer::Delivery::kOwnAnswer : HubPeer::Delivery::kBroadcast);
  });
}

void Hub::BroadcastPeerWriteLocked(const std::string& name, const std::shared_ptr<Value>& value, HubPeer* from) {
  peerWrittenAt_[name] = ++peerWrites_;
  if (SendableLocked(name)) BroadcastUpdateLocked({EntryInfo{0, name, value}}, from);
}

void Hub::BroadcastUpdateLocked(const std::vector<EntryInfo>& entries, HubPeer* from) {
  const Message update = MakeMessage(UpdateMessage(entries));
  if (pacedPeers_ == 0) return BroadcastLocked(update, from);
  const Clock::time_point now = Clock::now();
  ForEachInBroadcastOrderLocked(from, [&](HubPeer& peer) {
    const bool own = &peer == from;
    const HubPeer::Delivery how = own ? HubPeer::Delivery::kOwnAnswer : HubPeer::Delivery::kBroadcast;
    // A peer's own write goes back at once, in order with its ack, and replaces what was held of it.
    if (peer.periods_.empty() || !peer.snapshotDone_ || own) {
      for (const EntryInfo& entry : entries) peer.held_.erase(entry.name);
      peer.Deliver(update, how);
      return;
    }
    std::vector<EntryInfo> atOnce;
    for (const EntryInfo& entry : entries) {
      const std::optional<std::size_t> rule = RuleOf(peer, entry.name);
      if (!rule || peer.periods_[*rule].period.count() == 0) {
        atOnce.push_back(entry);
        continue;
      }
      peer.held_.insert_or_assign(entry.name, HubPeer::Held{entry.entry, entry.value, *rule});
      HubPeer::PeriodRule& held = peer.periods_[*rule];
      if (!held.due) {
        held.due = now + held.period;
        ScheduleLocked(*held.due);
      }
    }
    if (atOnce.size() == entries.size()) {
      peer.Deliver(update, how);
    } else if (!atOnce.empty()) {
      peer.Deliver(MakeMessage(UpdateMessage(atOnce)), how);
    }
  });
}

std::optional<std::size_t> Hub::RuleOf(const HubPeer& peer, std::string_view name) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < peer.periods_.size(); ++i) {
    const std::string& prefix = peer.periods_[i].prefix;
    if (name.starts_with(prefix) && (!best || prefix.size() > peer.periods_[*best].prefix.size())) best = i;
  }
  return best;
}

void Hub::ScheduleLocked(Clock::time_point at) {
  if (releaseAt_ && *releaseAt_ <= at) return;
  releaseAt_ = at;
  if (scheduleRelease_) scheduleRelease_(at);
}

bool Hub::SetPeriod(HubPeer& from, std::string prefix, std::chrono::milliseconds period) {
  std::lock_guard lock(mutex_);
  const auto rule = std::find_if(from.periods_.begin(), from.periods_.end(),
                                 [&](const HubPeer::PeriodRule& r) { return r.prefix == prefix; });
  if (rule == from.periods_.end() && from.periods_.size() >= kMaxPeriods) return false;
  // What is held goes now: held under the old rules, it must not come after what the new ones send.
  ReleaseLocked(from, std::nullopt, HubPeer::Delivery::kOwnAnswer);
  if (rule != from.periods_.end()) {
    rule->period = period;
    return true;
  }
  const bool first = from.periods_.empty();
  from.periods_.push_back({std::move(prefix), period, std::nullopt});
  // A peer that has left is counted no more, and never comes back.
  if (first && std::any_of(peers_.begin(), peers_.end(), [&](const auto& p) { return p.get() == &from; })) {
    ++pacedPeers_;
  }
  return true;
}

void Hub::ReleaseLocked(HubPeer& peer, std::optional<Clock::time_point> now, HubPeer::Delivery how) {
  const auto due = [&](const HubPeer::PeriodRule& rule) { return !now || (rule.due && *rule.due <= *now); };
  std::vector<EntryInfo> going;
  for (auto it = peer.held_.begin(); it != peer.held_.end();) {
    if (!due(peer.periods_[it->second.rule])) {
      ++it;
      continue;
    }
    going.push_back(EntryInfo{it->second.entry, it->first, std::move(it->second.value)});
    it = peer.held_.erase(it);
  }
  for (HubPeer::PeriodRule& rule : peer.periods_) {
    if (due(rule)) rule.due.reset();
  }
  if (!going.empty()) peer.Deliver(MakeMessage(UpdateMessage(going)), how);
}

std::optional<Hub::Clock::time_point> Hub::ReleaseDue(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::optional<Clock::time_point> next;
  for (const auto& peer : peers_) {
    // Also a peer whose own write took what was held: its rules' periods end all the same.
    if (peer->periods_.empty()) continue;
    ReleaseLocked(*peer, now, HubPeer::Delivery::kBroadcast);
    for (const HubPeer::PeriodRule& rule : peer->periods_) {
      if (rule.due && (!next || *rule.due < *next)) next = rule.due;
    }
  }
  releaseAt_ = next;
  return next;
}

void Hub::ApplyConsoleLossLocked(HubPeer& from) {
  const std::vector<EntryWrite> added = GetConsoleLossWrites(instance_);
  if (settings_.onPeerEvent) {
    std::string writes;
    for (const EntryWrite& write : settings_.onConsoleLoss) {
      if (!writes.empty()) writes += ", ";
      writes += write.name + "=" + ValueText(*write.value);
    }
    if (writes.empty()) writes = "no writes";
    // The extensions' writes (a joystick's neutral arrays) are many and alike: counted, not listed.
    if (!added.empty()) writes += "; and " + std::to_string(added.size()) + " writes the extensions added";
    Tell(PeerEvent{PeerEvent::Kind::kConsoleLoss, 0, {}, {}, writes});
  }
  // The host's writes, by name, for whoever records who wrote what.
  const LocalWriterScope host("host console loss");
  for (const EntryWrite& write : settings_.onConsoleLoss) MakeLossWriteLocked(write, from);
  for (const EntryWrite& write : added) MakeLossWriteLocked(write, from);
  for (auto& [name, writer] : guardedWriters_) writer = nullptr;
}

void Hub::UndoConsoleWritesLocked(HubPeer& from) {
  const LocalWriterScope host("host console loss");
  for (const EntryWrite& write : GetConsoleLossWrites(instance_)) {
    const auto guarded = guardedWriters_.find(write.name);
    if (guarded != guardedWriters_.end() && guarded->second == &from) MakeLossWriteLocked(write, from);
  }
  for (auto& [name, writer] : guardedWriters_) {
    if (writer == &from) writer = nullptr;
  }
}

void Hub::MakeLossWriteLocked(const EntryWrite& write, HubPeer& from) {
  // Never refused for a full or busy table: a peer that filled it must not keep the robot enabled.
  const PeerWriteResult result = PeerWrite(instance_, write.name, write.value, {.fromHost = true});
  if (!result.ok()) {
    Log("the write of " + write.name + " for a lost console was refused: " + result.message);
    return;
  }
  BroadcastPeerWriteLocked(write.name, result.stored, &from);
}

void Hub::Log(const std::string& line) const {
  if (settings_.log) settings_.log(line);
}

bool Hub::SendableLocked(const std::string& name) {
  const std::string problem = PeerNameProblem(name, settings_.maxNameBytes);
  if (problem.empty()) return true;
  if (reported_.size() < kReportedNames && reported_.insert(name).second) {
    Log("entry \"" + Printable(name) + "\" is not sent to peers, who could not write it back: " + problem);
    if (reported_.size() == kReportedNames) {
      Log("more entries may be left out for their names; they are not named one by one");
    }
  }
  return false;
}

void Hub::LeaveOutUnsendableLocked(std::vector<EntryInfo>& entries) {
  std::erase_if(entries, [this](const EntryInfo& entry) { return !SendableLocked(entry.name); });
}

Hub::TakenFlush Hub::TakeFlush(const std::vector<EntryInfo>& changes) const {
  // Counted before the values are looked at: a peer write or a piece that the look misses counts past.
  TakenFlush taken{{}, peerWrites_, piecesRead_};
  taken.changes = changes;
  for (EntryInfo& change : taken.changes) {
    if (QuendleEntry(change.entry).GetValue() != change.value) change.value = nullptr;
  }
  return taken;
}

void Hub::BroadcastFlush(TakenFlush& flush) {
  std::lock_guard lock(mutex_);
  if (peers_.empty()) return;
  // A value the flush took goes out as it was, unless a peer may have written the entry since (that
  // write is broadcast already) or a snapshot piece may hold a newer value: then an older local value
  // must not overwrite it at the peers, and the value as it is now goes, never older than anything sent.
  const bool piecesSince = piecesRead_ != flush.piecesSeen;
  std::vector<EntryInfo> current;
  current.reserve(flush.changes.size());
  for (EntryInfo& change : flush.changes) {
    const auto written = peerWrittenAt_.find(change.name);
    if (!change.value || piecesSince || (written != peerWrittenAt_.end() && written->second > flush.peerWritesSeen)) {
      change.value = QuendleEntry(change.entry).GetValue();
    }
    if (change.value && change.value->type() != QX_UNASSIGNED && SendableLocked(change.name)) {
      current.push_back(std::move(change));
    }
  }
  if (!current.empty()) BroadcastUpdateLocked(current, nullptr);
}

void Hub::BroadcastLog(const LogLine& line) {
  std::lock_guard lock(mutex_);
  logSent_ = line.seq;
  if (peers_.empty()) return;
  // A peer still taking its snapshot gets this line with the history that follows it.
  const Message message = MakeMessage(LogMessage({line}));
  for (const auto& peer : peers_) {
    if (peer->snapshotDone_) peer->Deliver(message, HubPeer::Delivery::kPosted);
  }
}

void Hub::LogPostedUpTo(uint64_t seq) {
  std::lock_guard lock(mutex_);
  logSent_ = std::max(logSent_, seq);
}

Message Hub::LogHistoryLocked() const {
  // Lines past logSent_ are still on their way to OnLog, which hands them to every peer, a new one too.
  std::vector<LogLine> history = instance_.GetLog();
  std::erase_if(history, [this](const LogLine& line) { return line.seq > logSent_; });
  return history.empty() ? nullptr : MakeMessage(LogMessage(history));
}

void Hub::Clear() {
  std::lock_guard lock(mutex_);
  for (const auto& peer : peers_) peer->held_.clear();
  peers_.clear();
  peerCount_ = 0;
  pacedPeers_ = 0;
}

}  // namespace quendle::detail
