// The public handle classes: each call finds the instance that a handle belongs to and delegates.
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "Store.h"
#include "quendle/Peer.h"
#include "quendle/Quendle.h"

namespace quendle {
namespace {

using detail::Instance;

// Turns a failed lookup into an exception. Callers pass what Instance::Find or FindOwner gave, and
// a phrase that " names no instance" can follow, as in "PostLog on an instance that". Calls that
// can answer with an empty result, and the Remove calls, test the pointer themselves instead.
Instance& Require(Instance* instance, const char* what) {
  if (!instance) throw std::invalid_argument(std::string("quendle: ") + what + " names no instance; use GetDefault() or Create()");
  return *instance;
}

// One level of a path: a table or entry name.
void CheckComponent(std::string_view name) {
  // An empty level would join to a path such as "/arm//angle".
  if (name.empty()) throw std::invalid_argument("quendle: a table or entry name is empty; give a name");
  // The search covers the view's whole length, so it also finds a NUL in the middle, where a C
  // string would end.
  if (name.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("quendle: a table or entry name contains a NUL character; remove it");
  }
  // The slash is the separator that GetTable, GetSubTable and GetEntry put in themselves; one
  // inside a name would silently add a level.
  if (name.find('/') != std::string_view::npos) {
    throw std::invalid_argument("quendle: table or entry name \"" + std::string(name) +
                                "\" contains \"/\"; give one level at a time (GetSubTable for each table)");
  }
}

// The default instance's settings until it is created. Both are trivially destructible, so that a late
// thread during process exit finds them whole.
constinit std::mutex defaultMutex;
// Null until ConfigureDefault is called; GetDefault then uses a default Settings.
constinit const QuendleInstance::Settings* defaultSettings = nullptr;  // never deleted; defaultMutex
constinit bool defaultCreated = false;                                 // defaultMutex

}  // namespace

QuendleInstance QuendleInstance::GetDefault() {
  // A function-local static of trivial type: created once, thread-safely, never destroyed.
  static const QX_Inst handle = [] {
    // The lock is held until Create returns, so that ConfigureDefault cannot delete the settings
    // while Create reads them.
    std::lock_guard lock(defaultMutex);
    // Set under the same lock that guards the settings: a concurrent ConfigureDefault either gets
    // its settings in before they are read or throws.
    defaultCreated = true;
    return Instance::Create(defaultSettings ? *defaultSettings : Settings{});
  }();
  return QuendleInstance(handle);
}

void QuendleInstance::ConfigureDefault(const Settings& settings) {
  // Checked before anything is replaced, so a refused call leaves the earlier settings in force.
  if (settings.flushPeriod.count() < 0) {
    throw std::invalid_argument("quendle: flushPeriod is negative; use zero to turn the periodic flush off");
  }
  std::lock_guard lock(defaultMutex);
  // Once the instance exists the settings are not read again, so a late call is refused rather
  // than silently ignored.
  if (defaultCreated) {
    throw std::logic_error("quendle: ConfigureDefault after the default instance was created; call it before the first GetDefault");
  }
  // The new copy is built first, so a throw while copying keeps the old settings. On the first
  // call the old pointer is null and the delete does nothing.
  delete std::exchange(defaultSettings, new Settings(settings));
}

QuendleInstance QuendleInstance::Create(const Settings& settings) { return QuendleInstance(Instance::Create(settings)); }

// Makes only an object that holds the instance and a path; no entry is created here. The instance
// is checked before the name, so a bad handle is the error reported when both are wrong.
std::shared_ptr<Quendle> QuendleInstance::GetTable(std::string_view name) const {
  Require(Instance::Find(handle_), "GetTable on an instance that");
  CheckComponent(name);
  // Appended rather than `"/" + std::string(name)`, which GCC 12 at -O3 warns about wrongly (-Wrestrict).
  std::string path;
  path.reserve(name.size() + 1);
  // Every table path starts with a slash and has none at its end: "arm" gives "/arm", then
  // GetSubTable("left") gives "/arm/left" and GetEntry("angle") there asks for "/arm/left/angle".
  path.append(1, '/').append(name);
  return std::make_shared<Quendle>(*this, std::move(path));
}

// A full name holds several levels, so CheckComponent does not apply; the name goes to the
// instance as given.
QuendleEntry QuendleInstance::GetEntry(std::string_view fullName) const {
  return QuendleEntry(Require(Instance::Find(handle_), "GetEntry on an instance that").GetEntry(fullName));
}

// Where GetEntry throws for a handle without an instance, this gives an entry with handle 0.
QuendleEntry QuendleInstance::FindEntry(std::string_view fullName) const {
  Instance* instance = Instance::Find(handle_);
  return QuendleEntry(instance ? instance->FindEntry(fullName) : 0);
}

std::vector<EntryInfo> QuendleInstance::GetEntryInfo(std::string_view prefix) const {
  Instance* instance = Instance::Find(handle_);
  return instance ? instance->GetEntryInfo(prefix) : std::vector<EntryInfo>{};
}

void QuendleInstance::Flush() const {
  if (Instance* instance = Instance::Find(handle_)) instance->Flush();
}

void QuendleInstance::PostLog(std::string_view text) const {
  Require(Instance::Find(handle_), "PostLog on an instance that").PostLog(text);
}

std::vector<LogLine> QuendleInstance::GetLog() const {
  Instance* instance = Instance::Find(handle_);
  return instance ? instance->GetLog() : std::vector<LogLine>{};
}

void QuendleInstance::RemoveListener(QX_Listener listener) const {
  Instance* instance = Instance::Find(handle_);
  // A listener's id carries the number of the instance that made it (see AddListener in
  // Dispatch.cpp), so one from another instance is ignored here.
  if (instance && detail::InstanceOf(listener) == handle_) instance->RemoveListener(listener);
}

void QuendleInstance::Stop() const {
  if (Instance* instance = Instance::Find(handle_)) instance->Stop();
}

// Throws without an instance, since there would be no settings for the reference to name.
const QuendleInstance::Settings& QuendleInstance::GetSettings() const {
  return Require(Instance::Find(handle_), "GetSettings on an instance that").settings();
}

QuendleInstance QuendleEntry::GetInstance() const {
  Instance* instance = Instance::FindOwner(handle_);
  // A handle can lead to an instance and still name no entry there; an empty name is the sign of
  // that, and the answer is then a default QuendleInstance.
  return instance && !instance->GetName(handle_).empty() ? QuendleInstance(instance->handle()) : QuendleInstance();
}

std::string QuendleEntry::GetName() const {
  Instance* instance = Instance::FindOwner(handle_);
  return instance ? instance->GetName(handle_) : std::string();
}

QX_Type QuendleEntry::GetType() const {
  Instance* instance = Instance::FindOwner(handle_);
  // The shared pointer keeps the value alive while its type is read, even if a write replaces it
  // in the entry meanwhile.
  std::shared_ptr<Value> value = instance ? instance->GetValue(handle_) : nullptr;
  return value ? value->type() : QX_UNASSIGNED;
}

// Does not return null: with no instance or no value the caller gets a new default Value, so the
// result can be used without a test.
std::shared_ptr<Value> QuendleEntry::GetValue() const {
  Instance* instance = Instance::FindOwner(handle_);
  std::shared_ptr<Value> value = instance ? instance->GetValue(handle_) : nullptr;
  return value ? value : std::make_shared<Value>();
}

// The typed setters below all end here. Throws if the handle leads to no instance, whereas the
// getters answer with something empty.
bool QuendleEntry::SetValue(std::shared_ptr<Value> value, bool force) const {
  return Require(Instance::FindOwner(handle_), "a write to an entry handle that")
      .LocalWrite(handle_, std::move(value), force);
}

// The expected value goes into LocalWrite instead of being compared here, because a GetValue
// followed by a SetValue would leave a gap for another writer. The pointer to it is good only for
// the length of the call.
bool QuendleEntry::CompareAndSet(const Value& expected, std::shared_ptr<Value> value) const {
  return Require(Instance::FindOwner(handle_), "a write to an entry handle that")
      .LocalWrite(handle_, std::move(value), true, &expected);
}

bool QuendleEntry::SetBoolean(bool value) const { return SetValue(Value::MakeBoolean(value), false); }
bool QuendleEntry::SetDouble(double value) const { return SetValue(Value::MakeDouble(value), false); }
// The text is copied into the new value, so the view need only last for the call.
bool QuendleEntry::SetString(std::string_view value) const {
  return SetValue(Value::MakeString(std::string(value)), false);
}

// The forced setters drop SetValue's result, so the caller learns of a failure only if it is
// thrown.
void QuendleEntry::ForceSetBoolean(bool value) const { SetValue(Value::MakeBoolean(value), true); }
void QuendleEntry::ForceSetDouble(double value) const { SetValue(Value::MakeDouble(value), true); }
void QuendleEntry::ForceSetString(std::string_view value) const {
  SetValue(Value::MakeString(std::string(value)), true);
}

QX_Listener QuendleEntry::AddListener(ListenerCallback callback, unsigned int flags) const {
  return Require(Instance::FindOwner(handle_), "AddListener on an entry handle that")
      .AddListener(handle_, std::move(callback), flags);
}

// The previous writer is saved before the body replaces it, so scopes nest: when an inner one
// ends, the outer one's name is back. They must therefore end in the reverse order of their
// making.
LocalWriterScope::LocalWriterScope(std::string_view name) : previous_(detail::CurrentWriter()) {
  detail::SetCurrentWriter(detail::InternWriterName(name));
}

LocalWriterScope::~LocalWriterScope() { detail::SetCurrentWriter(previous_); }

// Takes the path as it is; GetTable and GetSubTable check each name before they build one.
Quendle::Quendle(QuendleInstance instance, std::string path) : instance_(instance), path_(std::move(path)) {}

// Does not look the instance up, so a missing one shows only when GetEntry is called on the table.
std::shared_ptr<Quendle> Quendle::GetSubTable(std::string_view name) const {
  CheckComponent(name);
  return std::make_shared<Quendle>(instance_, path_ + "/" + std::string(name));
}

QuendleEntry Quendle::GetEntry(std::string_view name) const {
  CheckComponent(name);
  return instance_.GetEntry(path_ + "/" + std::string(name));
}

PeerWriteResult PeerWrite(QuendleInstance instance, std::string_view fullName, std::shared_ptr<Value> value,
                          PeerWriteOptions options) {
  return Require(Instance::Find(instance.GetHandle()), "PeerWrite to an instance that")
      .PeerWrite(fullName, std::move(value), options);
}

EntryPiece GetEntryPiece(QuendleInstance instance, std::string_view after, std::size_t maxBytes) {
  return Require(Instance::Find(instance.GetHandle()), "GetEntryPiece on an instance that").GetEntryPiece(after, maxBytes);
}

void SetPeerReadOnly(QuendleInstance instance, std::vector<std::string> prefixes) {
  Require(Instance::Find(instance.GetHandle()), "SetPeerReadOnly on an instance that").SetPeerReadOnly(std::move(prefixes));
}

void AddConsoleLossWrites(QuendleInstance instance, std::vector<EntryWrite> writes) {
  Require(Instance::Find(instance.GetHandle()), "AddConsoleLossWrites on an instance that").AddConsoleLossWrites(std::move(writes));
}

std::vector<EntryWrite> GetConsoleLossWrites(QuendleInstance instance) {
  return Require(Instance::Find(instance.GetHandle()), "GetConsoleLossWrites on an instance that").GetConsoleLossWrites();
}

void AddFlushReceiver(QuendleInstance instance, FlushReceiver* receiver) {
  Require(Instance::Find(instance.GetHandle()), "AddFlushReceiver on an instance that").AddFlushReceiver(receiver);
}

// Unlike AddFlushReceiver, does nothing when the instance is not found, so cleanup code need not
// check for it first. The observer and log receiver pairs below work the same way.
void RemoveFlushReceiver(QuendleInstance instance, FlushReceiver* receiver) {
  if (Instance* found = Instance::Find(instance.GetHandle())) found->RemoveFlushReceiver(receiver);
}

void AddChangeObserver(QuendleInstance instance, ChangeObserver* observer) {
  Require(Instance::Find(instance.GetHandle()), "AddChangeObserver on an instance that").AddChangeObserver(observer);
}

void RemoveChangeObserver(QuendleInstance instance, ChangeObserver* observer) {
  if (Instance* found = Instance::Find(instance.GetHandle())) found->RemoveChangeObserver(observer);
}

uint64_t AddLogReceiver(QuendleInstance instance, LogReceiver* receiver) {
  return Require(Instance::Find(instance.GetHandle()), "AddLogReceiver on an instance that").AddLogReceiver(receiver);
}

void RemoveLogReceiver(QuendleInstance instance, LogReceiver* receiver) {
  if (Instance* found = Instance::Find(instance.GetHandle())) found->RemoveLogReceiver(receiver);
}

}  // namespace quendle
