// ravo_core.pipelines.steps: the bodies of the profiling, protected-statistics and leakage
// steps. Counts, correlations, indexes, ranks and table orders are native; the statistic,
// entropy and custom metric callables are called as given; tables leave as pandas frames.
#include "python/core/array_view.h"
#include "python/core/modules.h"

#include "engine/analysis/stats.h"
#include "engine/analysis/profile_means.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ravo::py {
namespace {

namespace an = ravo::analysis;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

nb::object checked(PyObject* o) {
  if (!o) throw nb::python_error();
  return nb::steal(o);
}

double as_double(nb::handle v) {
  if (v.is_none()) return kNaN;
  double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return d;
}

// Appends the step's thresholds records in one extension; the list may be a parent store's.
void record_thresholds(nb::handle store, nb::list records) {
  store.attr("set_default")("thresholds", nb::list());
  store.attr("thresholds").attr("extend")(records);
}

nb::object rec(const char* step, const char* param, nb::handle value) {
  return nb::make_tuple(step, param, value);
}

// A segment mask as native booleans over n rows; a mask of another length fails as NumPy's
// boolean indexing does.
ArrayView bool_mask(nb::handle mask, std::size_t n) {
  nb::object arr = numpy().attr("ascontiguousarray")(mask, nb::arg("dtype") = "bool");
  if (nb::cast<int>(arr.attr("ndim")) != 1 || nb::len(arr) != n) {
    raise(PyExc_IndexError, "boolean index did not match indexed array along axis 0; size of axis is " +
                                std::to_string(n) + " but size of corresponding boolean axis is " +
                                std::to_string(nb::len(arr)));
  }
  return ArrayView(arr);
}

// Element-wise `values == target` as native booleans.
ArrayView equal_mask(nb::handle values, nb::handle target) {
  nb::object np = numpy();
  nb::object eq = checked(PyObject_RichCompare(values.ptr(), target.ptr(), Py_EQ));
  nb::object arr = np.attr("broadcast_to")(np.attr("asarray")(eq, nb::arg("dtype") = "bool"), values.attr("shape"));
  return ArrayView(np.attr("ascontiguousarray")(arr));
}

an::SegmentKey key_of(nb::handle name) {
  an::SegmentKey k;
  static nb::object number = lookup("numbers", "Number");
  if (!PyUnicode_Check(name.ptr()) && nb::isinstance(name, number)) {
    k.kind = 0;
    k.number = as_double(name);
  } else {
    k.kind = 1;
    nb::object text = PyUnicode_Check(name.ptr()) ? nb::borrow(name) : nb::str(name);
    k.text = nb::cast<std::string>(nb::str(text).attr("encode")("utf-8", "surrogatepass").attr("decode")("latin-1"));
  }
  return k;
}

// Ascending sort rank of each name (numbers first, then texts).
std::vector<std::size_t> name_ranks(const std::vector<nb::object>& names) {
  std::vector<an::SegmentKey> keys;
  keys.reserve(names.size());
  for (auto& n : names) keys.push_back(key_of(n));
  return an::key_ranks(keys);
}

nb::list to_list(const std::vector<double>& v) {
  nb::list l;
  for (double d : v) l.append(nb::float_(d));
  return l;
}

// A data frame of the given columns (name, values), rows labelled by `labels`.
nb::object frame(const std::vector<std::pair<const char*, nb::list>>& cols, const std::vector<std::int64_t>& labels) {
  nb::object pd = pandas();
  nb::dict data;
  nb::list names;
  for (auto& [name, values] : cols) {
    names.append(nb::str(name));
    data[name] = values;
  }
  nb::list lab;
  for (auto l : labels) lab.append(nb::int_(l));
  nb::object index = pd.attr("Index")(lab, nb::arg("dtype") = "int64");
  return pd.attr("DataFrame")(data, nb::arg("columns") = names, nb::arg("index") = index);
}

// The same column values picked in `order`.
nb::list pick(const nb::list& values, const std::vector<std::size_t>& order) {
  nb::list l;
  for (auto i : order) l.append(values[i]);
  return l;
}

nb::object to_json(nb::handle df, const char* orient) { return df.attr("to_json")(nb::arg("orient") = orient); }

// A table kept as columns of rows in creation order; views of it are row selections.
struct Table {
  std::vector<const char*> names;
  std::vector<nb::list> cols;
  nb::object build(const std::vector<std::size_t>& rows, const std::vector<std::size_t>& take = {}) const {
    std::vector<std::pair<const char*, nb::list>> c;
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (!take.empty() && std::find(take.begin(), take.end(), k) == take.end()) continue;
      c.emplace_back(names[k], pick(cols[k], rows));
    }
    std::vector<std::int64_t> labels(rows.begin(), rows.end());
    return frame(c, labels);
  }
};

bool is_ordinary_error(const nb::python_error& e) { return e.matches(PyExc_Exception); }

// The store's dataset, read at first need (a step with no segments does not need it).
struct Inputs {
  nb::object dataset, x, names;
  std::size_t rows = 0, p = 0;
  void load(nb::handle store) {
    if (dataset) return;
    dataset = store.attr("dataset");
    x = numpy().attr("asarray")(dataset.attr("x_train"));
    names = nb::list(dataset.attr("get_dataset_column_names")());
    rows = nb::len(x);
    p = nb::len(names);
  }
  // Column i of x, failing as positional indexing does when the matrix is narrower.
  nb::object column(nb::handle m, std::size_t i) const {
    return m[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::int_(i))];
  }
};

// A float64 matrix viewed in any layout whose strides are whole elements; other layouts
// (misaligned views) are made contiguous first, and `arr` then holds the copy.
ArrayView float64_strided(nb::object& arr) {
  ArrayView view(arr, false, true);
  if (view.stride(0) % 8 || view.stride(1) % 8) {
    arr = numpy().attr("ascontiguousarray")(arr);
    view = ArrayView(arr, false, true);
  }
  return view;
}

