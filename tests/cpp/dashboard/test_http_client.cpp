#include "engine/dashboard/http_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the test server does with one request: an answer to send (head and body), then
// `filler` more bytes of body; or, when `silent`, nothing at all while the client waits.
struct Answer {
  std::string text;
  size_t filler = 0;
  bool silent = false;
};

Answer reply(int status, const std::string& body, const std::string& headers = "") {
  return {"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n" + headers + "\r\n" + body};
}

// A one-thread HTTP server on 127.0.0.1 that answers each request as `answer` says.
class TinyServer {
 public:
  using Handler = std::function<Answer(const std::string& request)>;
  explicit TinyServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  TinyServer(int status, std::string body, bool silent = false)
      : TinyServer([status, body, silent](const std::string&) {
          Answer a = reply(status, body);
          a.silent = silent;
          return a;
        }) {}
  ~TinyServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : held_) ::close(c);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  size_t seen() { return requests().size(); }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      size_t want = std::string::npos;
      while (want == std::string::npos || req.size() < want) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        size_t end = req.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
          size_t at = req.find("Content-Length: ");
          size_t length = at == std::string::npos || at > end ? 0 : std::stoul(req.substr(at + 16));
          want = end + 4 + length;
        }
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(req);
      }
      Answer a = handler_(req);
      if (a.silent) {
        held_.push_back(c);  // kept open, never answered, until the server ends
        continue;
      }
      ::send(c, a.text.data(), a.text.size(), MSG_NOSIGNAL);
      std::string chunk(64 * 1024, 'x');
      for (size_t sent = 0; sent < a.filler && !stop_; sent += chunk.size())
        if (::send(c, chunk.data(), std::min(chunk.size(), a.filler - sent), MSG_NOSIGNAL) <= 0) break;
      ::close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
};

ravo::http::Limits kept(size_t max_body) {
  ravo::http::Limits limits;
  limits.keep_body = true;
  limits.max_body_bytes = max_body;
  return limits;
}

template <typename F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(HttpClient, PostsJsonAndAnswersStatusAndBody) {
  TinyServer server(401, R"({"detail": "no"})");
  ravo::http::Response r = ravo::http::post_json(server.url("/api/test-token"), R"({"token": "t"})", kept(1 << 20));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"detail": "no"})");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rfind("POST /api/test-token HTTP/1.1\r\n", 0), 0u) << seen[0];
  EXPECT_NE(seen[0].find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(seen[0].substr(seen[0].size() - 14), R"({"token": "t"})");
}

TEST(HttpClient, FailuresToGetAnAnswerAreRequestErrors) {
  int port;
  {
    TinyServer gone(200, "{}");
    port = std::stoi(gone.url("").substr(17));
  }
  const std::string cases[] = {
      "http://127.0.0.1:" + std::to_string(port) + "/api/submit",  // nothing listens
      "file:///etc/hostname",                                      // no transport but the web ones
      "ftp://127.0.0.1/x",
      "localhost:///api/test-token",
      ":///api/test-token",
  };
  for (const auto& url : cases) {
    EXPECT_THROW(ravo::http::post_json(url, "{}"), ravo::http::RequestError) << url;
  }
}

