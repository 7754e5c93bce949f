/*
 * Sends JSON posts through libcurl, either in the caller's thread or from a queue served by
 * background workers. post_json drives one easy handle through a polled transfer per hop and
 * decides itself whether a redirect may be followed. Poster feeds queued jobs to post_json; a
 * generation number, advanced by abandon, tells running transfers to stop, and failures go to a
 * reporter under a mutex of its own. The process-wide poster is created on first use and replaced
 * in a forked child.
 */
#include "engine/dashboard/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include <pthread.h>

namespace ravo::http {
namespace {

std::once_flag g_curl_once;

constexpr long kMaxRedirects = 30;
constexpr int kPollMs = 100;

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A multi handle driving one easy handle, detached again however the transfer ends.
class Multi {
 public:
  explicit Multi(CURL* easy) : multi_(curl_multi_init()), easy_(easy) {
    if (!multi_) throw RequestError("could not start an HTTP request");
    curl_multi_add_handle(multi_, easy_);
  }
  // The easy handle must leave the multi handle before either is cleaned up, also when run throws.
  ~Multi() {
    curl_multi_remove_handle(multi_, easy_);
    curl_multi_cleanup(multi_);
  }
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  // Runs the transfer to its end, polling in short slices so `stop` is heard promptly.
  CURLcode run(const StopCheck& stop) {
    int running = 1;
    while (true) {
      CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) throw RequestError(curl_multi_strerror(mc));
      if (!running) break;
      if (stop && stop()) throw Interrupted();
      mc = curl_multi_poll(multi_, nullptr, 0, kPollMs, nullptr);
      if (mc != CURLM_OK) throw RequestError(curl_multi_strerror(mc));
    }
    int left = 0;
    // curl_multi_perform reports only trouble with the multi handle itself; how the transfer ended
    // is in its DONE message.
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) return msg->data.result;
    return CURLE_OK;
  }

 private:
  CURLM* multi_;
  CURL* easy_;
};

// Where the answer's body goes: kept up to a bound, or dropped.
struct Sink {
  std::string* out;
  const Limits* limits;
  bool overflow = false;
};

