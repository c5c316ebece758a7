/*
 * Answers requests for recordings on one worker thread. Handle puts a target and its reply
 * callback into a bounded queue, or refuses at once with a 503; Run takes them out in order, has
 * Answer build the response and passes it to the callback. Answer parses the target, lists the
 * sessions itself or leaves a single session to AnswerSession, and turns exceptions into error
 * responses. A database is opened read-only for each request and closed with it, so the queue and
 * the stopping flag are the only state that changes between requests.
 */
#include "recorder/RecordingApi.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "ApiRequest.h"
#include "Csv.h"
#include "Queries.h"
#include "Sqlite.h"
#include "recorder/SessionFolder.h"

namespace orvex::recorder {
namespace {

using detail::ApiRequest;
using nlohmann::json;

// Bytes that are not valid UTF-8, as a log line may hold, are replaced instead of making dump
// throw. The -1 in the response means that no file comes with it.
ApiResponse Json(int status, const json& body) {
  return ApiResponse{status, "application/json", body.dump(-1, ' ', false, json::error_handler_t::replace), -1, {}};
}

ApiResponse Error(int status, const std::string& message) { return Json(status, {{"error", message}}); }

// Interrupts a query that runs past its budget: SQLite asks every few thousand steps.
struct Budget {
  std::chrono::steady_clock::time_point deadline;
  // Anything but 0 makes SQLite abandon the running statement with SQLITE_INTERRUPT, which Answer
  // reports as a 503.
  static int Check(void* self) {
    return std::chrono::steady_clock::now() > static_cast<Budget*>(self)->deadline ? 1 : 0;
  }
};

// An unnamed file for the CSV, gone once its reader closes it.
int TemporaryFile() {
  const std::string dir = std::filesystem::temp_directory_path().string();
  // O_TMPFILE never gives the file a name, but not every file system supports it; the fallback
  // makes a named file and unlinks it at once. Either way the space is freed when the last
  // descriptor closes.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string pattern = dir + "/orvex-sim-csv-XXXXXX";
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(pattern.c_str());
  return fd;
}

}  // namespace

struct RecordingApi::Impl {
  explicit Impl(RecordingApiSettings settings_) : settings(std::move(settings_)), folder(settings.dir) {}

  ApiResponse Answer(std::string_view target) const;
  ApiResponse AnswerSession(const ApiRequest& request) const;
  void Run();

  const RecordingApiSettings settings;
  const SessionFolder folder;

