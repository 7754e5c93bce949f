// Dashboard HTTP client: JSON POST requests over libcurl, TLS verification always on.
#pragma once

#include <stdexcept>
#include <string>

namespace ravo::http {

// Every failure to get an answer (refused connection, unresolved host, TLS failure, bad
// or unsupported URL, too many redirects, time-out): one error family for callers.
class RequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Response {
  long status = 0;
  std::string body;
};

struct Limits {
  long connect_timeout_seconds = 15;
  long total_timeout_seconds = 60;  // an unresponsive server must not hold a caller forever
};

// POSTs `json_body` (already encoded) to `url` with Content-Type application/json and
// answers the status code and body of the answer. Only http and https are spoken.
// Thread-safe; touches no shared state besides libcurl's one-time global set-up.
Response post_json(const std::string& url, const std::string& json_body, const Limits& limits = {});

// Submissions still posting in their own threads.
class InFlight {
 public:
  static void begin();
  static void end();
  // Waits until none is running.
  static void wait_all();
};

// Starts a detached thread that posts `json_body` to `url`, ignores the answer and writes a
// failure to standard error. The process-exit hook waits for it through InFlight.
void post_json_in_background(std::string url, std::string json_body, const Limits& limits = {});

// The standard-error line for a failed background post (the URL, never the body).
std::string describe_failure(const std::string& url, const std::string& error);

}  // namespace ravo::http