// libcurl takes any count other than n as a write error. A body of exactly max_body_bytes still
// passes; with a bound of 100 and 90 bytes held, a piece of 11 is refused whole.
size_t collect(char* data, size_t size, size_t count, void* raw) {
  auto* sink = static_cast<Sink*>(raw);
  size_t n = size * count;
  if (!sink->limits->keep_body) return n;
  if (sink->out->size() + n > sink->limits->max_body_bytes) {
    sink->overflow = true;
    return 0;  // ends the transfer with a write error
  }
  sink->out->append(data, n);
  return n;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// scheme://host:port of a URL, the port filled in from the scheme; empty when it does not parse.
std::string origin(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  std::string parts[3];
  const CURLUPart which[3] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
  for (int i = 0; i < 3; ++i) {
    char* part = nullptr;
    if (curl_url_get(u.get(), which[i], &part, CURLU_DEFAULT_PORT) != CURLUE_OK) return "";
    parts[i] = lower(part);
    curl_free(part);
  }
  return parts[0] + "://" + parts[1] + ":" + parts[2];
}

// The bounds of a URL's user information ("user:password" before the host), if any.
bool userinfo_span(const std::string& url, size_t& begin, size_t& end) {
  size_t sep = url.find("://");
  if (sep == std::string::npos) return false;
  begin = sep + 3;
  size_t authority_end = url.find_first_of("/?#", begin);
  if (authority_end == std::string::npos) authority_end = url.size();
  size_t at = url.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
  if (at == std::string::npos || at < begin) return false;
  end = at;
  return true;
}

void replace_all(std::string& text, const std::string& what, const std::string& with) {
  // An empty text is found at every position, so the loop below would never end.
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

std::string without_userinfo(const std::string& url) {
  size_t begin, end;
  if (!userinfo_span(url, begin, end)) return url;
  return url.substr(0, begin) + url.substr(end + 1);
}

std::string redact(const std::string& text, const std::string& url) {
  size_t begin, end;
  if (!userinfo_span(url, begin, end)) return text;
  std::string info = url.substr(begin, end - begin);
  std::string out = text;
  replace_all(out, info + "@", "");
  replace_all(out, info, "***");
  size_t colon = info.find(':');
  if (colon != std::string::npos) replace_all(out, info.substr(colon + 1), "***");
  return out;
}

std::string describe_failure(const std::string& url, const std::string& error) {
  return "Dashboard submission to " + without_userinfo(url) + " failed: " + redact(error, url) + "\n";
}

Response post_json(const std::string& url, const std::string& json_body, const Limits& limits,
                   const StopCheck& stop) {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) throw RequestError("could not start an HTTP request");
  CURL* c = curl.get();

  curl_slist* raw = nullptr;
  raw = curl_slist_append(raw, "Content-Type: application/json");
  raw = curl_slist_append(raw, "Accept: application/json");
  std::unique_ptr<curl_slist, ListDeleter> headers(raw);

  Response out;
  Sink sink{&out.body, &limits};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Only the web schemes: a dashboard URL must never make us read files or speak other protocols.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are looked at here, not by libcurl: it would follow them to any host.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // used from many threads
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_seconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, limits.total_timeout_seconds);

  std::string current = url;
  bool post = true;
  const std::string home = origin(url);
  for (long hops = 0;; ++hops) {
    curl_easy_setopt(c, CURLOPT_URL, current.c_str());
    if (post) {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      // libcurl keeps only the pointer, so json_body must live until the transfer ends. The
      // explicit size sends the body whole even if it holds a zero byte.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, json_body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
    } else {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    // Reset for each hop, or a redirect's own body would precede the final answer and count
    // towards the bound.
    out.body.clear();
    sink.overflow = false;
    errbuf[0] = 0;

    CURLcode rc;
    {
      // The inner block detaches the easy handle before the next hop adds it to a new multi
      // handle.
      Multi multi(c);
      rc = multi.run(stop);
    }
    // Checked before rc, because an overflow also ends in a write error, whose text would hide the
    // real reason.
    if (sink.overflow)
      throw RequestError("the answer is larger than " + std::to_string(limits.max_body_bytes) + " bytes");
    if (rc != CURLE_OK) throw RequestError(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);

    char* location = nullptr;
    // libcurl gives the target as an absolute URL in memory owned by the handle, hence the copy
    // into next before the handle is used again.
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    if (out.status / 100 != 3 || !location) return out;
    std::string next = location;
    if (home.empty() || origin(next) != home)
      throw RequestError("refused a redirect to another server: " + without_userinfo(next));
    // At most 30 requests go out: the last has hops 29, and a redirect in answer to it throws.
    if (hops + 1 >= kMaxRedirects) throw RequestError("too many redirects");
    // As browsers do: 301, 302 and 303 repeat the request as a GET, 307 and 308 as it was.
    if (out.status != 307 && out.status != 308) post = false;
    current = next;
  }
}

// ------------------------------------------------------------------ background posts

Poster::Poster(Options options) : options_(std::move(options)) {
  if (options_.workers == 0) options_.workers = 1;
}

Poster::~Poster() {
  // Comes first so that running posts stop at their next check; otherwise the joins could last
  // until their time-outs.
  abandon();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool Poster::submit(std::string url, std::string body) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_.size() >= options_.queue) return false;
  queue_.push_back({std::move(url), std::move(body)});
  // A notified worker counts as waiting until it has run again, so the queue is compared with
  // waiting_ rather than with zero. With 2 waiting and 3 queued, a third worker is started if the
  // limit allows it.
  if (queue_.size() > waiting_ && threads_.size() < options_.workers) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      // Without any worker nothing would ever post it.
      if (threads_.empty()) {
        // The lock is still held, so the last entry is the one just added. If other workers exist,
        // the failure is ignored and one of them takes the job.
        queue_.pop_back();
        throw RequestError(std::string("could not start a posting thread: ") + e.what());
      }
    }
  }
  work_cv_.notify_one();
  return true;
}