// The feature matrix column by column as float64, converted once per step: a float64
// matrix already held column by column is read in place, any other layout is copied
// natively in parallel (a large single-threaded copy into fresh memory costs more than the
// statistics that follow).
struct NativeColumns {
  nb::object arr;
  ArrayView view;
  std::unique_ptr<double[]> owned;
  an::Columns cols;
  NativeColumns(nb::handle x, std::size_t p) {
    nb::object np = numpy();
    arr = np.attr("asarray")(x, nb::arg("dtype") = "float64");
    if (nb::cast<int>(arr.attr("ndim")) != 2) raise(PyExc_ValueError, "the feature matrix is not two-dimensional");
    std::size_t width = nb::cast<std::size_t>(arr.attr("shape")[1]);
    if (p > width)
      raise(PyExc_IndexError,
            "index " + std::to_string(width) + " is out of bounds for axis 1 with size " + std::to_string(width));
    const std::size_t rows = nb::cast<std::size_t>(arr.attr("shape")[0]);
    view = float64_strided(arr);
    const std::ptrdiff_t rs = view.stride(0) / 8, cs = view.stride(1) / 8;
    if (rows < 2 || (rs == 1 && cs == static_cast<std::ptrdiff_t>(rows))) {
      if (rows < 2) {  // one row or none: any layout is column by column
        arr = np.attr("ascontiguousarray")(arr.attr("T"));
        view = ArrayView(arr);
      }
      cols = {view.data<double>(), rows, p};
      return;
    }
    an::RowMatrix m{view.data<double>(), rows, p, rs, cs};
    {
      nb::gil_scoped_release release;
      owned = an::column_major(m);
    }
    cols = {owned.get(), rows, p};
  }
};

ArrayView float_view(nb::handle values, nb::object& holder) {
  holder = numpy().attr("ascontiguousarray")(values, nb::arg("dtype") = "float64");
  return ArrayView(holder);
}

// ---------------------------------------------------------------------------------------
// Segment profiling

// Which of the profile's computations run natively on this feature matrix. NumPy's mean
// runs natively on float64 and on the whole-number and boolean kinds it casts to float64;
// SciPy's own entropy never fails on a numeric array (an odd value gives NaN or an
// infinity, not an error), so its checks need no call there.
struct ProfilePlan {
  bool mean = false, entropy = false;
  std::size_t chunk = 0;  // NumPy's cast buffer, for the kinds it casts
};

// SciPy's own entropy function, where its module defines it; none when that cannot be
// found, so that whatever scipy.stats.entropy is then gets called.
nb::object scipy_entropy() {
  try {
    return lookup("scipy.stats._entropy", "entropy");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
    return nb::none();
  }
}

ProfilePlan profile_plan(nb::handle x, nb::handle metric, nb::handle entropy) {
  ProfilePlan plan;
  nb::object np = numpy();
  if (nb::cast<int>(x.attr("ndim")) != 2) return plan;
  const char kind = nb::cast<std::string>(x.attr("dtype").attr("kind"))[0];
  const std::size_t size = nb::cast<std::size_t>(x.attr("dtype").attr("itemsize"));
  const bool numeric = kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
  plan.entropy = numeric && entropy.is(scipy_entropy());
  plan.mean = metric.is(np.attr("mean")) && (kind == 'b' || kind == 'i' || kind == 'u' || (kind == 'f' && size == 8));
  if (plan.mean && kind != 'f') plan.chunk = nb::cast<std::size_t>(np.attr("getbufsize")());
  return plan;
}

// The segments and what is computed once for all of them: masks, row counts and, on the
// native path, the means of every feature in the whole training part and in each segment.
struct ProfileInputs {
  std::vector<nb::object> seg_names, mask_objs;
  Inputs in;
  ProfilePlan plan;
  std::vector<ArrayView> masks;
  std::vector<std::int64_t> gv;
  std::vector<double> whole_means;
  std::vector<std::vector<double>> seg_means;
};

void gather_profile(nb::handle store, nb::handle labels, nb::handle metric, nb::handle entropy, ProfileInputs& g) {
  auto& seg_names = g.seg_names;
  auto& mask_objs = g.mask_objs;
  for (auto item : nb::iter(labels.attr("items")())) {
    seg_names.push_back(nb::borrow(item[0]));
    mask_objs.push_back(nb::borrow(item[1]));
  }
  const std::size_t S = seg_names.size();

  Inputs& in = g.in;
  ProfilePlan& plan = g.plan;
  auto& masks = g.masks;
  auto& gv = g.gv;
  gv.assign(S, 0);
  auto& whole_means = g.whole_means;
  auto& seg_means = g.seg_means;
  if (S) {
    in.load(store);
    plan = profile_plan(in.x, metric, entropy);
    for (auto& m : mask_objs) masks.push_back(bool_mask(m, in.rows));
    for (std::size_t s = 0; s < S; ++s) gv[s] = static_cast<std::int64_t>(an::count(masks[s].data<std::uint8_t>(), in.rows));
    if (plan.mean && in.p) {
      // Read in place when already float64 (any layout); other kinds are cast once.
      nb::object np = numpy();
      nb::object xa = np.attr("asarray")(in.x, nb::arg("dtype") = "float64");
      std::size_t width = nb::cast<std::size_t>(xa.attr("shape")[1]);
      if (in.p > width)
        raise(PyExc_IndexError,
              "index " + std::to_string(width) + " is out of bounds for axis 1 with size " + std::to_string(width));
      ArrayView view = float64_strided(xa);
      an::RowMatrix m{view.data<double>(), in.rows, in.p, view.stride(0) / 8, view.stride(1) / 8};
      std::vector<const std::uint8_t*> ptrs;
      for (auto& mk : masks) ptrs.push_back(mk.data<std::uint8_t>());
      nb::gil_scoped_release release;
      seg_means = an::profile_means(m, ptrs, plan.chunk);
      whole_means = std::move(seg_means[0]);
      seg_means.erase(seg_means.begin());
    }
  }
}

