// Draws of the exploratory analysis from NumPy's process-wide legacy generator: its state
// is moved into the native generator and back, so a seeded run repeats and the draws
// continue the sequence that np.random.seed started.
#pragma once

#include "python/array_view.h"
#include "python/modules.h"

#include "engine/eda_distance.h"

#include <cstring>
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

// Null distribution of the Hellinger distance for uniform subsets of `subset` items of a
// population with these category counts, drawn from the process-wide generator.
inline std::vector<double> null_from_counts(const std::vector<double>& population, std::size_t subset,
                                            std::size_t draws) {
  GlobalRng rng;
  std::vector<double> out;
  try {
    nb::gil_scoped_release release;
    out = eda::subset_null_from_counts(population, subset, rng.mt, draws);
  } catch (const std::domain_error&) {
    raise(PyExc_ZeroDivisionError, "division by zero");
  } catch (const std::invalid_argument& e) {
    raise(PyExc_ValueError, e.what());
  }
  rng.store_back();
  return out;
}

}  // namespace ravo::py::eda_rng
