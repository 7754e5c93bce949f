// What the segment step calls to build many trees on one table: the scope that shares the
// table's columns, and builder threads that hand the trees over in call order. Calls
// tree_columns.cpp (the scope), tree_texts.cpp (the debug check), native_growth.cpp (the
// builders' flag) and engine/core/parallel (the pool width).
#include "python/core/pyface.h"

#include "python/trees/tree_shared.h"
#include "python/data/dataset_arrays.h"

#include "engine/core/parallel.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ravo::py {

using issue_trees::CacheScope;
using issue_trees::debug_on;
using issue_trees::t_beside_others;

// While the returned handle lives, every tree built on x in this thread shares the work
// that does not depend on the tree (converted columns, codes, sort orders, flags).
// Release the handle in the thread that opened it, after the trees built inside.
nb::object open_tree_table_scope(nb::handle x) {
  auto* scope = new CacheScope(x);
  return nb::capsule(scope, [](void* p) noexcept { delete static_cast<CacheScope*>(p); });
}

// Constructs the (class, keywords) pairs of `calls`; `harvest(i, tree)` takes what is kept of
// tree i right after it is built, and the tree is let go; `take(i, kept)` gets that in call
// order, in this thread, once every tree before it was taken. `before(i)` runs in this thread
// just before tree i is taken, or before it is built when the trees are built one by one
// (with a debug record wanted, or one CPU). Otherwise as many builders as the pool is wide
// take the calls in `start` order (their native growth runs without the GIL), and at most
// `ahead` trees are started and not yet taken (more only while the next tree to be taken
// waits for its start). The first failure in call order (of a tree or its harvest) is
// raised once the trees before it were taken.
void build_trees_in_order(nb::list calls, const std::vector<std::size_t>& start, std::size_t ahead,
                          const std::function<void(std::size_t)>& before,
                          const std::function<nb::object(std::size_t, nb::handle)>& harvest,
                          const std::function<void(std::size_t, nb::handle)>& take) {
  const std::size_t n = nb::len(calls);
  std::vector<nb::object> cls(n), kw(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<nb::object> pair = unpack(calls[i], 2);
    cls[i] = pair[0];
    kw[i] = pair[1];
  }
  nb::tuple no_args;
  const std::size_t width = pool_width();
  if (n < 2 || debug_on() || width < 2) {
    for (std::size_t i = 0; i < n; ++i) {
      before(i);
      nb::object tree = nb::steal(PyObject_Call(cls[i].ptr(), no_args.ptr(), kw[i].ptr()));
      if (!tree.is_valid()) throw nb::python_error();
      nb::object kept = harvest(i, tree);
      tree = nb::object();
      take(i, kept);
    }
    return;
  }
  struct Outcome {
    PyObject* tree = nullptr;
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    bool done = false;
  };
  std::vector<Outcome> out(n);
  std::mutex mu;
  std::condition_variable cv;
  std::size_t next = 0, taken = 0;
  std::vector<bool> started(n, false);
  bool stop = false;
  const bool beside = n >= width;
  ahead = std::max<std::size_t>(ahead, 1);
  auto builder = [&] {
    nb::gil_scoped_acquire held;
    t_beside_others = beside;
    for (;;) {
      std::size_t i;
      {
        nb::gil_scoped_release waiting;
        std::unique_lock<std::mutex> lk(mu);
        // Past the bound only while the tree to be taken next is still to start.
        cv.wait(lk, [&] { return stop || next == n || next - taken < ahead || !started[taken]; });
        if (stop || next == n) break;
        i = start[next++];
        started[i] = true;
      }
      PyObject* tree = PyObject_Call(cls[i].ptr(), no_args.ptr(), kw[i].ptr());
      if (tree) {
        try {
          nb::object kept = harvest(i, nb::handle(tree));
          Py_DECREF(tree);
          tree = kept.release().ptr();
        } catch (nb::python_error& e) {
          Py_DECREF(tree);
          tree = nullptr;
          e.restore();
        } catch (const std::exception& e) {  // nothing else may leave a builder
          Py_DECREF(tree);
          tree = nullptr;
          PyErr_SetString(PyExc_RuntimeError, e.what());
        }
      }
      Outcome& o = out[i];
      if (!tree) PyErr_Fetch(&o.type, &o.value, &o.trace);
      {
        nb::gil_scoped_release waiting;
        std::lock_guard<std::mutex> lk(mu);
        o.tree = tree;
        o.done = true;
      }
      cv.notify_all();
    }
  };
  std::vector<std::thread> builders;
  for (std::size_t w = 0; w < std::min(width, n); ++w) builders.emplace_back(builder);
  // Ends the builders and lets go of every tree and error not handed on.
  bool finished = false;
  auto finish = [&] {
    if (finished) return;
    finished = true;
    {
      nb::gil_scoped_release waiting;
      {
        std::lock_guard<std::mutex> lk(mu);
        stop = true;
      }
      cv.notify_all();
      for (auto& t : builders) t.join();
    }
    for (Outcome& o : out) {
      Py_XDECREF(o.tree);
      Py_XDECREF(o.type);
      Py_XDECREF(o.value);
      Py_XDECREF(o.trace);
      o = Outcome();
    }
  };
  try {
    for (std::size_t i = 0; i < n; ++i) {
      {
        nb::gil_scoped_release waiting;
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return out[i].done; });
      }
      before(i);
      Outcome& o = out[i];
      if (!o.tree) {
        PyErr_Restore(o.type, o.value, o.trace);
        o.type = o.value = o.trace = nullptr;
        nb::python_error error;  // fetched before the builders' ends can touch the error state
        finish();
        throw error;
      }
      nb::object kept = nb::steal(o.tree);
      o.tree = nullptr;
      take(i, kept);
      kept = nb::object();
      {
        std::lock_guard<std::mutex> lk(mu);
        ++taken;
      }
      cv.notify_all();
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

}  // namespace ravo::py