// One row per segment and feature, in segment then feature order.
struct ProfileRows {
  nb::list c_seg, c_feat, c_all, c_s, c_index, c_ranking, c_cmp, c_gv;
  std::vector<double> ranking;
  std::vector<std::size_t> row_seg;
  std::vector<double> row_gv;
  nb::list entropy_failed, relative_failed;
};

ProfileRows profile_rows(ProfileInputs& g, nb::handle metric, nb::handle entropy, double index_threshold) {
  ProfileRows out;
  Inputs& in = g.in;
  const ProfilePlan& plan = g.plan;
  const auto& seg_names = g.seg_names;
  const auto& masks = g.masks;
  const auto& gv = g.gv;
  const auto& whole_means = g.whole_means;
  const auto& seg_means = g.seg_means;
  const std::size_t S = seg_names.size();
  const bool need_values = !plan.mean || !plan.entropy;

  std::vector<nb::object> all_values, all_stat, all_entropy;  // per feature, computed once
  std::vector<bool> all_entropy_failed(in.p, false);
  all_values.resize(in.p);
  all_stat.resize(in.p);
  all_entropy.resize(in.p);
  nb::list &c_seg = out.c_seg, &c_feat = out.c_feat, &c_all = out.c_all, &c_s = out.c_s, &c_index = out.c_index,
           &c_ranking = out.c_ranking, &c_cmp = out.c_cmp, &c_gv = out.c_gv;
  auto& ranking = out.ranking;
  auto& row_seg = out.row_seg;
  auto& row_gv = out.row_gv;
  nb::list &entropy_failed = out.entropy_failed, &relative_failed = out.relative_failed;
  nb::object last_entropy;  // segment entropy of the latest pair where it succeeded
  const nb::object nan = nb::float_(kNaN);

  for (std::size_t seg = 0; seg < S; ++seg) {
    nb::object name = seg_names[seg];
    nb::object seg_x;
    if (need_values) seg_x = in.x[masks[seg].array()];
    for (std::size_t i = 0; i < in.p; ++i) {
      nb::object feature = in.names[i];
      nb::object seg_v;
      if (need_values) {
        if (!all_values[i]) all_values[i] = in.column(in.x, i);
        seg_v = in.column(seg_x, i);
      }
      // Entropy checks: they feed only the failure lists.
      if (!plan.entropy) {
        try {
          last_entropy = entropy(seg_v);
        } catch (nb::python_error& e) {
          if (!is_ordinary_error(e)) throw;
          entropy_failed.append(nb::make_tuple(name, feature));
        }
        bool rel_ok = false;
        if (last_entropy) {
          try {
            if (!all_entropy[i] && !all_entropy_failed[i]) {
              try {
                all_entropy[i] = entropy(all_values[i]);
              } catch (nb::python_error& e) {
                if (!is_ordinary_error(e)) throw;
                all_entropy_failed[i] = true;
              }
            }
            if (all_entropy[i]) {
              checked(PyNumber_TrueDivide(last_entropy.ptr(), all_entropy[i].ptr()));
              rel_ok = true;
            }
          } catch (nb::python_error& e) {
            if (!is_ordinary_error(e)) throw;
          }
        }
        if (!rel_ok) relative_failed.append(nb::make_tuple(name, feature));
      }

      double sd, ad;
      if (plan.mean) {
        sd = seg_means[seg][i];
        ad = whole_means[i];
      } else {
        nb::object s = metric(seg_v);
        if (!all_stat[i]) all_stat[i] = metric(all_values[i]);
        sd = as_double(s);
        ad = as_double(all_stat[i]);
      }
      const double raw = an::profile_index(sd, ad);
      // An index that is no finite number (a segment without rows, an undefined statistic)
      // stays NaN, counts as average and gets no rank.
      const bool finite = std::isfinite(raw);
      const double idx = finite ? std::trunc(raw) : kNaN;
      const double rank_value = std::fabs(idx - 100.0);
      c_seg.append(name);
      c_feat.append(feature);
      c_all.append(nb::float_(ad));
      c_s.append(nb::float_(sd));
      c_index.append(finite ? checked(PyLong_FromDouble(idx)) : nan);
      c_ranking.append(finite ? checked(PyLong_FromDouble(rank_value)) : nan);
      c_cmp.append(nb::str(finite ? an::compare_with_average(idx, index_threshold) : "within_avg_interval"));
      c_gv.append(nb::int_(gv[seg]));
      ranking.push_back(rank_value);
      row_seg.push_back(seg);
      row_gv.push_back(static_cast<double>(gv[seg]));
    }
  }
  return out;
}

// Each row's segment bias metric and its limited-features flag.
void add_bias_columns(nb::handle self, nb::handle store, const std::vector<nb::object>& seg_names,
                      const std::vector<std::size_t>& row_seg, nb::list& c_eod, nb::list& c_lf) {
  // No bias metrics at all leaves every row's value missing.
  nb::object bias = store.attr("segment_bias_metrics");
  nb::dict bias_by_name;
  for (auto item : nb::iter(bias.attr("items")())) bias_by_name[item[0]] = item[1];
  const double lf_threshold = as_double(self.attr("limited_features_threshold"));
  std::vector<double> seg_bias(seg_names.size(), kNaN);
  for (std::size_t k = 0; k < seg_names.size(); ++k) {
    PyObject* v = PyDict_GetItemWithError(bias_by_name.ptr(), seg_names[k].ptr());
    if (v) seg_bias[k] = as_double(v);
    else if (PyErr_Occurred()) throw nb::python_error();
  }
  for (std::size_t r = 0; r < row_seg.size(); ++r) {
    const double b = seg_bias[row_seg[r]];
    c_eod.append(nb::float_(b));
    c_lf.append(nb::str(b > lf_threshold ? "limited_features_issue" : "no_issue"));
  }
}

