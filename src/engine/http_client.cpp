/*
 * Sends JSON to a server with libcurl, either on the caller's thread or on a detached one that
 * reports a failure to standard error. The background path raises a counter before its thread
 * starts and lowers it when the post is over; a waiter sleeps until the counter is zero. Fork
 * handlers hold the counter's mutex across a fork and reset the count in the child.
 */
#include "engine/http_client.h"

#include <curl/curl.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace ravo::http {
namespace {

std::once_flag g_curl_once;

// libcurl may deliver the body in several pieces, so each is appended. Returning a number other
// than the bytes offered would make it abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::mutex g_inflight_mutex;
std::condition_variable g_inflight_cv;
long g_inflight = 0;
std::once_flag g_fork_once;

// A forked child has none of the parent's posting threads; it must not wait for them at exit.
void before_fork() { g_inflight_mutex.lock(); }
void after_fork_parent() { g_inflight_mutex.unlock(); }
// The child's single thread is the copy of the one that locked the mutex in before_fork, so it is
// the one to unlock it. Holding the lock also means no other thread was halfway through changing
// the counter.
void after_fork_child() {
  g_inflight = 0;
  g_inflight_mutex.unlock();
}

}  // namespace

Response post_json(const std::string& url, const std::string& json_body, const Limits& limits) {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) throw RequestError("could not start an HTTP request");
  CURL* c = curl.get();

  curl_slist* raw = nullptr;
  raw = curl_slist_append(raw, "Content-Type: application/json");
  raw = curl_slist_append(raw, "Accept: application/json");
  std::unique_ptr<curl_slist, ListDeleter> headers(raw);

  Response out;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying the data, so json_body has to outlive the perform
  // call. The explicit size lets the body contain zero bytes.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, json_body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Only the web schemes: a dashboard URL must never make us read files or speak other protocols.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 30L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // used from many threads
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_seconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, limits.total_timeout_seconds);

  CURLcode rc = curl_easy_perform(c);
  // An HTTP error status such as 404 still gives CURLE_OK and reaches the caller in status; only a
  // failed transfer throws.
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    throw RequestError(text);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}

void InFlight::begin() {
  std::call_once(g_fork_once, [] { pthread_atfork(&before_fork, &after_fork_parent, &after_fork_child); });
  std::lock_guard<std::mutex> lock(g_inflight_mutex);
  ++g_inflight;
}

void InFlight::end() {
  {
    std::lock_guard<std::mutex> lock(g_inflight_mutex);
    --g_inflight;
  }
  g_inflight_cv.notify_all();
}

void InFlight::wait_all() {
  std::unique_lock<std::mutex> lock(g_inflight_mutex);
  g_inflight_cv.wait(lock, [] { return g_inflight == 0; });
}

std::string describe_failure(const std::string& url, const std::string& error) {
  return "Dashboard submission to " + url + " failed: " + error + "\n";
}

void post_json_in_background(std::string url, std::string json_body, const Limits& limits) {
  // Counted before the thread exists, so a wait_all right after this call cannot miss it. If the
  // thread cannot be started, the outer catch takes the count back, or wait_all would never
  // return.
  InFlight::begin();
  try {
    std::thread([url = std::move(url), body = std::move(json_body), limits] {
      // An exception leaving a thread function would end the process, so failures become a line of
      // text here.
      try {
        post_json(url, body, limits);  // the answer is not looked at
      } catch (const std::exception& e) {
        std::string line = describe_failure(url, e.what());
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
      } catch (...) {
        std::fputs("Dashboard submission failed\n", stderr);
      }
      InFlight::end();
    }).detach();
  } catch (...) {
    InFlight::end();
    throw;
  }
}

}  // namespace ravo::http