TEST(HttpClient, AnUnresponsiveServerTimesOut) {
  TinyServer server(200, "{}", /*silent=*/true);
  ravo::http::Limits limits;
  limits.connect_timeout_seconds = limits.total_timeout_seconds = 1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(ravo::http::post_json(server.url("/api/submit"), "{}", limits), ravo::http::RequestError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}


TEST(HttpClient, AnswersAreDiscardedOrCapped) {
  const std::string body = R"({"uuid": "x"})";
  TinyServer small(200, body);
  EXPECT_EQ(ravo::http::post_json(small.url("/a"), "{}").body, "");  // dropped by default
  EXPECT_EQ(ravo::http::post_json(small.url("/a"), "{}", kept(body.size())).body, body);
  try {
    ravo::http::post_json(small.url("/a"), "{}", kept(body.size() - 1));
    ADD_FAILURE() << "an answer over the cap was accepted";
  } catch (const ravo::http::RequestError& e) {
    EXPECT_NE(std::string(e.what()).find("larger than"), std::string::npos) << e.what();
  }

  // 64 MB announced and streamed: refused after the cap when kept, read through when dropped.
  const size_t huge = 64u << 20;
  TinyServer big([&](const std::string&) {
    Answer a = reply(200, "");
    a.text = "HTTP/1.1 200 X\r\nContent-Length: " + std::to_string(huge) + "\r\nConnection: close\r\n\r\n";
    a.filler = huge;
    return a;
  });
  EXPECT_THROW(ravo::http::post_json(big.url("/a"), "{}", kept(1 << 20)), ravo::http::RequestError);
  ravo::http::Response dropped = ravo::http::post_json(big.url("/a"), "{}");
  EXPECT_EQ(dropped.status, 200);
  EXPECT_TRUE(dropped.body.empty());
}

TEST(HttpClient, RedirectsAreFollowedOnlyWithinTheSameServer) {
  TinyServer other(200, "{}");
  std::string to_other = other.url("/api/test-token");
  std::string self_url;
  TinyServer server([&](const std::string& req) {
    auto line = req.substr(0, req.find("\r\n"));
    if (line.find(" /same307 ") != std::string::npos) return reply(307, "", "Location: /final\r\n");
    if (line.find(" /same302 ") != std::string::npos) return reply(302, "", "Location: /final\r\n");
    if (line.find(" /other ") != std::string::npos) return reply(307, "", "Location: " + to_other + "\r\n");
    if (line.find(" /tls ") != std::string::npos)
      return reply(308, "", "Location: https" + self_url.substr(4) + "/final\r\n");
    if (line.find(" /byname ") != std::string::npos)
      return reply(307, "", "Location: http://localhost" + self_url.substr(16) + "/final\r\n");
    if (line.find(" /loop ") != std::string::npos) return reply(307, "", "Location: /loop\r\n");
    return reply(200, line);
  });
  self_url = server.url("");
  const std::string body = R"({"token": "secret"})";

  // Within the server: 307 repeats the POST with its body, 302 turns it into a GET.
  auto r = ravo::http::post_json(server.url("/same307"), body, kept(1 << 20));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "POST /final HTTP/1.1");
  EXPECT_EQ(server.requests().back().substr(server.requests().back().size() - body.size()), body);
  r = ravo::http::post_json(server.url("/same302"), body, kept(1 << 20));
  EXPECT_EQ(r.body, "GET /final HTTP/1.1");

  // Another host, port or scheme: refused, and nothing is sent there.
  for (const char* path : {"/other", "/tls", "/byname"}) {
    try {
      ravo::http::post_json(server.url(path), body);
      ADD_FAILURE() << path << " was followed";
    } catch (const ravo::http::RequestError& e) {
      EXPECT_NE(std::string(e.what()).find("refused a redirect"), std::string::npos) << path << ": " << e.what();
    }
  }
  EXPECT_EQ(other.seen(), 0u);
  EXPECT_THROW(ravo::http::post_json(server.url("/loop"), body), ravo::http::RequestError);
}