// Clean rows: segments with enough rows, by segment name then rank.
std::vector<std::size_t> profile_clean(nb::handle self, const std::vector<std::size_t>& row_rank,
                                       const std::vector<double>& rank, const std::vector<double>& row_gv) {
  const double group_threshold = as_double(self.attr("group_threshold"));
  std::vector<std::size_t> clean;
  for (auto r : an::order_rows(row_rank, false, rank, false)) {
    if (row_gv[r] >= group_threshold) clean.push_back(r);
  }
  return clean;
}

std::vector<std::size_t> top_five(const std::vector<std::size_t>& clean, const std::vector<std::size_t>& row_rank,
                                   const std::vector<double>& rank) {
  // Top five: the clean rows by segment, then rank, ascending; ties keep feature order.
  std::vector<std::size_t> sub_rank, top;
  std::vector<double> sub_second;
  for (auto r : clean) {
    sub_rank.push_back(row_rank[r]);
    sub_second.push_back(rank[r]);
  }
  std::map<std::size_t, int> taken;
  for (auto k : an::order_rows(sub_rank, true, sub_second, true)) {
    if (taken[sub_rank[k]]++ < 5) top.push_back(clean[k]);
  }
  return top;
}

void profiler_execute(nb::handle self, nb::handle log, nb::handle pipeline) {
  (void)log;
  nb::object store = pipeline.attr("store");
  nb::list th;
  for (const char* k : {"descriptive_metric", "index_threshold", "limited_features_threshold", "group_threshold"})
    th.append(rec("ProfilerStep", k, self.attr(k)));
  record_thresholds(store, th);

  const double index_threshold = as_double(self.attr("index_threshold"));
  nb::object metric = self.attr("descriptive_metric");
  nb::object entropy = lookup("scipy.stats", "entropy");
  nb::object labels = store.attr("segment_labels");

  ProfileInputs g;
  gather_profile(store, labels, metric, entropy, g);
  ProfileRows pr = profile_rows(g, metric, entropy, index_threshold);

  std::vector<double> rank = an::average_rank_desc(pr.ranking, pr.row_seg);
  nb::list c_rank = to_list(rank), c_eod, c_lf;
  add_bias_columns(self, store, g.seg_names, pr.row_seg, c_eod, c_lf);
  std::vector<std::size_t> seg_rank = name_ranks(g.seg_names), row_rank(pr.row_seg.size());
  for (std::size_t r = 0; r < pr.row_seg.size(); ++r) row_rank[r] = seg_rank[pr.row_seg[r]];
  std::vector<std::size_t> clean = profile_clean(self, row_rank, rank, pr.row_gv);
  Table t{{"segment", "feature_name", "feature_all_statistic", "feature_segment_statistic", "feature_segment_index",
           "feature_index_ranking", "comparison_with_average", "group_volume", "rank_index", "equal_opp_diff",
           "limited_features_issue"},
          {pr.c_seg, pr.c_feat, pr.c_all, pr.c_s, pr.c_index, pr.c_ranking, pr.c_cmp, pr.c_gv, c_rank, c_eod, c_lf}};
  nb::object clean_df = t.build(clean);
  nb::object top_df = t.build(top_five(clean, row_rank, rank), {0, 1, 3, 4, 6, 7});

  nb::setattr(store, "profiler_dataframe_clean", clean_df);
  nb::setattr(store, "profiler_dataframe_top5", top_df);
  nb::setattr(store, "profiler_json", to_json(clean_df, "split"));
  nb::setattr(store, "profiler_json_top5", to_json(top_df, "records"));
  if (nb::len(pr.entropy_failed)) nb::setattr(store, "entropy_segment_failed", pr.entropy_failed);
  if (nb::len(pr.relative_failed)) nb::setattr(store, "relative_entropy_segment_failed", pr.relative_failed);
}

// ---------------------------------------------------------------------------------------
// Protected-group statistics, issue table and issue summary

struct IssueRow {
  std::size_t seg;      // position among all known segment names
  std::string issue;    // empty: no issue
  nb::object features;  // null: none
  std::int64_t label;
};

nb::object nan_obj() { return nb::float_(kNaN); }

struct StatsThresholds {
  double group, sampling, skew, correlation, proxy, lf;
};

// Records the step's thresholds with the run, then reads them as numbers.
StatsThresholds stats_thresholds(nb::handle self, nb::handle store) {
  nb::list th;
  for (const char* k : {"group_threshold", "sampling_threshold", "skew_threshold", "correlation_threshold",
                        "limited_features_threshold", "proxy_threshold"})
    th.append(rec("ProtectedStatsStep", k, self.attr(k)));
  record_thresholds(store, th);
  return {as_double(self.attr("group_threshold")), as_double(self.attr("sampling_threshold")),
          as_double(self.attr("skew_threshold")), as_double(self.attr("correlation_threshold")),
          as_double(self.attr("proxy_threshold")), as_double(self.attr("limited_features_threshold"))};
}

// What the tables are built from: per segment its name, outcome-by-group cells, row count
// and feature correlations.
struct Segments {
  std::vector<nb::object> names;
  Inputs in;
  std::vector<an::Cells> cells;
  std::vector<std::int64_t> gv;
  std::vector<an::SegmentCorrelations> corr;
};