void Poster::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    ++waiting_;
    work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --waiting_;
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    // Read under the same lock as the dequeuing, and abandon advances it under that lock too: a
    // job is either cleared from the queue or its post sees the change.
    uint64_t generation = generation_.load();
    lock.unlock();

    std::string failure;
    try {
      post_json(job.url, job.body, options_.limits, [&] { return generation_.load() != generation; });
    } catch (const Interrupted&) {
      // abandoned on purpose: nothing to report
    } catch (const std::exception& e) {
      failure = describe_failure(job.url, e.what());
    }
    // Reported while busy_ still counts this job, so wait_idle cannot answer true before the
    // report is done.
    if (!failure.empty()) report(failure);

    lock.lock();
    --busy_;
    idle_cv_.notify_all();
  }
}

bool Poster::wait_idle(std::chrono::milliseconds timeout, const StopCheck& stop) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    if (queue_.empty() && busy_ == 0) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    idle_cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                           std::chrono::milliseconds(kPollMs)));
    if (stop) {
      // Called without the lock, so workers can go on meanwhile and the check may itself use the
      // poster. The queue is looked at afresh afterwards.
      lock.unlock();
      bool asked = stop();
      lock.lock();
      if (asked) return false;
    }
  }
}

size_t Poster::abandon() {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t unsent = queue_.size() + busy_;
  queue_.clear();
  // busy_ is left alone here: each worker lowers it once its own post has ended.
  ++generation_;
  idle_cv_.notify_all();
  return unsent;
}

void Poster::set_reporter(std::function<void(const std::string&)> reporter) {
  std::lock_guard<std::mutex> lock(report_mutex_);
  reporter_ = std::move(reporter);
}

// Must not be called from inside the reporter, since that call is itself counted in reporting_ and
// the wait would not end.
void Poster::close_reports() {
  std::unique_lock<std::mutex> lock(report_mutex_);
  reports_open_ = false;
  report_cv_.wait(lock, [&] { return reporting_ == 0; });
}

void Poster::report(const std::string& text) {
  std::function<void(const std::string&)> reporter;
  {
    std::lock_guard<std::mutex> lock(report_mutex_);
    if (!reports_open_ || !reporter_) return;
    // Copied so that the call runs without the lock; reporting_ is raised under it, which lets
    // close_reports wait for the call.
    reporter = reporter_;
    ++reporting_;
  }
  // An exception that escaped would leave reporting_ raised and end the process from the worker's
  // thread.
  try {
    reporter(text);
  } catch (...) {
  }
  {
    std::lock_guard<std::mutex> lock(report_mutex_);
    --reporting_;
  }
  report_cv_.notify_all();
}

size_t Poster::threads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

namespace {

Poster* g_poster = nullptr;
DropTally g_drops;
std::mutex g_poster_mutex;
std::function<void(const std::string&)> g_reporter;  // set once, before posting starts

// Holding the mutex across the fork gives the child a settled g_poster and g_reporter; both sides
// then unlock their own copy.
void before_fork() { g_poster_mutex.lock(); }
void after_fork_parent() { g_poster_mutex.unlock(); }
// The child has none of the parent's workers: it starts afresh and leaves the old poster
// (whose locks another thread may have held) untouched.
void after_fork_child() {
  g_drops.reset();
  if (g_poster) {
    // Starts no thread here, since workers are created only by submit.
    g_poster = new Poster();
    g_poster->set_reporter(g_reporter);
  }
  g_poster_mutex.unlock();
}

}  // namespace

Poster& background_poster() {
  std::lock_guard<std::mutex> lock(g_poster_mutex);
  if (!g_poster) {
    // Registered once, as g_poster never becomes null again. A fork before this point has no
    // poster to replace.
    pthread_atfork(&before_fork, &after_fork_parent, &after_fork_child);
    g_poster = new Poster();  // never destroyed: workers may outlive static destruction
    g_poster->set_reporter(g_reporter);
  }
  return *g_poster;
}

DropTally& background_drops() { return g_drops; }

std::string more_dropped_text(uint64_t more) {
  if (more == 0) return "";
  return "ravo_core: " + std::to_string(more) +
         (more == 1 ? " more dashboard submission was dropped\n" : " more dashboard submissions were dropped\n");
}

void set_background_reporter(std::function<void(const std::string&)> reporter) {
  std::lock_guard<std::mutex> lock(g_poster_mutex);
  // Kept even when no poster exists yet, so that one created later gets it.
  g_reporter = std::move(reporter);
  if (g_poster) g_poster->set_reporter(g_reporter);
}

}  // namespace ravo::http