  std::mutex mutex;  // guards waiting and stopping
  std::condition_variable wake;
  std::deque<std::pair<std::string, Reply>> waiting;
  bool stopping = false;
  std::thread thread;
};

// A refusal keeps its own status, a query over its budget becomes 503 and any other standard
// exception 500, so a bad recording does not end the worker thread.
ApiResponse RecordingApi::Impl::Answer(std::string_view target) const {
  auto parsed = detail::ParseApiRequest(target);
  if (auto* error = std::get_if<detail::ApiError>(&parsed)) return Error(error->status, error->message);
  const ApiRequest& request = std::get<ApiRequest>(parsed);
  try {
    if (request.what == ApiRequest::What::kSessions) {
      json sessions = json::array();
      // List sorts by id, and an id begins with its start time, so walking backwards gives the
      // newest first.
      const std::vector<SessionFile> files = folder.List();
      // Newest first; a file that cannot be read is listed with its reason.
      for (auto it = files.rbegin(); it != files.rend(); ++it) {
        // Caught per file, so that one damaged recording does not cost the caller the whole list.
        try {
          detail::Database db(it->path, detail::Database::Mode::kReadOnly);
          detail::CheckFormat(db);
          sessions.push_back(detail::Summary(db, *it));
        } catch (const std::exception& e) {
          sessions.push_back({{"id", it->id}, {"state", "unreadable"}, {"error", e.what()}, {"bytes", it->bytes}});
        }
      }
      return Json(200, {{"sessions", std::move(sessions)},
                        {"current", settings.currentId.empty() ? json(nullptr) : json(settings.currentId)},
                        {"folder", folder.dir()}});
    }
    return AnswerSession(request);
  } catch (const detail::QueryRefusal& refusal) {
    return Error(refusal.status, refusal.message);
  } catch (const detail::SqliteError& e) {
    if (e.code() == SQLITE_INTERRUPT) {
      return Error(503, "the recording took longer than " + std::to_string(settings.queryBudget.count()) +
                            " ms to read; try again, or download it as CSV");
    }
    return Error(500, std::string("the recording cannot be read: ") + e.what());
  } catch (const std::exception& e) {
    return Error(500, std::string("the recording cannot be read: ") + e.what());
  }
}

ApiResponse RecordingApi::Impl::AnswerSession(const ApiRequest& request) const {
  // The id is matched against the folder's own listing and never made into a path here.
  const std::optional<SessionFile> file = folder.Find(request.id);
  if (!file) return Error(404, "no session " + request.id + " in " + folder.dir());
  detail::Database db(file->path, detail::Database::Mode::kReadOnly);
  Budget budget{std::chrono::steady_clock::now() + settings.queryBudget};
  // Installed before CheckFormat, so that its reads count against the budget too. SQLite calls
  // Check about every 10000 virtual machine instructions, so a query can run slightly past the
  // deadline.
  sqlite3_progress_handler(db.handle(), 10000, &Budget::Check, &budget);
  detail::CheckFormat(db);
  switch (request.what) {
    case ApiRequest::What::kSession: return Json(200, detail::Detail(db, *file));
    case ApiRequest::What::kTimeline: return Json(200, detail::Timeline(db, *file));
    case ApiRequest::What::kSeries: return Json(200, detail::Series(db, request.name));
    case ApiRequest::What::kTable: return Json(200, detail::TableAt(db, request.atUs));
    case ApiRequest::What::kCsv: {
      // No budget: the whole file is read once, into a file of its own, not into memory.
      sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
      // This function owns the descriptor until the response is returned: it closes it if WriteCsv
      // throws, and afterwards whoever takes the response must close it.
      const int fd = TemporaryFile();
      if (fd < 0) return Error(503, std::string("cannot make a file for the CSV: ") + std::strerror(errno));
      try {
        detail::WriteCsv(db, fd);
      } catch (...) {
        ::close(fd);
        throw;
      }
      ::lseek(fd, 0, SEEK_SET);
      return ApiResponse{200, "text/csv; charset=utf-8", {}, fd, "orvex-sim-" + request.id + ".csv"};
    }
    // Answer deals with the list before it comes here; the case keeps the switch complete.
    case ApiRequest::What::kSessions: break;
  }
  return Error(404, "no such recording resource");
}

// The mutex is held while the queue is touched and released while a request is answered, so a slow
// query does not block Handle.
void RecordingApi::Impl::Run() {
  std::unique_lock lock(mutex);
  for (;;) {
    wake.wait(lock, [this] { return stopping || !waiting.empty(); });
    // Checked before the queue, so on stopping the requests still waiting get a 503 instead of
    // being worked through.
    if (stopping) break;
    // Moved out before pop_front destroys the element.
    auto [target, reply] = std::move(waiting.front());
    waiting.pop_front();
    lock.unlock();
    ApiResponse response = Answer(target);
    reply(std::move(response));
    lock.lock();
  }
  // Whoever still waits is told, so that no connection hangs on an answer that never comes.
  std::deque<std::pair<std::string, Reply>> left;
  // Taken out in one step so that the replies run without the mutex; a reply that called Handle
  // would otherwise deadlock. Nothing can be added after this, since Handle refuses once stopping
  // is set.
  left.swap(waiting);
  lock.unlock();
  for (auto& [target, reply] : left) reply(Error(503, "orvex-sim is stopping"));
}

RecordingApi::RecordingApi(RecordingApiSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {
  // Started in the body, when all of Impl is constructed.
  impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
  pthread_setname_np(impl_->thread.native_handle(), "orvex-api");
}

// Waits for the request in progress and for the replies to those still queued.
RecordingApi::~RecordingApi() {
  {
    // Set under the mutex, or the worker could test the flag, miss the notification and sleep for
    // good.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->thread.join();
}

// A refused request gets its reply on the calling thread, before Handle returns and after the
// mutex is released.
void RecordingApi::Handle(std::string target, Reply reply) {
  {
    std::lock_guard lock(impl_->mutex);
    // The request being answered has left the queue already: with maxWaiting at 8, one can be in
    // progress while 8 wait.
    if (!impl_->stopping && impl_->waiting.size() < impl_->settings.maxWaiting) {
      impl_->waiting.emplace_back(std::move(target), std::move(reply));
      impl_->wake.notify_one();
      return;
    }
  }
  reply(Error(503, "too many requests for recordings wait already (" + std::to_string(impl_->settings.maxWaiting) +
                       "); try again in a moment"));
}

// Runs on the calling thread and bypasses the queue and its limit.
ApiResponse RecordingApi::Answer(std::string_view target) const { return impl_->Answer(target); }

}  // namespace orvex::recorder