void gather_segments(nb::handle store, Segments& g) {
  nb::object labels = store.attr("segment_labels");
  auto& names = g.names;
  std::vector<nb::object> mask_objs;
  for (auto item : nb::iter(labels.attr("items")())) {
    names.push_back(nb::borrow(item[0]));
    mask_objs.push_back(nb::borrow(item[1]));
  }
  const std::size_t S = names.size();

  Inputs& in = g.in;
  std::vector<ArrayView> masks;
  auto& cells = g.cells;
  cells.resize(S);
  auto& gv = g.gv;
  gv.assign(S, 0);
  auto& corr = g.corr;
  if (S) {
    in.load(store);
    nb::object bp = store.attr("bias_params");
    nb::object np = numpy();
    nb::object y = np.attr("asarray")(in.dataset.attr("y_train"));
    nb::object prot = np.attr("asarray")(in.dataset.attr("protected_train"));
    ArrayView pos = equal_mask(y, bp.attr("positive_outcome_label"));
    ArrayView neg = equal_mask(y, bp.attr("negative_outcome_label"));
    ArrayView priv = equal_mask(prot, bp.attr("privileged"));
    ArrayView unpriv = equal_mask(prot, bp.attr("unprivileged"));
    const std::size_t n = in.rows;
    if (pos.size() != n || priv.size() != n) raise(PyExc_ValueError, "labels and protected values do not match the training rows");
    for (auto& m : mask_objs) masks.push_back(bool_mask(m, n));
    nb::object x_holder, p_holder, y_holder;
    std::optional<NativeColumns> cols;
    std::optional<ArrayView> pv, yv;
    if (in.p) {
      cols.emplace(in.x, in.p);
      pv.emplace(float_view(prot, p_holder));
      yv.emplace(float_view(y, y_holder));
    }
    {
      nb::gil_scoped_release release;
      const auto* P = pos.data<std::uint8_t>();
      const auto* N = neg.data<std::uint8_t>();
      const auto* V = priv.data<std::uint8_t>();
      const auto* U = unpriv.data<std::uint8_t>();
      std::vector<const std::uint8_t*> seg_masks;
      for (std::size_t s = 0; s < S; ++s) seg_masks.push_back(masks[s].data<std::uint8_t>());
      an::for_each_index(S, S * n, [&](std::size_t s) {
        const auto* M = seg_masks[s];
        gv[s] = static_cast<std::int64_t>(an::count(M, n));
        cells[s] = {static_cast<std::int64_t>(an::count_all(M, P, V, n)),
                    static_cast<std::int64_t>(an::count_all(M, N, V, n)),
                    static_cast<std::int64_t>(an::count_all(M, P, U, n)),
                    static_cast<std::int64_t>(an::count_all(M, N, U, n))};
      });
      if (cols) corr = an::segment_correlations_all(cols->cols, pv->data<double>(), yv->data<double>(), seg_masks, V, U);
    }
  }
}

struct Sampling {
  std::vector<an::SamplingIssues> issues;
  std::vector<std::size_t> clean;
  Table table;
};

// Sampling table, in segment order.
Sampling sampling_table(const Segments& g, const StatsThresholds& t) {
  const auto& names = g.names;
  const auto& cells = g.cells;
  const auto& gv = g.gv;
  const std::size_t S = names.size();
  const double sampling_threshold = t.sampling, skew_threshold = t.skew, group_threshold = t.group;
  std::vector<an::SamplingIssues> issues(S);
  nb::list s_seg, s_pp, s_pn, s_up, s_un, s_i1, s_i2, s_i3, s_gv;
  std::vector<std::size_t> sampling_clean;
  for (std::size_t s = 0; s < S; ++s) {
    issues[s] = an::sampling_issues(cells[s], sampling_threshold, skew_threshold);
    s_seg.append(names[s]);
    s_pp.append(nb::int_(cells[s].priv_pos));
    s_pn.append(nb::int_(cells[s].priv_neg));
    s_up.append(nb::int_(cells[s].unpriv_pos));
    s_un.append(nb::int_(cells[s].unpriv_neg));
    s_i1.append(nb::str(issues[s].presence));
    s_i2.append(nb::str(issues[s].balance));
    s_i3.append(nb::str(issues[s].skew));
    s_gv.append(nb::int_(gv[s]));
    if (static_cast<double>(gv[s]) >= group_threshold) sampling_clean.push_back(s);
  }
  Table sampling{{"segment", "vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos", "vol_unpriv_neg", "sample_issue1",
                  "sample_issue2", "sample_issue3", "group_volume"},
                 {s_seg, s_pp, s_pn, s_up, s_un, s_i1, s_i2, s_i3, s_gv}};
  return {std::move(issues), std::move(sampling_clean), std::move(sampling)};
}

// Rows of the segments with enough rows, in the given order.
std::vector<std::size_t> clean_rows(const std::vector<std::size_t>& order, const std::vector<std::size_t>& row_seg,
                                    const std::vector<std::int64_t>& gv, double group_threshold) {
  std::vector<std::size_t> out;
  for (auto r : order) {
    if (static_cast<double>(gv[row_seg[r]]) >= group_threshold) out.push_back(r);
  }
  return out;
}

struct FeatureTables {
  std::vector<std::size_t> seg_rank, row_seg, proxy_order, corr_order;
  Table proxy_t, corr_t;
  std::vector<nb::list> proxy_features, corr_features;
  std::vector<bool> proxy_any, corr_any;
};

