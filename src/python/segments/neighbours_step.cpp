// ravo_core.pipelines.steps: the nearest-neighbours step (NearestNeighborsStep): the
// training rows' nearest rows (optionally on standardised features) and their distances,
// through scikit-learn. Calls segment_shared.h.
#include "python/core/pyface.h"
#include "python/segments/segment_shared.h"

namespace ravo::py::segment_steps {

// Fits a ball tree on the training rows and queries it with those same rows, so a row can appear
// among its own neighbours at distance zero. The setting is recorded first, even when the dataset
// turns out to be missing; that case is logged and leaves the store's earlier result as it was.
// Scaling works on a transformed copy held in a local, so the stored dataset keeps its original
// features.
void nearest_neighbors_execute(nb::handle self, nb::handle log, nb::handle pipeline) {
  nb::object store = store_of(pipeline);
  nb::object scale = self.attr("scale_data");
  append_threshold(store, "NearestNeighborsStep", "scale_data", scale);
  nb::object x;
  try {
    x = store.attr("dataset").attr("x_train");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    log_exception(log, "No dataset available at pipeline.store.dataset                for NearestNeighborsStep", e);
    return;
  }
  if (truthy(scale)) {
    nb::object scaler = lookup("sklearn.preprocessing", "StandardScaler")();
    scaler.attr("fit")(x);
    x = scaler.attr("transform")(x);
  }
  nb::object index = lookup("sklearn.neighbors", "NearestNeighbors")(nb::arg("n_neighbors") = self.attr("nr_neighbors"),
                                                                     nb::arg("algorithm") = "ball_tree");
  index.attr("fit")(x);
  nb::tuple found = nb::borrow<nb::tuple>(index.attr("kneighbors")(x));
  // kneighbors returns distances first and row indices second, hence the swapped positions here.
  nb::dict result;
  result["indxs"] = found[1];
  result["distances"] = found[0];
  nb::setattr(store, "nearest_neighbors", result);
}

}  // namespace ravo::py::segment_steps
