// ravo_core.pipelines.steps: the segment labelling steps: GetGroupLabelStep (clusters,
// feature levels, or labels given) and GetTreeSegmentLabelStep (the proxy, correlation and
// skew issue trees, grown in one batch by trees/parallel_build.cpp), plus generate_cluster_labels.
// Calls segment_shared.h, engine/segments (levels and their names) and the pool's width.
#include "python/core/pyface.h"
#include "python/segments/segment_shared.h"

#include "engine/core/parallel.h"
#include "engine/segments/masks.h"
#include "python/core/array_view.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ravo::py {

nb::object open_tree_table_scope(nb::handle x);  // trees/parallel_build.cpp
void build_trees_in_order(nb::list calls, const std::vector<std::size_t>& start, std::size_t ahead,
                          const std::function<void(std::size_t)>& before,
                          const std::function<nb::object(std::size_t, nb::handle)>& harvest,
                          const std::function<void(std::size_t, nb::handle)>& take);  // trees/parallel_build.cpp

namespace segment_steps {
namespace {

bool contains(nb::handle seq, const char* word) {
  int r = PySequence_Contains(seq.ptr(), nb::str(word).ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// One boolean mask per level, as rows of one (levels x rows) array filled in a single pass.
template <class T>
std::vector<nb::object> level_masks(const segments::LevelsOf<T>& lv) {
  const std::size_t n = lv.code.size(), L = lv.values.size();
  nb::object all = numpy().attr("zeros")(nb::make_tuple(L, n), nb::arg("dtype") = "bool");
  {
    ArrayView out(all, true);
    auto* p = out.mutable_data<std::uint8_t>();
    nb::gil_scoped_release release;
    for (std::size_t i = 0; i < n; ++i) p[static_cast<std::size_t>(lv.code[i]) * n + i] = 1;
  }
  std::vector<nb::object> masks;
  for (std::size_t k = 0; k < L; ++k) masks.push_back(all[nb::int_(k)]);
  return masks;
}

// Levels of a column in its own element type: unsigned whole numbers as uint64, other
// whole numbers and booleans as int64, the rest as float64.
template <class T>
segments::LevelsOf<T> native_levels(nb::handle column, const char* dtype) {
  nb::object col = numpy().attr("ascontiguousarray")(column, nb::arg("dtype") = dtype);
  ArrayView v(col);
  auto data = v.as<T>();
  nb::gil_scoped_release release;
  return segments::levels_of(data.data(), data.size());
}

// Calls f(levels) with the column's levels in the type that keeps its values apart.
template <class F>
void with_levels(nb::handle column, char kind, F&& f) {
  if (kind == 'u') f(native_levels<std::uint64_t>(column, "uint64"));
  else if (kind == 'i' || kind == 'b') f(native_levels<std::int64_t>(column, "int64"));
  else f(native_levels<double>(column, "float64"));
}

// ---- labelling ----------------------------------------------------------------------

// New segments go after the existing ones; a name made again keeps its place with its
// new mask. The existing mapping (perhaps a parent store's) is left as it was.
void publish_segments(nb::handle store, nb::dict fresh, nb::list names) {
  if (nb::len(fresh) != 0) {
    auto existing = try_attr(store, "segment_labels");
    if (existing) {
      nb::dict merged = nb::borrow<nb::dict>(ClassBuilder::builtin("dict")(*existing));
      merged.attr("update")(fresh);
      nb::setattr(store, "segment_labels", merged);
    } else {
      nb::setattr(store, "segment_labels", fresh);
    }
  }
  if (nb::len(names) != 0) {
    auto existing = try_attr(store, "all_segment_labels");
    if (existing) {
      existing->attr("extend")(names);
      nb::setattr(store, "all_segment_labels", *existing);  // one list shared along the chain
    } else {
      nb::setattr(store, "all_segment_labels", names);
    }
  }
}

}  // namespace

nb::object generate_cluster_labels(nb::object data, nb::object seed, nb::kwargs kwargs) {
  nb::object nr = nb::none();
  if (kwargs.contains("nr_groups")) nr = kwargs["nr_groups"];
  if (nr.is_none()) nr = nb::int_(10);
  nb::object kmeans = lookup("sklearn.cluster", "KMeans")(nb::arg("n_clusters") = nr, nb::arg("random_state") = seed);
  kmeans.attr("fit")(data);
  return numpy().attr("asarray")(kmeans.attr("labels_"));
}

namespace {

void add_cluster_segments(nb::object labels, nb::dict fresh, nb::list names) {
  nb::object np = numpy();
  labels = np.attr("asarray")(labels);
  nb::object values = np.attr("unique")(labels);
  const char kind = dtype_kind(labels);
  if ((kind == 'i' || kind == 'u' || kind == 'b') && nb::len(nb::object(labels.attr("shape"))) == 1) {
    // Whole-number labels: all masks in one pass.
    nb::list keys = nb::borrow<nb::list>(values.attr("tolist")());
    with_levels(labels, kind, [&](const auto& lv) {
      std::vector<nb::object> masks = level_masks(lv);
      for (std::size_t k = 0; k < masks.size(); ++k) {
        fresh[keys[k]] = masks[k];
        names.append(keys[k]);
      }
    });
    return;
  }
  for (nb::handle v : values) {
    nb::object mask = nb::steal(PyObject_RichCompare(labels.ptr(), v.ptr(), Py_EQ));
    if (!mask) throw nb::python_error();
    nb::object key = v.attr("item")();
    fresh[key] = mask;
    names.append(key);
  }
}

std::size_t feature_position(nb::handle features, nb::handle name) {
  std::size_t i = 0;
  for (nb::handle f : features) {
    if (f.equal(name)) return i;
    ++i;
  }
  raise(PyExc_IndexError, "categorical column " + nb::cast<std::string>(nb::repr(name)) + " is not a feature column");
}

void add_level_segments(nb::handle ds, nb::dict fresh, nb::list names) {
  nb::object np = numpy();
  nb::object col = ds.attr("col");
  nb::object features = col["features_col"];
  nb::object x = np.attr("asarray")(ds.attr("x_train"));
  for (nb::handle name : col["cat_col"]) {
    std::size_t pos = feature_position(features, name);
    nb::object column = x[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::int_(pos))];
    const std::string cname = nb::cast<std::string>(nb::str(name));
    const char kind = dtype_kind(column);
    if (kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b') {
      with_levels(column, kind, [&](const auto& lv) {
        // Names first: a level without a whole-number form fails before any mask is kept.
        std::vector<std::string> segs;
        for (const auto& v : lv.values) {
          try {
            segs.push_back(segments::level_name(v, cname));
          } catch (const std::domain_error& e) {
            raise(PyExc_ValueError, e.what());
          } catch (const std::overflow_error& e) {
            raise(PyExc_OverflowError, e.what());
          }
        }
        std::vector<nb::object> masks = level_masks(lv);
        for (std::size_t k = 0; k < masks.size(); ++k) {
          nb::str key(segs[k].c_str());
          fresh[key] = masks[k];
          names.append(key);
        }
      });
      continue;
    }
    // Other element kinds: the level's own whole-number form decides (a text that is
    // no number fails here).
    for (nb::handle level : np.attr("unique")(column)) {
      nb::object whole = ClassBuilder::builtin("int")(level);
      nb::str key((nb::cast<std::string>(nb::str(whole)) + "__" + cname).c_str());
      nb::object mask = nb::steal(PyObject_RichCompare(column.ptr(), level.ptr(), Py_EQ));
      if (!mask) throw nb::python_error();
      fresh[key] = mask;
      names.append(key);
    }
  }
}

// Refuses settings that cannot give one cluster per training row, before anything is
// written: a cluster count that is not positive, or given labels of another length.
void check_cluster_settings(nb::handle store, nb::handle nr, nb::handle given_labels) {
  if (given_labels.is_none()) {
    if (nr.is_none()) return;
    nb::object zero = nb::int_(0);
    int le = PyObject_RichCompareBool(nr.ptr(), zero.ptr(), Py_LE);
    if (le < 0) {
      PyErr_Clear();  // not a number: the clustering library judges it
      return;
    }
    if (le) raise(PyExc_ValueError, "nr_groups must be a positive number of clusters, got " +
                                        nb::cast<std::string>(nb::repr(nr)));
    return;
  }
  const std::size_t rows = nb::len(nb::object(store.attr("dataset").attr("x_train")));
  nb::object arr = numpy().attr("asarray")(given_labels);
  const std::string shape = nb::cast<std::string>(nb::repr(arr.attr("shape")));
  if (nb::cast<int>(arr.attr("ndim")) != 1 || nb::len(arr) != rows)
    raise(PyExc_ValueError, "cluster_labels must hold one label per training row: got shape " + shape + " for " +
                                std::to_string(rows) + " training rows");
}

}  // namespace

void group_label_execute(nb::handle self, nb::handle, nb::handle pipeline) {
  nb::object group_def = self.attr("group_def");
  const bool unsupervised = contains(group_def, "unsupervised");
  if (unsupervised) pipeline.attr("add_tag")("IdentifyBiasSources - groups by unsupervised labels");
  const bool levels = contains(group_def, "feature_level");
  if (levels) pipeline.attr("add_tag")("IdentifyBiasSources - groups by feature levels");

  nb::object store = store_of(pipeline);
  nb::dict fresh;
  nb::list cluster_names, level_names;
  if (unsupervised) {
    nb::object given_labels = self.attr("cluster_labels");
    nb::object labels;
    check_cluster_settings(store, self.attr("nr_groups"), given_labels);
    if (given_labels.is_none()) {
      nb::object nr = self.attr("nr_groups");
      nb::object gen = nb::module_::import_("ravo_core.pipelines.steps").attr("generate_cluster_labels");
      if (nr.is_none()) {
        labels = gen(store.attr("dataset").attr("x_train"), nb::arg("seed") = pipeline.attr("random_seed"));
      } else if (truthy(nr)) {
        labels = gen(store.attr("dataset").attr("x_train"), nb::arg("seed") = pipeline.attr("random_seed"),
                     nb::arg("nr_groups") = nr);
      }
      nb::setattr(store, "segmentation_function", nb::str("kmeans"));
      if (!labels.is_valid()) raise(PyExc_ValueError, "nr_groups must be a positive number of clusters");
    } else {
      labels = numpy().attr("asarray")(given_labels);
      nb::setattr(store, "segmentation_function", nb::str("user_provided"));
    }
    add_cluster_segments(labels, fresh, cluster_names);
  }
  if (levels) add_level_segments(store.attr("dataset"), fresh, level_names);

  nb::list all_names;  // cluster names first, then the level names
  all_names.attr("extend")(cluster_names);
  all_names.attr("extend")(level_names);
  publish_segments(store, fresh, all_names);
}

// ---- tree segmentation --------------------------------------------------------------

namespace {

// The call tree_type(x=..., y=..., [max_depth=...], min_samples=..., **config) as a
// (class, keywords) pair. The keywords are a fresh dict, so whatever a tree fills in
// stays with that tree.
nb::tuple tree_call(const char* name, nb::handle x, nb::handle y, nb::handle max_depth, nb::handle min_samples,
                    nb::dict config) {
  nb::dict kw;
  kw["x"] = x;
  kw["y"] = y;
  if (max_depth.is_valid()) kw["max_depth"] = max_depth;
  kw["min_samples"] = min_samples;
  kw.attr("update")(config);
  return nb::make_tuple(lookup("ravo_core.decisiontree", name), kw);
}

// Every tree gets the real protected column, group and outcome values; a store without a
// label encoder map has an empty one.
nb::dict group_config(nb::handle store, nb::handle cat, nb::handle cont, nb::handle threshold) {
  nb::dict c;
  c["categorical"] = cat;
  c["continuous"] = cont;
  c["threshold"] = threshold;
  nb::object bp = store.attr("bias_params");
  c["protected"] = bp.attr("protected");
  auto encoder = try_attr(store, "encoder");
  c["encoders"] = encoder ? *encoder : nb::dict();
  c["privileged"] = bp.attr("privileged");
  c["unprivileged"] = bp.attr("unprivileged");
  c["positive_class"] = bp.attr("positive_outcome_label");
  c["negative_class"] = bp.attr("negative_outcome_label");
  return c;
}

}  // namespace

void tree_label_execute(nb::handle self, nb::handle log, nb::handle pipeline) {
  nb::object store = store_of(pipeline);
  nb::object ds = store.attr("dataset");
  nb::object protected_name = store.attr("bias_params").attr("protected");

  // The frame views the training matrix (the trees only read it): a column-ordered matrix
  // then gives columns that the trees read in place.
  nb::object data = pandas().attr("DataFrame")(ds.attr("get_dataset_x_train")(),
                                               nb::arg("columns") = ds.attr("get_dataset_column_names")(),
                                               nb::arg("copy") = false);
  data[protected_name] = ds.attr("get_dataset_protected_train")();

  pipeline.attr("add_tag")("IdentifyBiasSources - group by tree segmentation");

  nb::object cont = ds.attr("get_dataset_cont_col")();
  nb::object cat = ds.attr("get_dataset_cat_col")();
  nb::dict segments;

  nb::dict proxy_config = group_config(store, cat, cont, self.attr("proxy_threshold"));
  nb::dict correlation_config = group_config(store, cat, cont, self.attr("correlation_threshold"));

  nb::object prot = ds.attr("get_dataset_protected_train")();
  nb::object y = ds.attr("get_dataset_y_train")();
  nb::object depth = self.attr("max_tree_depth");
  nb::object min_samples = self.attr("group_threshold");

  nb::dict skew_config = group_config(store, cat, cont, self.attr("skew_threshold"));
  nb::object skew_y = ds.attr("get_dataset_y_train")();

  // Two trees per feature, then the skew tree, all sharing the table's conversions; each
  // tree is let go once its segments are listed, and these are merged in that order, the
  // memory of the trees gone handed back each time (the builders' heaps keep it otherwise).
  // The skew tree, the deepest, starts first, so that it does not grow alone at the end.
  nb::object shared = open_tree_table_scope(data);
  nb::list columns = nb::borrow<nb::list>(ClassBuilder::builtin("list")(data.attr("columns")));
  nb::list calls;
  std::vector<std::string> said;
  for (nb::handle feature : columns) {
    if (feature.equal(protected_name)) continue;
    proxy_config["score_feature"] = feature;
    correlation_config["score_feature"] = feature;
    const std::string fname = nb::cast<std::string>(nb::str(feature));
    calls.append(tree_call("ProxyIssueDecisionTree", data, prot, depth, min_samples, proxy_config));
    said.push_back("Checking proxy for feature " + fname);
    calls.append(tree_call("CorrelationIssueDecisionTree", data, y, depth, min_samples, correlation_config));
    said.push_back("Checking correlation for feature " + fname);
  }
  calls.append(tree_call("SkewIssueDecisionTree", data, skew_y, nb::handle(), min_samples, skew_config));
  said.push_back("Checking Skew");
  std::vector<std::size_t> start{said.size() - 1};
  for (std::size_t i = 0; i + 1 < said.size(); ++i) start.push_back(i);
  build_trees_in_order(
      calls, start, 2 * pool_width(), [&](std::size_t i) { log.attr("info")(said[i]); },
      [](std::size_t, nb::handle tree) { return tree.attr("get_segments")(); },
      [&](std::size_t, nb::handle found) {
        segments.attr("update")(found);
        release_free_memory();
      });
  calls = nb::list();
  shared = nb::object();
  data = nb::object();
  release_free_memory();

  nb::setattr(store, "segmentation_function", nb::str("tree_segmentation"));
  if (nb::len(segments) == 0) {
    const std::size_t n = nb::len(ds.attr("get_dataset_y_train")());
    // Said aloud: with the default threshold a table of a few thousand rows finds nothing.
    log.attr("warning")(nb::str("No segment of at least {} training rows (group_threshold; min_cluster_size of "
                                "IdentifyBiasSourcesAuto) was found among the {} training rows, so only the "
                                "segment \"All\" is reported; lower that setting to look at smaller segments")
                            .format(min_samples, n));
    nb::list all;
    for (std::size_t i = 0; i < n; ++i) all.append(true);
    segments["All"] = all;
  }
  nb::list names = nb::borrow<nb::list>(ClassBuilder::builtin("sorted")(segments));
  publish_segments(store, segments, names);
}

}  // namespace segment_steps
}  // namespace ravo::py