FeatureTables feature_tables(const Segments& g, const StatsThresholds& t) {
  const auto& names = g.names;
  const auto& in = g.in;
  const auto& gv = g.gv;
  const auto& corr = g.corr;
  const std::size_t S = names.size();
  const double proxy_threshold = t.proxy, correlation_threshold = t.correlation;
  // Proxy and correlation tables: one row per segment and feature, in creation order.
  const std::size_t p = corr.empty() ? 0 : in.p;
  std::vector<std::size_t> seg_rank = name_ranks(names);
  std::vector<std::size_t> row_seg, row_rank;
  std::vector<double> proxy_v, diff_v;
  nb::list p_seg, p_feat, p_corr, p_issue, p_gv, c_cp, c_cu, c_diff, c_issue;
  std::vector<bool> proxy_flag, corr_flag;
  for (std::size_t s = 0; s < S; ++s) {
    for (std::size_t j = 0; j < p; ++j) {
      row_seg.push_back(s);
      row_rank.push_back(seg_rank[s]);
      p_seg.append(names[s]);
      p_feat.append(in.names[j]);
      p_gv.append(nb::int_(gv[s]));
      const double r = corr[s].proxy[j];
      proxy_v.push_back(r);
      p_corr.append(nb::float_(r));
      proxy_flag.push_back(std::fabs(r) > proxy_threshold);
      p_issue.append(nb::str(proxy_flag.back() ? "proxy_issue" : "no_issue"));
      const double cp = corr[s].priv[j], cu = corr[s].unpriv[j], d = std::fabs(cu - cp);
      c_cp.append(nb::float_(cp));
      c_cu.append(nb::float_(cu));
      c_diff.append(nb::float_(d));
      diff_v.push_back(d);
      corr_flag.push_back(d >= correlation_threshold);  // an undefined difference is no issue
      c_issue.append(nb::str(corr_flag.back() ? "correlation_issue" : "no_issue"));
    }
  }
  std::vector<double> rank_proxy = an::average_rank_desc(proxy_v, row_seg);
  std::vector<double> rank_diff = an::average_rank_desc(diff_v, row_seg);
  std::vector<std::size_t> proxy_order = an::order_rows(row_rank, true, rank_proxy, true);
  std::vector<std::size_t> corr_order = an::order_rows(row_rank, false, rank_diff, false);
  Table proxy_t{{"segment", "feature_name", "correlation", "proxy_issue", "group_volume", "rank_proxy"},
                {p_seg, p_feat, p_corr, p_issue, p_gv, to_list(rank_proxy)}};
  Table corr_t{{"segment", "feature_name", "corr_privileged", "corr_unprivileged", "correlation_difference",
                "correlation_issue", "group_volume", "rank_corr_diff"},
               {p_seg, p_feat, c_cp, c_cu, c_diff, c_issue, p_gv, to_list(rank_diff)}};
  // Flagged features of each segment, in the table's row order.
  auto flagged = [&](const std::vector<std::size_t>& order, const std::vector<bool>& flag) {
    std::vector<nb::list> out(S);
    std::vector<bool> any(S, false);
    for (auto r : order) {
      if (!flag[r]) continue;
      out[row_seg[r]].append(in.names[r % p]);
      any[row_seg[r]] = true;
    }
    return std::make_pair(out, any);
  };
  auto [proxy_features, proxy_any] = flagged(proxy_order, proxy_flag);
  auto [corr_features, corr_any] = flagged(corr_order, corr_flag);
  return {std::move(seg_rank),       std::move(row_seg),       std::move(proxy_order), std::move(corr_order),
          std::move(proxy_t),        std::move(corr_t),        std::move(proxy_features),
          std::move(corr_features),  std::move(proxy_any),     std::move(corr_any)};
}

struct IssueTable {
  std::vector<nb::object> all_names;
  std::vector<IssueRow> rows;
  nb::object df;
};

IssueTable issue_table(nb::handle store, const Segments& g, const Sampling& sm, const FeatureTables& ft,
                       const StatsThresholds& t) {
  const auto& names = g.names;
  const auto& gv = g.gv;
  const auto& issues = sm.issues;
  const auto& seg_rank = ft.seg_rank;
  const auto& corr_features = ft.corr_features;
  const auto& corr_any = ft.corr_any;
  const auto& proxy_features = ft.proxy_features;
  const auto& proxy_any = ft.proxy_any;
  const std::size_t S = names.size();
  const double lf_threshold = t.lf, group_threshold = t.group;
  // Limited-features check over the segment bias metrics; a segment known only there joins
  // the issue table on its own.
  nb::object bias = store.attr("segment_bias_metrics");
  nb::dict position;
  for (std::size_t s = 0; s < S; ++s) position[names[s]] = nb::int_(s);
  std::vector<nb::object> all_names = names;
  std::vector<std::size_t> bias_flagged;
  for (auto item : nb::iter(bias.attr("items")())) {
    if (!(as_double(item[1]) > lf_threshold)) continue;
    PyObject* at = PyDict_GetItemWithError(position.ptr(), item[0].ptr());
    if (!at && PyErr_Occurred()) throw nb::python_error();
    std::size_t k;
    if (at) {
      k = nb::cast<std::size_t>(nb::handle(at));
    } else {
      k = all_names.size();
      position[item[0]] = nb::int_(k);
      all_names.push_back(nb::borrow(item[0]));
    }
    bias_flagged.push_back(k);
  }
  std::vector<std::size_t> all_rank = name_ranks(all_names);

  std::vector<IssueRow> rows;
  auto add = [&](std::size_t seg, std::string issue, nb::object features = nb::object()) {
    rows.push_back({seg, std::move(issue), std::move(features), static_cast<std::int64_t>(rows.size())});
  };
  for (std::size_t s = 0; s < S; ++s)
    add(s, std::string(issues[s].balance) == "no_issue" ? std::string() : issues[s].balance);
  for (std::size_t s = 0; s < S; ++s) {
    if (std::string(issues[s].skew) == "skewed_unpriv_sample") add(s, "skewed_unpriv_sample");
  }
  for (std::size_t s = 0; s < S; ++s)
    add(s, static_cast<double>(gv[s]) >= group_threshold ? "no_volume_issue" : "low_volume_group");
  for (auto k : bias_flagged) add(k, "limited_features_issue");
  std::vector<std::size_t> by_name(S);
  for (std::size_t s = 0; s < S; ++s) by_name[s] = s;
  std::stable_sort(by_name.begin(), by_name.end(), [&](std::size_t a, std::size_t b) { return seg_rank[a] < seg_rank[b]; });
  for (auto s : by_name) {
    if (corr_any[s]) add(s, "correlation_issue", corr_features[s]);
  }
  for (auto s : by_name) {
    if (proxy_any[s]) add(s, "proxy_issue", proxy_features[s]);
  }
  std::stable_sort(rows.begin(), rows.end(), [&](const IssueRow& a, const IssueRow& b) {
    if (all_rank[a.seg] != all_rank[b.seg]) return all_rank[a.seg] < all_rank[b.seg];
    if (a.issue.empty() || b.issue.empty()) return !a.issue.empty() && b.issue.empty();
    return a.issue < b.issue;
  });
  nb::list i_seg, i_issue, i_feat;
  std::vector<std::int64_t> i_labels;
  for (auto& r : rows) {
    i_seg.append(all_names[r.seg]);
    i_issue.append(r.issue.empty() ? nan_obj() : nb::str(r.issue.c_str()));
    i_feat.append(r.features ? r.features : nan_obj());
    i_labels.push_back(r.label);
  }
  nb::object issues_df = frame({{"segment", i_seg}, {"issue", i_issue}, {"features", i_feat}}, i_labels);
  return {std::move(all_names), std::move(rows), issues_df};
}