TEST(HttpClient, AStopCheckAbortsAHungTransferPromptly) {
  TinyServer silent(200, "{}", /*silent=*/true);
  auto start = std::chrono::steady_clock::now();
  int calls = 0;
  EXPECT_THROW(ravo::http::post_json(silent.url("/api/test-token"), "{}", {},
                                     [&] { return ++calls >= 3; }),
               ravo::http::Interrupted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(HttpClient, UserInformationNeverReachesMessages) {
  struct Case {
    std::string url, shown;
  } cases[] = {
      {"http://ann:s3cret@127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://ann@host/api/submit?q=a@b", "https://host/api/submit?q=a@b"},
      {"http://a:b@c@host:1/x", "http://host:1/x"},
      {"http://host:1/path@x", "http://host:1/path@x"},
      {"localhost://", "localhost://"},
  };
  for (const auto& c : cases) EXPECT_EQ(ravo::http::without_userinfo(c.url), c.shown) << c.url;
  std::string line = ravo::http::describe_failure("http://ann:s3cret@h:1/api/submit", "at ann:s3cret@h: s3cret");
  EXPECT_EQ(line, "Dashboard submission to http://h:1/api/submit failed: at h: ***\n");
}

// ------------------------------------------------------------------ background poster

struct Reports {
  std::mutex mutex;
  std::vector<std::string> lines;
  void operator()(const std::string& s) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(s);
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines.size();
  }
};

TEST(Poster, PostsEverythingQueuedAndReportsFailuresWithoutUserInformation) {
  TinyServer server(500, "{}");
  int closed_port;
  {
    TinyServer gone(200, "{}");
    closed_port = gone.port();
  }
  auto reports = std::make_shared<Reports>();
  ravo::http::Poster poster({2, 16, {}});
  poster.set_reporter([reports](const std::string& s) { (*reports)(s); });
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(poster.submit(server.url("/api/submit"), "{\"n\": 1}"));
  ASSERT_TRUE(poster.submit("http://ann:s3cret@127.0.0.1:" + std::to_string(closed_port) + "/api/submit", "{}"));
  EXPECT_TRUE(poster.wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(server.seen(), 10u);  // a 500 answer is no failure
  EXPECT_LE(poster.threads(), 2u);
  ASSERT_EQ(reports->size(), 1u);
  EXPECT_EQ(reports->lines[0].rfind("Dashboard submission to http://127.0.0.1:" + std::to_string(closed_port) +
                                        "/api/submit failed: ",
                                    0),
            0u)
      << reports->lines[0];
  EXPECT_EQ(reports->lines[0].find("s3cret"), std::string::npos);

  poster.close_reports();
  ASSERT_TRUE(poster.submit("http://127.0.0.1:" + std::to_string(closed_port) + "/x", "{}"));
  EXPECT_TRUE(poster.wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(reports->size(), 1u);  // closed: no more reports
}

TEST(Poster, AHungServerHoldsOnlyTheWorkersAndAFullQueueRefuses) {
  TinyServer silent(200, "{}", /*silent=*/true);
  auto reports = std::make_shared<Reports>();
  ravo::http::Poster poster({2, 3, {}});
  poster.set_reporter([reports](const std::string& s) { (*reports)(s); });
  ASSERT_TRUE(poster.submit(silent.url("/1"), "{}"));
  ASSERT_TRUE(poster.submit(silent.url("/2"), "{}"));
  ASSERT_TRUE(eventually([&] { return silent.seen() == 2; }));  // both workers hang
  int accepted = 0;
  for (int i = 0; i < 10; ++i) accepted += poster.submit(silent.url("/more"), "{}");
  EXPECT_EQ(accepted, 3);
  EXPECT_EQ(poster.threads(), 2u);

  // Waiting is bounded and can be stopped; abandoning ends the hung posts unreported.
  EXPECT_FALSE(poster.wait_idle(std::chrono::milliseconds(300)));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(poster.wait_idle(std::chrono::seconds(30), [] { return true; }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(poster.abandon(), 5u);
  EXPECT_TRUE(poster.wait_idle(std::chrono::seconds(2)));
  EXPECT_EQ(reports->size(), 0u);
  EXPECT_EQ(silent.seen(), 2u);
}

TEST(DropTally, OnlyTheFirstOfManyThreadsDescribesItsDrop) {
  ravo::http::DropTally tally;
  EXPECT_EQ(tally.more(), 0u);
  std::atomic<int> firsts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) firsts += tally.note();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(firsts.load(), 1);
  EXPECT_EQ(tally.more(), 7999u);
  EXPECT_EQ(ravo::http::more_dropped_text(0), "");
  EXPECT_EQ(ravo::http::more_dropped_text(1), "ravo_core: 1 more dashboard submission was dropped\n");
  EXPECT_EQ(ravo::http::more_dropped_text(931), "ravo_core: 931 more dashboard submissions were dropped\n");
}

TEST(Poster, AForkedChildStartsWithAnEmptyPoster) {
  TinyServer silent(200, "{}", /*silent=*/true);
  ravo::http::Poster& mine = ravo::http::background_poster();
  ASSERT_TRUE(mine.submit(silent.url("/api/submit"), "{}"));
  ASSERT_TRUE(eventually([&] { return silent.seen() == 1; }));
  ravo::http::DropTally& drops = ravo::http::background_drops();
  drops.reset();
  drops.note();
  drops.note();
  pid_t child = ::fork();
  if (child == 0) {
    bool idle = ravo::http::background_poster().wait_idle(std::chrono::milliseconds(0));
    // The parent's drops are the parent's to report; the child's first is described anew.
    bool fresh = ravo::http::background_drops().note() && ravo::http::background_drops().more() == 0;
    ::_exit(idle && fresh ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(mine.wait_idle(std::chrono::milliseconds(0)));
  EXPECT_EQ(drops.more(), 1u);
  drops.reset();
  mine.abandon();
  EXPECT_TRUE(mine.wait_idle(std::chrono::seconds(2)));
}

}  // namespace
