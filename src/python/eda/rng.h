// Draws of the exploratory analysis from NumPy's process-wide legacy generator: its state
// is moved into the native generator and back, so a seeded run repeats and the draws
// continue the sequence that np.random.seed started.
#pragma once

#include "python/core/array_view.h"
#include "python/core/modules.h"

#include "engine/eda/distance.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <utility>
#include <stdexcept>
#include <vector>

namespace ravo::py::eda_rng {

inline std::vector<int64_t> int64s(nb::handle array) {
  nb::object c = numpy().attr("ascontiguousarray")(array, nb::arg("dtype") = "int64");
  ArrayView view(c);
  auto values = view.as<int64_t>();
  return std::vector<int64_t>(values.begin(), values.end());
}

struct GlobalRng {
  nb::tuple state;
  eda::Mt19937 mt;
  GlobalRng() {
    state = nb::borrow<nb::tuple>(numpy().attr("random").attr("get_state")());
    std::vector<int64_t> key = int64s(state[1]);
    if (nb::cast<std::string>(nb::str(state[0])) != "MT19937" || key.size() != 624) {
      raise(PyExc_RuntimeError, "the process-wide generator is not the legacy Mersenne Twister");
    }
    for (std::size_t i = 0; i < 624; ++i) mt.key[i] = static_cast<uint32_t>(key[i]);
    mt.pos = nb::cast<int>(state[2]);
  }
  void store_back() {
    nb::object key = numpy().attr("empty")(624, nb::arg("dtype") = "uint32");
    ArrayView view(key, true);
    std::memcpy(view.data<void>(), mt.key, sizeof(mt.key));
    // The cached Gaussian is left as it was: these draws take none from it.
    numpy().attr("random").attr("set_state")(nb::make_tuple(state[0], key, mt.pos, state[3], state[4]));
  }
};

// The state of NumPy's global legacy generator, drawn from in place: its MT19937 state is
// the same 624 words and position as eda::Mt19937. The layout is checked against get_state
// once per address; any mismatch falls back to copying the state in and out.
inline eda::Mt19937* global_state_in_place(nb::object& lock) {
  nb::object bg = numpy().attr("random").attr("mtrand").attr("_rand").attr("_bit_generator");
  // The generator last found is held, so its address cannot be reused by another: while it
  // is still the global one, its state and lock are where they were.
  static PyObject* held = nullptr;
  static PyObject* held_lock = nullptr;
  static eda::Mt19937* held_state = nullptr;
  if (bg.ptr() == held) {
    lock = nb::borrow(held_lock);
    return held_state;
  }
  nb::object type_name = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(bg.ptr()))).attr("__name__");
  if (nb::cast<std::string>(type_name) != "MT19937") return nullptr;
  const uintptr_t address = nb::cast<uintptr_t>(bg.attr("ctypes").attr("state_address"));
  static uintptr_t verified = 0;
  if (address != verified) {
    GlobalRng copy;
    const auto* in_place = reinterpret_cast<const eda::Mt19937*>(address);
    if (std::memcmp(in_place->key, copy.mt.key, sizeof(copy.mt.key)) != 0 || in_place->pos != copy.mt.pos) return nullptr;
    verified = address;
  }
  lock = bg.attr("lock");
  Py_XDECREF(held);
  Py_XDECREF(held_lock);
  held = bg.inc_ref().ptr();
  held_lock = nb::object(lock).inc_ref().ptr();
  held_state = reinterpret_cast<eda::Mt19937*>(address);
  return held_state;
}

// Runs `draw` on the process-wide generator's state, without the GIL.
template <typename F>
void with_global_rng(F&& draw) {
  auto run = [&](eda::Mt19937& mt) {
    try {
      nb::gil_scoped_release release;
      draw(mt);
    } catch (const std::domain_error&) {
      raise(PyExc_ZeroDivisionError, "division by zero");
    } catch (const std::invalid_argument& e) {
      raise(PyExc_ValueError, e.what());
    }
  };
  nb::object lock;
  if (eda::Mt19937* mt = global_state_in_place(lock)) {
    lock.attr("acquire")();
    try {
      run(*mt);
    } catch (...) {
      lock.attr("release")();
      throw;
    }
    lock.attr("release")();
    return;
  }
  GlobalRng rng;
  run(rng.mt);
  rng.store_back();
}

// Null distribution of the Hellinger distance for uniform subsets of `subset` items of a
// population with these category counts, drawn from the process-wide generator.
inline std::vector<double> null_from_counts(const std::vector<double>& population, std::size_t subset,
                                            std::size_t draws, const std::function<bool(double)>& more = nullptr) {
  std::vector<double> out;
  with_global_rng([&](eda::Mt19937& mt) { out = eda::subset_null_from_counts(population, subset, mt, draws, more); });
  return out;
}

// Null distributions of one run, by (population counts, subset size): a node's null depends
// on nothing else, and small sizes repeat very often. Each key is drawn once, when first
// asked for, so the draws still follow the run's fixed visiting order and repeat from its
// seed. Each entry keeps only the distinct values and how many draws reach each.
class NullCache {
 public:
  explicit NullCache(std::size_t draws = 1000) : draws_(draws) {}

  // Share of the null draws at least `distance`.
  double pvalue(const std::vector<double>& population, std::size_t subset, double distance) {
    Key key{population, subset};
    auto it = cache_.find(key);
    if (it == cache_.end()) it = cache_.emplace(std::move(key), summarise(null_from_counts(population, subset, draws_))).first;
    return static_cast<double>(reaching(it->second, distance)) / static_cast<double>(draws_);
  }
  // Whether at least `needed` draws reach `distance`, the only question a drop test asks.
  // Unless the key is known, drawing stops as soon as the answer is certain; only a complete
  // null is kept.
  bool reaches(const std::vector<double>& population, std::size_t subset, double distance, std::size_t needed) {
    if (needed == 0) return true;
    if (needed > draws_) return false;
    Key key{population, subset};
    if (auto it = cache_.find(key); it != cache_.end()) return reaching(it->second, distance) >= needed;
    std::size_t count = 0;
    std::vector<double> null;
    with_global_rng([&](eda::Mt19937& mt) {
      null = eda::subset_null_reaching(population, subset, mt, draws_, distance, needed, count);
    });
    if (null.size() == draws_) cache_.emplace(std::move(key), summarise(std::move(null)));
    return count >= needed;
  }
  std::size_t size() const { return cache_.size(); }

 private:
  using Key = std::pair<std::vector<double>, std::size_t>;
  struct Entry {
    std::vector<double> values;      // distinct, ascending
    std::vector<uint32_t> at_least;  // draws >= values[i]
  };
  static std::size_t reaching(const Entry& e, double distance) {
    if (std::isnan(distance)) return 0;  // no draw is at least NaN
    const auto at = std::lower_bound(e.values.begin(), e.values.end(), distance);
    return at == e.values.end() ? 0 : e.at_least[static_cast<std::size_t>(at - e.values.begin())];
  }
  static Entry summarise(std::vector<double> null) {
    std::sort(null.begin(), null.end());
    Entry e;
    for (std::size_t i = 0; i < null.size(); ++i) {
      if (e.values.empty() || e.values.back() != null[i]) {
        e.values.push_back(null[i]);
        e.at_least.push_back(static_cast<uint32_t>(null.size() - i));
      }
    }
    e.values.shrink_to_fit();
    e.at_least.shrink_to_fit();
    return e;
  }
  std::size_t draws_;
  std::map<Key, Entry> cache_;
};

}  // namespace ravo::py::eda_rng
