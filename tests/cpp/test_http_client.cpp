/*
 * Runs the HTTP client against a small loopback server that lives in the test process. The
 * server's thread takes one connection at a time, records the request, then answers or stays
 * silent, while the test thread posts and afterwards reads the recorded requests under a mutex.
 * Background posts have to be drained with wait_all before their requests are counted or their
 * server goes away.
 */
#include "engine/http_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A one-thread HTTP server on 127.0.0.1 that answers every request with a fixed status and
// body (or, when `silent`, reads the request and never answers).
class TinyServer {
 public:
  TinyServer(int status, std::string body, bool silent = false)
      : status_(status), body_(std::move(body)), silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back below. The socket
    // already listens before the thread starts, so a client may connect as soon as the constructor
    // returns.
    addr.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TinyServer() {
    // Set before the socket is shut down, so that when the blocked accept wakes up, the serving
    // loop ends and join can return.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Returns a copy, because the serving thread may append while the caller is still reading.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // Total bytes to read, unknown until the blank line after the headers has arrived. It then
      // becomes the header length plus 4 for that blank line plus the body length, taken as 0
      // without a Content-Length header. A body may arrive in several pieces, hence the loop.
      size_t want = std::string::npos;
      while (want == std::string::npos || req.size() < want) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        size_t end = req.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
          size_t at = req.find("Content-Length: ");
          size_t length = at == std::string::npos ? 0 : std::stoul(req.substr(at + 16));
          want = end + 4 + length;
        }
      }
      {
        // Recorded before the answer is sent, so a client that has its response can rely on
        // finding its request in the list.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(req);
      }
      if (silent_) {
        // Reads on until the client hangs up. stop_ is looked at only between reads, so the
        // destructor's join lasts until the client closes its end.
        while (!stop_ && ::recv(c, buf, sizeof buf, 0) > 0) {
        }
      } else {
        std::string answer = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " +
                             std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
        ::send(c, answer.data(), answer.size(), 0);
      }
      ::close(c);
    }
  }

  int status_;
  std::string body_;
  bool silent_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Started in the constructor body, when the mutex and list declared below already exist.
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

TEST(HttpClient, PostsJsonAndAnswersStatusAndBody) {
  TinyServer server(401, R"({"detail": "no"})");
  ravo::http::Response r = ravo::http::post_json(server.url("/api/test-token"), R"({"token": "t"})");
  // An error status is an ordinary response here; only a failure to get any answer throws.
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
  ravo::http::Limits limits{1, 1};
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(ravo::http::post_json(server.url("/api/submit"), "{}", limits), ravo::http::RequestError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(HttpClient, BackgroundPostsAreWaitedFor) {
  TinyServer server(500, "{}");
  for (int i = 0; i < 3; ++i) ravo::http::post_json_in_background(server.url("/api/submit"), "{\"n\": 1}");
  // The loop only starts the posts. Without this wait the count below could be taken before all
  // three had reached the server.
  ravo::http::InFlight::wait_all();
  EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace

namespace {

TEST(HttpClient, AForkedChildDoesNotWaitForItsParentsPosts) {
  TinyServer silent(200, "{}", /*silent=*/true);
  ravo::http::post_json_in_background(silent.url("/api/submit"), "{}", ravo::http::Limits{2, 2});
  // fork copies the memory, including any record of posts in flight, but only the calling thread.
  // The thread doing the post does not exist in the child, so nothing there could ever finish it.
  pid_t child = ::fork();
  if (child == 0) {
    ravo::http::InFlight::wait_all();  // would block for the parent's post otherwise
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent still has its own post to finish, and does so before the silent server is
  // destroyed.
  ravo::http::InFlight::wait_all();
}

}  // namespace