nb::object issue_summary(const IssueTable& it, const Segments& g, const Sampling& sm, const StatsThresholds& t) {
  const auto& rows = it.rows;
  const auto& all_names = it.all_names;
  const auto& issues = sm.issues;
  const auto& gv = g.gv;
  const std::size_t S = g.names.size();
  const double group_threshold = t.group;
  // Summary: issues of segments with full cells and enough rows, one row per issue and
  // feature, then the segments with an empty cell or too few rows.
  auto excluded = [&](std::size_t seg) {
    return seg < S && (std::string(issues[seg].presence) == "missing_sample" ||
                       static_cast<double>(gv[seg]) < group_threshold);
  };
  struct Group {
    nb::object feature;
    nb::list segments;
  };
  std::map<std::pair<std::string, std::string>, Group> groups;
  for (auto& r : rows) {
    if (r.issue.empty() || excluded(r.seg)) continue;
    std::vector<nb::object> feats;
    if (r.features && nb::len(r.features)) {
      for (nb::handle f : r.features) feats.push_back(nb::borrow(f));
    } else {
      feats.push_back(nb::str("N/A"));
    }
    for (auto& f : feats) {
      auto& g = groups[{r.issue, key_of(f).text}];
      if (!g.feature) g.feature = f;
      g.segments.append(all_names[r.seg]);
    }
  }
  nb::list u_issue, u_feat, u_segs;
  std::vector<std::int64_t> u_labels;
  std::int64_t label = 0;
  for (auto& [key, g] : groups) {
    const std::int64_t l = label++;
    if (key.first == "no_volume_issue") continue;
    u_issue.append(nb::str(key.first.c_str()));
    u_feat.append(g.feature);
    u_segs.append(g.segments);
    u_labels.push_back(l);
  }
  label = 0;
  for (const char* kind : {"low_volume_group", "missing_sample"}) {
    nb::list segs;
    for (auto& r : rows) {
      if (r.issue == kind) segs.append(all_names[r.seg]);
    }
    if (!nb::len(segs)) continue;
    u_issue.append(nb::str(kind));
    u_feat.append(nan_obj());
    u_segs.append(segs);
    u_labels.push_back(label++);
  }
  return frame({{"issue", u_issue}, {"features", u_feat}, {"segments", u_segs}}, u_labels);
}

void publish_stats(nb::handle store, const Sampling& sm, const FeatureTables& ft, const IssueTable& it,
                   nb::handle summary_df, const Segments& g, double group_threshold) {
  nb::object sampling_df = sm.table.build(sm.clean);
  nb::object proxy_df = ft.proxy_t.build(clean_rows(ft.proxy_order, ft.row_seg, g.gv, group_threshold));
  nb::object corr_df = ft.corr_t.build(clean_rows(ft.corr_order, ft.row_seg, g.gv, group_threshold));
  nb::setattr(store, "nr_issues_tested", nb::int_(6));
  auto write_json = [&](const char* key, nb::handle df, const char* orient) {
    nb::object text = to_json(df, orient);
    if (truthy(text)) nb::setattr(store, key, text);
  };
  nb::setattr(store, "sampling_dataframe_clean", sampling_df);
  write_json("sampling_json", sampling_df, "split");
  nb::setattr(store, "proxy_dataframe_clean", proxy_df);
  write_json("proxy_json", proxy_df, "split");
  nb::setattr(store, "corr_dataframe_clean", corr_df);
  write_json("corr_json", corr_df, "split");
  nb::setattr(store, "issues_dataframe_final", it.df);
  write_json("issues_json", it.df, "split");
  nb::setattr(store, "issues_summary", summary_df);
  nb::setattr(store, "issues__summary_json", to_json(summary_df, "records"));
}

void protected_stats_execute(nb::handle self, nb::handle log, nb::handle pipeline) {
  (void)log;
  nb::object store = pipeline.attr("store");
  const StatsThresholds t = stats_thresholds(self, store);
  Segments g;
  gather_segments(store, g);
  const Sampling sm = sampling_table(g, t);
  const FeatureTables ft = feature_tables(g, t);
  const IssueTable it = issue_table(store, g, sm, ft, t);
  nb::object summary_df = issue_summary(it, g, sm, t);
  publish_stats(store, sm, ft, it, summary_df, g, t.group);
}

