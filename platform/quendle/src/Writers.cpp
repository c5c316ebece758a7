// Who makes a write: the names of local writers (LocalWriterScope), and the observers that see every
// write with its writer.
#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "Report.h"
#include "Store.h"

namespace quendle::detail {
namespace {

thread_local const std::string* currentWriter = nullptr;

}  // namespace

const std::string* CurrentWriter() { return currentWriter; }
void SetCurrentWriter(const std::string* name) { currentWriter = name; }

const std::string* InternWriterName(std::string_view name) {
  // Never destroyed: observers hold the pointers, and late threads may still write during exit.
  static std::mutex* const mutex = new std::mutex;
  static auto* const names = new std::set<std::string, std::less<>>;
  std::lock_guard lock(*mutex);
  auto it = names->find(name);
  if (it == names->end()) it = names->emplace(name).first;
  return &*it;
}

void Instance::TellObservers(const Entry& entry, QX_Entry handle, const Writer& writer) {
  if (observers_.empty()) return;
  const AppliedWrite write{handle, entry.name, entry.value, writer};
  for (ChangeObserver* observer : observers_) CallReceiver("change observer", [&] { observer->OnWrite(write); });
}

void Instance::AddChangeObserver(ChangeObserver* observer) {
  if (!observer) throw std::invalid_argument("quendle: AddChangeObserver needs an observer; it was given null");
  std::lock_guard lock(storeMutex_);
  if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) observers_.push_back(observer);
}

void Instance::RemoveChangeObserver(ChangeObserver* observer) {
  std::lock_guard lock(storeMutex_);
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

}  // namespace quendle::detail
