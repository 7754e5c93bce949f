// ravo_core.pipelines.steps: the body of the target and demographic leakage steps: per
// segment, each feature's issue metric (natively the correlation) with the target or the
// protected column, flagged above the step's threshold. Calls analysis_shared.h and
// engine/analysis (counts, masked correlations); another metric is called as given.
#include "python/core/pyface.h"
#include "python/analysis/analysis_shared.h"

#include "engine/analysis/stats.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace ravo::py::analysis_steps {

constexpr Leakage kTarget{"TargetLeakageStep", "y_train", "target_leakage_issue",
                          "Identify Data Leakage - Target leakage", "target_leakage_data", "target_leakage_issues",
                          false};
constexpr Leakage kDemographic{"DemographicLeakageStep", "protected_train", "demograhic_leakage_issue",
                               "Identify Data Leakage - Demographic leakage", "demographic_leakage_data",
                               "demographic_leakage_issues", true};

namespace {

bool numeric_kind(nb::handle arr) {
  std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
  return kind == "b" || kind == "i" || kind == "u" || kind == "f";
}

}  // namespace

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

}  // namespace ravo::py::analysis_steps
