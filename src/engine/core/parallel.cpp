/*
 * Spreads the indices of a loop over the calling thread and a process-wide set of workers.
 * parallel_for either loops inline or hands the loop to the pool, which publishes it as a shared
 * job, wakes the workers and takes indices itself through the same work function. Indices are
 * claimed from an atomic counter, and run returns only once the count of ended tasks, kept under
 * the pool's mutex, reaches n.
 */
#include "engine/core/parallel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ravo {
namespace {

std::size_t cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Makes a nested parallel_for loop inline: in the pool it would wait for job_mu_, which the outer
// loop holds until that very task has ended.
thread_local bool t_in_task = false;

// One parallel loop: its own counters, so a worker still finishing an earlier loop can
// never take an index of a later one.
struct Job {
  const std::function<void(std::size_t)>* f = nullptr;
  std::size_t n = 0;
  std::atomic<std::size_t> next{0};
  std::size_t done = 0;  // under the pool's mutex
  std::vector<std::exception_ptr> errors;
};

class Pool {
 public:
  explicit Pool(std::size_t workers) {
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  std::size_t width() const { return threads_.size() + 1; }

  void run(std::size_t n, const std::function<void(std::size_t)>& f) {
    std::lock_guard<std::mutex> one_job(job_mu_);  // loops from several callers take turns
    // Shared, because a late worker may still read next and n after run has returned; it then
    // draws an index of at least n and never touches f.
    auto job = std::make_shared<Job>();
    job->f = &f;
    job->n = n;
    job->errors.resize(n);
    {
      std::lock_guard<std::mutex> lock(mu_);
      job_ = job;
      ++generation_;
    }
    wake_.notify_all();
    work(*job);
    {
      std::unique_lock<std::mutex> lock(mu_);
      finished_.wait(lock, [&] { return job->done == job->n; });
      job_.reset();
    }
    for (auto& e : job->errors) {
      if (e) std::rethrow_exception(e);
    }
  }

 private:
  void work(Job& job) {
    const bool outer = t_in_task;
    t_in_task = true;
    for (;;) {
      const std::size_t k = job.next.fetch_add(1);
      if (k >= job.n) break;
      try {
        (*job.f)(k);
      } catch (...) {
        // Each index has its own slot, so storing needs no lock.
        job.errors[k] = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mu_);
      if (++job.done == job.n) finished_.notify_all();
    }
    t_in_task = outer;
  }
  void loop() {
    std::size_t seen = 0;
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        // Comparing generations keeps a worker from rejoining a loop whose indices are used up
        // while job_ is still set.
        wake_.wait(lock, [&] { return stop_ || (job_ && generation_ != seen); });
        if (stop_) return;
        seen = generation_;
        job = job_;
      }
      work(*job);
    }
  }

  std::vector<std::thread> threads_;
  std::mutex job_mu_, mu_;
  std::condition_variable wake_, finished_;
  std::shared_ptr<Job> job_;
  std::size_t generation_ = 0;
  bool stop_ = false;
};

Pool& pool() {
  // The caller counts as one thread: 4 CPUs give 3 workers, 20 give 7, and 1 gives none.
  static Pool* p = new Pool(std::min<std::size_t>(cpus(), 8) - 1);  // never torn down at exit
  return *p;
}

}  // namespace

std::size_t pool_width() { return pool().width(); }

std::size_t usable_cpus() { return cpus(); }

void parallel_for(std::size_t n, bool parallel, const std::function<void(std::size_t)>& f) {
  if (n == 0) return;
  if (!parallel || n == 1 || t_in_task || pool().width() == 1) {
    std::exception_ptr first;
    for (std::size_t k = 0; k < n; ++k) {
      try {
        f(k);
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    if (first) std::rethrow_exception(first);
    return;
  }
  pool().run(n, f);
}

}  // namespace ravo