// ---------------------------------------------------------------------------------------
// Target and demographic leakage

struct Leakage {
  const char* step;
  const char* other;  // dataset field compared with the features
  const char* label;
  const char* tag;
  const char* all_key;
  const char* flagged_key;
  bool summary;
};

constexpr Leakage kTarget{"TargetLeakageStep", "y_train", "target_leakage_issue",
                          "Identify Data Leakage - Target leakage", "target_leakage_data", "target_leakage_issues",
                          false};
constexpr Leakage kDemographic{"DemographicLeakageStep", "protected_train", "demograhic_leakage_issue",
                               "Identify Data Leakage - Demographic leakage", "demographic_leakage_data",
                               "demographic_leakage_issues", true};

bool numeric_kind(nb::handle arr) {
  std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
  return kind == "b" || kind == "i" || kind == "u" || kind == "f";
}

void leakage_execute(const Leakage& L, nb::handle self, nb::handle pipeline) {
  nb::object store = pipeline.attr("store");
  nb::list th;
  for (const char* k : {"group_threshold", "issue_threshold", "issue_metric"}) th.append(rec(L.step, k, self.attr(k)));
  record_thresholds(store, th);
  pipeline.attr("add_tag")(L.tag);

  nb::object metric = self.attr("issue_metric");
  const double issue_threshold = as_double(self.attr("issue_threshold"));
  const double group_threshold = as_double(self.attr("group_threshold"));
  nb::object np = numpy();
  nb::object float64 = np.attr("float64");
  nb::object labels = store.attr("segment_labels");

  Inputs in;
  nb::object other;
  std::optional<NativeColumns> cols;
  std::optional<ArrayView> other_view;
  nb::object other_holder;
  bool native = false;
  nb::list records, flagged;
  for (auto item : nb::iter(labels.attr("items")())) {
    nb::object name = nb::borrow(item[0]);
    if (!in.dataset) {
      in.load(store);
      other = np.attr("asarray")(in.dataset.attr(L.other));
      // The default metric runs natively on numeric data; any other callable is called as given.
      native = metric.is(np.attr("corrcoef")) && numeric_kind(in.x) && numeric_kind(other) && in.p &&
               nb::len(other) == in.rows;
      if (native) {
        cols.emplace(in.x, in.p);
        other_view.emplace(float_view(other, other_holder));
      }
    }
    ArrayView mask = bool_mask(item[1], in.rows);
    const std::int64_t gv = static_cast<std::int64_t>(an::count(mask.data<std::uint8_t>(), in.rows));
    const char* volume_flag = static_cast<double>(gv) > group_threshold ? "no_issue" : "low_volume_group";
    std::vector<double> native_values;
    nb::object seg_x, seg_other;
    if (native) {
      nb::gil_scoped_release release;
      native_values = an::masked_pearson(cols->cols, other_view->data<double>(), mask.data<std::uint8_t>());
    } else {
      nb::object m = mask.array();
      seg_x = in.x[m];
      seg_other = other[m];
    }
    for (std::size_t i = 0; i < in.p; ++i) {
      nb::object value;
      double v;
      if (native) {
        v = native_values[i];
        value = float64(v);
      } else {
        nb::object result = metric(in.column(seg_x, i), seg_other);
        value = result[nb::make_tuple(0, 1)];
        v = PyFloat_AsDouble(value.ptr());
        if (v == -1.0 && PyErr_Occurred()) {
          PyErr_Clear();  // not a number: never above the threshold
          v = kNaN;
        }
      }
      const char* issue = std::fabs(v) > issue_threshold ? L.label : "no_issue";
      nb::object r = nb::make_tuple(name, in.names[i], value, issue, nb::int_(gv), volume_flag);
      records.append(r);
      if (issue == L.label) flagged.append(r);
    }
  }
  nb::setattr(store, L.all_key, records);
  nb::setattr(store, L.flagged_key, flagged);
  if (L.summary) {
    // A new list: the target step's own list stays as it wrote it.
    // Without a target step before it, the target list is empty.
    nb::list summary;
    nb::object target_flagged;
    try {
      target_flagged = store.attr(kTarget.flagged_key);
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_AttributeError)) throw;
    }
    if (target_flagged) summary.extend(target_flagged);
    summary.extend(flagged);
    nb::setattr(store, "issues_summary", summary);
  }
}

void replace_execute(nb::module_& m, const char* cls, void (*f)(nb::handle, nb::handle, nb::handle)) {
  nb::object c = m.attr(cls);
  std::string qual = std::string(cls) + ".execute";
  nb::object fn = nb::cpp_function(f, nb::is_method(), nb::name("execute"), nb::arg("log"), nb::arg("pipeline"));
  nb::setattr(c, "execute", as_function(fn, m.attr("__name__"), qual));
}

}  // namespace

void init_steps_analysis(nb::module_& root) {
  nb::module_ m = submodule(root, "pipelines.steps");
  if (!has_attr(m, "ProfilerStep")) return;  // the step declarations are not in this build
  replace_execute(m, "ProfilerStep", profiler_execute);
  replace_execute(m, "ProtectedStatsStep", protected_stats_execute);
  replace_execute(m, "TargetLeakageStep",
                  [](nb::handle self, nb::handle, nb::handle pipeline) { leakage_execute(kTarget, self, pipeline); });
  replace_execute(m, "DemographicLeakageStep", [](nb::handle self, nb::handle, nb::handle pipeline) {
    leakage_execute(kDemographic, self, pipeline);
  });
}

}  // namespace ravo::py
