// ravo_core.pipelines.steps: the body of the protected-statistics step
// (ProtectedStatsStep.execute): per segment the outcome-by-group counts, the sampling, skew,
// correlation and proxy tables, the issue table and the issue summary. Calls
// analysis_shared.h and engine/analysis (counts, correlations, ranks, row orders).
#include "python/core/pyface.h"
#include "python/analysis/analysis_shared.h"

#include "engine/analysis/stats.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ravo::py::analysis_steps {
namespace {

// Element-wise `values == target` as native booleans.
ArrayView equal_mask(nb::handle values, nb::handle target) {
  // The comparison may give a single value instead of an array, for instance when the types cannot
  // match; broadcast_to stretches it to the shape of `values`, so the mask has one entry per value
  // either way.
  nb::object np = numpy();
  nb::object eq = checked(PyObject_RichCompare(values.ptr(), target.ptr(), Py_EQ));
  nb::object arr = np.attr("broadcast_to")(np.attr("asarray")(eq, nb::arg("dtype") = "bool"), values.attr("shape"));
  // A broadcast result can have zero strides, which a C-contiguous ArrayView refuses, so the bytes
  // are laid out in full first. The view holds its own reference to that array, so it outlives
  // this function.
  return ArrayView(np.attr("ascontiguousarray")(arr));
}

// One line of the issue table. `label` is the row's creation number, which survives the later sort
// and becomes the row's index label in the frame.
struct IssueRow {
  std::size_t seg;      // position among all known segment names
  std::string issue;    // empty: no issue
  nb::object features;  // null: none
  std::int64_t label;
};

nb::object nan_obj() { return nb::float_(kNaN); }

// Filled by position in stats_thresholds, so reordering these fields silently swaps thresholds:
// all six are doubles and the compiler would not object.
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
  // This order follows the fields of StatsThresholds, not the recorded list above: proxy comes
  // before limited features here and after it there.
  return {as_double(self.attr("group_threshold")), as_double(self.attr("sampling_threshold")),
          as_double(self.attr("skew_threshold")), as_double(self.attr("correlation_threshold")),
          as_double(self.attr("proxy_threshold")), as_double(self.attr("limited_features_threshold"))};
}

// What the tables are built from: per segment its name, outcome-by-group cells, row count
// and feature correlations.
struct Segments {
  // The position of a name in this vector is the segment's number; `cells`, `gv` and a filled
  // `corr` are indexed by the same number.
  std::vector<nb::object> names;
  Inputs in;
  std::vector<an::Cells> cells;
  std::vector<std::int64_t> gv;
  // Stays empty when there are no segments or no feature columns, and feature_tables then makes no
  // rows.
  std::vector<an::SegmentCorrelations> corr;
};

