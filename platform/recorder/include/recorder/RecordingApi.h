// The recordings, read-only, as a small JSON API (docs/recording.md): the sessions in a folder, and for
// one session its timeline, a number entry's values, the table as it was at a moment, and the whole
// session as CSV. orvex-sim hands it the GET requests under /api/ that its table server receives; the
// server applies its own rules first (Origin, limits, strict HTTP).
//
// Threads. Handle may be called from any thread (the server's network threads); the answer is worked out
// on the API's own thread, one request at a time, so that a slow query never holds up a network thread,
// and handed to `reply` there. Requests beyond maxWaiting are answered 503 at once, on the caller's thread.
// Each request opens the session's file afresh, read-only, and a query that runs past queryBudget is
// interrupted (503).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace orvex::recorder {

struct ApiResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  /// A file to send instead of `body` (the CSV), open for reading at its start; the receiver owns it.
  int fd = -1;
  /// For a download: the file name the browser should save it as (Content-Disposition).
  std::string attachment;
};

struct RecordingApiSettings {
  std::string dir;  ///< the recording folder (SessionFolder)
  std::string currentId;  ///< the session this process records, if any: the list says which it is
  std::size_t maxWaiting = 8;
  std::chrono::milliseconds queryBudget{5000};
};

class RecordingApi {
 public:
  explicit RecordingApi(RecordingApiSettings settings);
  ~RecordingApi();  ///< Answers what waits with 503, then joins the API's thread.
  RecordingApi(const RecordingApi&) = delete;
  RecordingApi& operator=(const RecordingApi&) = delete;

  /// The path prefix the API answers: "/api/".
  static constexpr std::string_view kPrefix = "/api/";

  using Reply = std::function<void(ApiResponse)>;
  /// Any thread: answers the GET request for `target` (path and query) on the API's thread.
  void Handle(std::string target, Reply reply);
  /// The answer, worked out on the calling thread (tests and the fuzzer).
  ApiResponse Answer(std::string_view target) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::recorder
