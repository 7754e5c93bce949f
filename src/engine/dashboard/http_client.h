// Dashboard HTTP client: JSON POST requests over libcurl, TLS verification always on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ravo::http {

// Every failure to get an answer (refused connection, unresolved host, TLS failure, bad
// or unsupported URL, a redirect to another server, too many redirects, an answer too
// large, time-out): one error family for callers.
class RequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The caller's stop check asked for the transfer to end; it was aborted.
class Interrupted : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("interrupted") {}
};

struct Response {
  long status = 0;
  std::string body;  // empty when the answer was discarded
};

struct Limits {
  long connect_timeout_seconds = 15;
  long total_timeout_seconds = 60;  // an unresponsive server must not hold a caller forever
  bool keep_body = false;           // otherwise the answer's body is dropped as it arrives
  size_t max_body_bytes = 1 << 20;  // a kept body longer than this fails the request
};

// Consulted about every 100 ms while a transfer runs; answering true aborts it.
using StopCheck = std::function<bool()>;

// POSTs `json_body` (already encoded) to `url` with Content-Type application/json and
// answers the status code and (when kept) the body of the answer. Only http and https are
// spoken; redirects are followed only within the same scheme, host and port, since the
// body carries the token. Throws RequestError, or Interrupted when `stop` asked for it.
// Thread-safe; touches no shared state besides libcurl's one-time global set-up.
Response post_json(const std::string& url, const std::string& json_body, const Limits& limits = {},
                   const StopCheck& stop = {});

// `url` without the user information (name and password) of its authority, for messages.
std::string without_userinfo(const std::string& url);

// `text` with any user information or password of `url` blotted out.
std::string redact(const std::string& text, const std::string& url);

// The standard-error line for a failed background post (the URL without user information,
// never the body).
std::string describe_failure(const std::string& url, const std::string& error);

// Posts from a bounded queue through a few workers of its own, so a server that never
// answers costs a fixed number of threads and connections however many records are
// written.
class Poster {
 public:
  struct Options {
    size_t workers = 4;
    size_t queue = 64;
    Limits limits;
  };
  explicit Poster(Options options);
  Poster() : Poster(Options{}) {}
  // Abandons what is left and joins the workers.
  ~Poster();
  Poster(const Poster&) = delete;
  Poster& operator=(const Poster&) = delete;

  // Queues a post and returns at once: false, with nothing queued, when the queue is full.
  bool submit(std::string url, std::string body);
  // Waits until nothing is queued or posting, at most `timeout`; `stop` is consulted about
  // every 100 ms and ends the wait when it answers true. True when everything was posted.
  bool wait_idle(std::chrono::milliseconds timeout, const StopCheck& stop = {});
  // Drops what is queued and aborts the posts under way (they end within about 100 ms,
  // unreported); answers how many submissions that leaves unsent.
  size_t abandon();
  // Receives the standard-error line of each failed post, in the worker's thread.
  void set_reporter(std::function<void(const std::string&)> reporter);
  // No further reports: returns once no worker is inside the reporter.
  void close_reports();
  size_t threads() const;

 private:
  struct Job {
    std::string url, body;
  };
  void work();
  void report(const std::string& text);

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable work_cv_, idle_cv_;
  std::deque<Job> queue_;
  std::vector<std::thread> threads_;
  size_t waiting_ = 0;  // workers waiting for a job
  size_t busy_ = 0;     // workers posting
  bool stopping_ = false;
  std::atomic<uint64_t> generation_{0};  // advanced by abandon(): running posts end

  std::mutex report_mutex_;
  std::condition_variable report_cv_;
  std::function<void(const std::string&)> reporter_;
  bool reports_open_ = true;
  size_t reporting_ = 0;
};

// Counts submissions that never reached the server (refused by a full queue, or failed):
// only the first is described as it happens, so a dead server costs a line, not a line
// per record; the rest are summed up once (more_dropped_text).
class DropTally {
 public:
  // Counts one drop; true for the first, the one to describe.
  bool note() { return count_.fetch_add(1, std::memory_order_relaxed) == 0; }
  // The drops after the first.
  uint64_t more() const {
    uint64_t n = count_.load(std::memory_order_relaxed);
    return n ? n - 1 : 0;
  }
  void reset() { count_.store(0, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> count_{0};
};

// The standard-error line summing up `more` drops after the first ("" for none).
std::string more_dropped_text(uint64_t more);

// The process's own poster for dashboard submissions (never destroyed: workers may still
// be ending when the process exits). A forked child starts with a fresh, empty one.
Poster& background_poster();
// The drops of that poster's submissions (a forked child starts counting afresh).
DropTally& background_drops();
// The reporter of that poster's failures, kept for the fresh one of a forked child too.
void set_background_reporter(std::function<void(const std::string&)> reporter);

}  // namespace ravo::http
