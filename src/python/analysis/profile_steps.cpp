// ravo_core.pipelines.steps: the body of the profiling step (ProfilerStep.execute): per
// segment and feature the descriptive statistic against the whole training part's, its
// profile index and rank, with the entropy checks, into the clean and top-five tables.
// Calls analysis_shared.h and engine/analysis (counts, means, ranks, row orders); the
// statistic and entropy callables are called as given.
#include "python/core/pyface.h"
#include "python/analysis/analysis_shared.h"

#include "engine/analysis/stats.h"
#include "engine/analysis/profile_means.h"

#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ravo::py::analysis_steps {
namespace {

bool is_ordinary_error(const nb::python_error& e) { return e.matches(PyExc_Exception); }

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

}  // namespace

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

}  // namespace ravo::py::analysis_steps