// Reads names and masks in one pass over the segment labels, then counts and correlates with
// native code. Without segments the training data is not loaded at all, `g.in` keeps its initial
// state and the vectors stay empty.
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
    // Checking two masks covers four: `neg` is built from the same `y` as `pos`, and `unpriv` from
    // the same `prot` as `priv`, and equal_mask gives the shape of its input. The loops below read
    // n bytes from each through raw pointers, so a shorter mask must stop here.
    if (pos.size() != n || priv.size() != n) raise(PyExc_ValueError, "labels and protected values do not match the training rows");
    for (auto& m : mask_objs) masks.push_back(bool_mask(m, n));
    // Declared outside the `if` below, together with the optional views, so that they last until
    // the correlation call has finished reading the pointers.
    nb::object x_holder, p_holder, y_holder;
    std::optional<NativeColumns> cols;
    std::optional<ArrayView> pv, yv;
    if (in.p) {
      cols.emplace(in.x, in.p);
      pv.emplace(float_view(prot, p_holder));
      yv.emplace(float_view(y, y_holder));
    }
    {
      // From here to the end of the block no Python object may be touched or created. Only raw
      // pointers into buffers held by the views are read, and the results go to native vectors.
      nb::gil_scoped_release release;
      const auto* P = pos.data<std::uint8_t>();
      const auto* N = neg.data<std::uint8_t>();
      const auto* V = priv.data<std::uint8_t>();
      const auto* U = unpriv.data<std::uint8_t>();
      std::vector<const std::uint8_t*> seg_masks;
      for (std::size_t s = 0; s < S; ++s) seg_masks.push_back(masks[s].data<std::uint8_t>());
      // Each call writes only slot s of `gv` and `cells`, both sized beforehand, so the calls
      // share no output and may run in any order.
      an::for_each_index(S, S * n, [&](std::size_t s) {
        const auto* M = seg_masks[s];
        // Counts all rows of the segment, including those in none of the four cells. With 10 rows,
        // 2 of them of a protected value that is neither privileged nor unprivileged, gv is 10
        // while the cells add up to at most 8.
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

// `issues` and the rows of `table` cover all segments, including small ones, because issue_table
// and issue_summary need them; `clean` lists the rows that publish_stats lets into the published
// frame.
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
    // Reaching the threshold is enough: with a threshold of 30, a segment of 30 rows is kept and
    // one of 29 is left out. The row number equals the segment number, since one row is appended
    // per segment.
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
  // `order` holds row numbers of a feature table and row_seg turns each into its segment, so a
  // small segment loses all its feature rows at once. The remaining rows keep their relative
  // order.
  std::vector<std::size_t> out;
  for (auto r : order) {
    if (static_cast<double>(gv[row_seg[r]]) >= group_threshold) out.push_back(r);
  }
  return out;
}

// Two kinds of index meet here: `row_seg` is indexed by table row and the two orders list table
// rows, while `seg_rank`, the feature lists and the `any` flags are indexed by segment number.
struct FeatureTables {
  std::vector<std::size_t> seg_rank, row_seg, proxy_order, corr_order;
  Table proxy_t, corr_t;
  std::vector<nb::list> proxy_features, corr_features;
  std::vector<bool> proxy_any, corr_any;
};

// Appends rows segment by segment and feature by feature, so row r belongs to segment r / p and
// feature r % p. The columns stay in this creation order; sorting produces only lists of row
// numbers, which are applied when a frame is built.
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
      // The sign does not matter but the limit is strict: with a threshold of 0.4, -0.5 is flagged
      // and 0.4 itself is not. An undefined correlation compares false and so counts as no issue.
      proxy_flag.push_back(std::fabs(r) > proxy_threshold);
      p_issue.append(nb::str(proxy_flag.back() ? "proxy_issue" : "no_issue"));
      // The gap is taken between signed values, so opposite directions add up: 0.2 for the
      // privileged and -0.3 for the unprivileged group give 0.5.
      const double cp = corr[s].priv[j], cu = corr[s].unpriv[j], d = std::fabs(cu - cp);
      c_cp.append(nb::float_(cp));
      c_cu.append(nb::float_(cu));
      c_diff.append(nb::float_(d));
      diff_v.push_back(d);
      // Unlike the proxy test, a value equal to the threshold is flagged.
      corr_flag.push_back(d >= correlation_threshold);  // an undefined difference is no issue
      c_issue.append(nb::str(corr_flag.back() ? "correlation_issue" : "no_issue"));
    }
  }
  std::vector<double> rank_proxy = an::average_rank_desc(proxy_v, row_seg);
  std::vector<double> rank_diff = an::average_rank_desc(diff_v, row_seg);
  // The two calls pass opposite flags, so the tables need not list a segment's features in the
  // same order. These orders also decide the order of names in the feature lists of the issue
  // table.
  std::vector<std::size_t> proxy_order = an::order_rows(row_rank, true, rank_proxy, true);
  std::vector<std::size_t> corr_order = an::order_rows(row_rank, false, rank_diff, false);
  // Both tables share the same Python lists for segment, feature and volume, so a change to one of
  // these lists would show in both.
  Table proxy_t{{"segment", "feature_name", "correlation", "proxy_issue", "group_volume", "rank_proxy"},
                {p_seg, p_feat, p_corr, p_issue, p_gv, to_list(rank_proxy)}};
  Table corr_t{{"segment", "feature_name", "corr_privileged", "corr_unprivileged", "correlation_difference",
                "correlation_issue", "group_volume", "rank_corr_diff"},
               {p_seg, p_feat, c_cp, c_cu, c_diff, c_issue, p_gv, to_list(rank_diff)}};
  // Flagged features of each segment, in the table's row order.
  auto flagged = [&](const std::vector<std::size_t>& order, const std::vector<bool>& flag) {
    // Each element is constructed on its own, giving every segment a separate Python list. Filling
    // the vector with copies of one nb::list would make all segments share it.
    std::vector<nb::list> out(S);
    std::vector<bool> any(S, false);
    for (auto r : order) {
      if (!flag[r]) continue;
      // With p = 3, row 7 is feature 1 of segment 2. The modulo is never reached with p = 0, as
      // there are no rows then.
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

// `all_names` starts with the names in Segments and may continue with more, so numbers below the
// segment count mean the same in both. `rows` is kept next to the frame because issue_summary
// works on the native rows.
struct IssueTable {
  std::vector<nb::object> all_names;
  std::vector<IssueRow> rows;
  nb::object df;
};

// Adds rows one check at a time, which fixes their labels, and sorts them afterwards by segment
// and issue. Changing the order of the checks therefore changes the index of the resulting frame.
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
    // Written as a negation so that a NaN metric is skipped as well.
    if (!(as_double(item[1]) > lf_threshold)) continue;
    // The lookup returns a borrowed reference, and null for both a missing key and a failure; only
    // the error indicator tells them apart.
    PyObject* at = PyDict_GetItemWithError(position.ptr(), item[0].ptr());
    if (!at && PyErr_Occurred()) throw nb::python_error();
    std::size_t k;
    if (at) {
      k = nb::cast<std::size_t>(nb::handle(at));
    } else {
      // With 3 labelled segments, the first unknown name becomes number 3 and the next one 4. Such
      // numbers have no entry in `gv`, `issues` or the other per-segment vectors.
      k = all_names.size();
      position[item[0]] = nb::int_(k);
      all_names.push_back(nb::borrow(item[0]));
    }
    bias_flagged.push_back(k);
  }
  // Ranked only after the additions above; seg_rank covers just the labelled segments and cannot
  // serve for the final sort.
  std::vector<std::size_t> all_rank = name_ranks(all_names);

  std::vector<IssueRow> rows;
  auto add = [&](std::size_t seg, std::string issue, nb::object features = nb::object()) {
    // The size is read before the row is added, so labels start at 0.
    rows.push_back({seg, std::move(issue), std::move(features), static_cast<std::int64_t>(rows.size())});
  };
  // Every labelled segment gets a row here even without a balance issue; an empty string marks
  // that case and later shows as NaN.
  for (std::size_t s = 0; s < S; ++s)
    add(s, std::string(issues[s].balance) == "no_issue" ? std::string() : issues[s].balance);
  for (std::size_t s = 0; s < S; ++s) {
    if (std::string(issues[s].skew) == "skewed_unpriv_sample") add(s, "skewed_unpriv_sample");
  }
  for (std::size_t s = 0; s < S; ++s)
    add(s, static_cast<double>(gv[s]) >= group_threshold ? "no_volume_issue" : "low_volume_group");
  for (auto k : bias_flagged) add(k, "limited_features_issue");
  // Correlation and proxy rows are created in name order, so their labels follow it too, unlike
  // the loops above that go by segment number.
  std::vector<std::size_t> by_name(S);
  for (std::size_t s = 0; s < S; ++s) by_name[s] = s;
  std::stable_sort(by_name.begin(), by_name.end(), [&](std::size_t a, std::size_t b) { return seg_rank[a] < seg_rank[b]; });
  for (auto s : by_name) {
    if (corr_any[s]) add(s, "correlation_issue", corr_features[s]);
  }
  for (auto s : by_name) {
    if (proxy_any[s]) add(s, "proxy_issue", proxy_features[s]);
  }
  // An empty issue would come first as plain text, so it is moved behind the named ones: "",
  // "no_volume_issue" and "correlation_issue" of one segment end as correlation, volume, empty.
  // Full ties keep their creation order.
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
    // The bound check comes first because a segment known only from the bias metrics has no counts
    // to look up; it is never excluded.
    return seg < S && (std::string(issues[seg].presence) == "missing_sample" ||
                       static_cast<double>(gv[seg]) < group_threshold);
  };
  struct Group {
    nb::object feature;
    nb::list segments;
  };
  // The map sorts by issue and then by feature text, which sets both the numbering and the row
  // order of the summary. The key holds only text, so Group keeps the first feature object seen
  // for output.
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
    // The number is taken before the skip, so gaps can remain: groups for correlation_issue,
    // no_volume_issue and proxy_issue get 0, 1 and 2, and only 0 and 2 are output.
    const std::int64_t l = label++;
    if (key.first == "no_volume_issue") continue;
    u_issue.append(nb::str(key.first.c_str()));
    u_feat.append(g.feature);
    u_segs.append(g.segments);
    u_labels.push_back(l);
  }
  // Numbering restarts for this second part, so a label can occur twice in the frame; select rows
  // by issue, not by label.
  label = 0;
  for (const char* kind : {"low_volume_group", "missing_sample"}) {
    nb::list segs;
    // Goes through all rows again, since the grouping above left out the segments below the volume
    // threshold.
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

// The sampling, proxy and correlation frames contain only segments with enough rows, while the
// issue frame and the summary also report the small ones.
void publish_stats(nb::handle store, const Sampling& sm, const FeatureTables& ft, const IssueTable& it,
                   nb::handle summary_df, const Segments& g, double group_threshold) {
  nb::object sampling_df = sm.table.build(sm.clean);
  nb::object proxy_df = ft.proxy_t.build(clean_rows(ft.proxy_order, ft.row_seg, g.gv, group_threshold));
  nb::object corr_df = ft.corr_t.build(clean_rows(ft.corr_order, ft.row_seg, g.gv, group_threshold));
  nb::setattr(store, "nr_issues_tested", nb::int_(6));
  auto write_json = [&](const char* key, nb::handle df, const char* orient) {
    nb::object text = to_json(df, orient);
    // An empty text leaves the attribute as it was, whereas the summary text at the end is stored
    // in any case.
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

}  // namespace

// Each stage needs the results of those before it. The result attributes are set only in
// publish_stats, once all tables exist, so a failure while building them publishes none of them.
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

}  // namespace ravo::py::analysis_steps
