// The stored side of the project KPI policy. A project's row keeps its counts and
// prevailing values in its `kpis` dictionary; the per-run KPI records are rows of the
// `metrics` table of their own (no pipeline, the kind naming project and list), so a
// report costs the same however long the project's history is, and each report is
// applied to what is stored inside one write transaction.
#include "python/db/internal.h"

namespace ravo::py::dbi {

// apply_kpi_report gives each of these keys that is missing from a stored dictionary its default.
// The length is also fixed in the header, so a new key changes both places.
const char* const kKpiKeys[13] = {
    "nr_issues_found",
    "nr_issues_tested",
    "nr_pipelines_run",
    "types_pipeline_run",
    "data_pipeline_kpis",
    "debias_pipeline_kpis",
    "percentage_fn_privileged",
    "percentage_fn_unprivileged",
    "diff_priv_unpriv_due_mislabel",
    "additional_good_customers_potential_gain",
    "decrease_in_diff_priv_unpriv_due_mislabel",
    "decrease_in_nr_customers_mislabeled_due_bias",
    "percentage_capture_additional_good_customers",
};
// Copied as one group from a data record, so the four values come from the same run; the third one
// decides whether they prevail.
const char* const kInitialKeys[4] = {"percentage_fn_privileged", "percentage_fn_unprivileged",
                                     "diff_priv_unpriv_due_mislabel", "additional_good_customers_potential_gain"};
const char* const kFinalKeys[3] = {"decrease_in_diff_priv_unpriv_due_mislabel",
                                   "decrease_in_nr_customers_mislabeled_due_bias",
                                   "percentage_capture_additional_good_customers"};

// The list keys get a new list on each call, so no two dictionaries share one.
nb::object default_kpi(const char* key) {
  std::string k(key);
  if (k == "types_pipeline_run" || k == "data_pipeline_kpis" || k == "debias_pipeline_kpis") return nb::list();
  return nb::int_(0);
}

namespace {

constexpr const char* kDataKey = "data_pipeline_kpis";
constexpr const char* kDebiasKey = "debias_pipeline_kpis";
// Id of the first metrics row that belongs to the stored dictionary. Rows before it were
// superseded by a dictionary written whole; a dictionary without it has no rows.
constexpr const char* kRowsFrom = "_kpi_rows_from";

// A decisive value read back from the database may be the text of a non-finite float.
nb::object decisive(nb::handle v) {
  // Other texts pass through unchanged, and comparing them with a number then raises TypeError.
  if (PyUnicode_Check(v.ptr())) {
    std::string s = nb::cast<std::string>(v);
    if (s == "nan" || s == "inf" || s == "-inf") return nb::float_(nb::str(v));
  }
  return nb::borrow(v);
}

// Project 7 gives "project:7:data_pipeline_kpis". Writer and reader both build the kind here; a
// changed format would leave stored rows unfound.
std::string row_kind(nb::handle project_id, const char* key) {
  return "project:" + nb::cast<std::string>(nb::str(project_id)) + ":" + key;
}

void copy_keys(nb::handle to, nb::handle from, const char* const* keys, size_t n) {
  for (size_t i = 0; i < n; ++i) to[keys[i]] = from[keys[i]];
}

// Anything but text or a blob, SQL NULL included, becomes None.
nb::object text_value(const ravo::db::Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return json_value(*s);
  if (auto* b = std::get_if<ravo::db::Blob>(&v)) return json_value(b->view());
  return nb::none();
}

// A stack of borrowed pointers: reports on one thread may nest, and each must outlive its scope.
thread_local std::vector<KpiReport*> t_reports;

}  // namespace

// A NaN on either side gives false, so it neither replaces a stored value nor is replaced by this
// test.
bool kpi_less_equal(nb::handle a, nb::handle b) {
  nb::object x = decisive(a), y = decisive(b);
  int r = PyObject_RichCompareBool(x.ptr(), y.ptr(), Py_LE);
  if (r < 0) throw nb::python_error();
  return r != 0;
}

KpiReportScope::KpiReportScope(KpiReport& report) { t_reports.push_back(&report); }
KpiReportScope::~KpiReportScope() { t_reports.pop_back(); }

// Searches from the newest report and matches the project object itself, not its id.
KpiReport* pending_kpi_report(nb::handle project) {
  for (auto it = t_reports.rbegin(); it != t_reports.rend(); ++it)
    if ((*it)->project == project.ptr()) return *it;
  return nullptr;
}

void apply_kpi_report(nb::handle session, nb::handle project_id, const KpiReport& r) {
  using ravo::db::Value;
  // The lock comes before the read: two processes that both read a count of 5 and add 1 would
  // otherwise both store 6.
  begin_write(session);
  Value pid = to_db_plain(project_id);
  auto rows = project_id.is_none() ? std::vector<ravo::db::Row>{}
                                   : session_sql(session, "SELECT kpis FROM project WHERE id = ?", {pid});
  if (rows.empty())
    raise("NoResultFound", "There is no project with id " + nb::cast<std::string>(nb::str(project_id)));
  nb::object stored = text_value(rows[0][0]);
  if (!PyDict_Check(stored.ptr())) stored = nb::dict();
  // Taken out here and put back before the write. None means that no rows belong to this
  // dictionary yet.
  nb::object marker = stored.attr("pop")(kRowsFrom, nb::none());
  for (const char* key : kKpiKeys)
    if (!PyDict_GetItemString(stored.ptr(), key)) stored[key] = default_kpi(key);

  nb::object tags = stored["types_pipeline_run"];
  nb::list all = tags.is_none() ? nb::list() : nb::list(tags);
  if (truthy(r.tags))
    for (nb::handle t : r.tags) all.append(t);
  // The set drops duplicate tags and does not keep their order.
  stored["types_pipeline_run"] = nb::list(nb::set(all));

  const std::pair<const char*, nb::handle> counts[] = {
      {"nr_pipelines_run", r.nr_pipelines_run}, {"nr_issues_found", r.nr_issues_found}, {"nr_issues_tested", r.nr_issues_tested}};
  for (auto& [key, value] : counts) {
    if (!truthy(value)) continue;
    PyObject* sum = PyNumber_Add(nb::object(stored[key]).ptr(), value.ptr());
    if (!sum) throw nb::python_error();
    stored[key] = nb::steal(sum);
  }

  int64_t first = -1;
  auto add_row = [&](const char* key, nb::handle record) {
    session_sql(session, "INSERT INTO metrics (pipeline_id, kind, result) VALUES (NULL, ?, ?)",
                {Value(row_kind(project_id, key)), Value(json_text(record))});
    // Only the first insert of this call is remembered, since the reader takes every row from that
    // id on.
    if (first < 0) first = session_last_rowid(session);
  };
  if (marker.is_none()) {
    // Records kept inside the dictionary (a file of an earlier release, or a dictionary
    // written whole) become rows once, in their order.
    for (const char* key : {kDataKey, kDebiasKey}) {
      nb::object inline_records = stored[key];
      if (!PyList_Check(inline_records.ptr())) continue;
      // Old records are inserted before the new ones because the reader orders by id.
      for (nb::handle rec : inline_records) add_row(key, rec);
      // Emptied because the reader appends rows to this list; records left here would show up
      // twice.
      stored[key] = nb::list();
    }
  }
  if (truthy(r.data)) add_row(kDataKey, r.data);
  if (truthy(r.debias)) add_row(kDebiasKey, r.debias);
  // Set once and then kept: two inline records stored as rows 41 and 42 and a new one as 43 give
  // 41, and later reports leave it so.
  if (marker.is_none() && first >= 0) marker = nb::int_(first);

  if (truthy(r.debias)) {
    const char* key = "decrease_in_diff_priv_unpriv_due_mislabel";
    // A tie goes to the new report: with 0.2 stored, 0.2 or 0.3 replaces the final values and 0.1
    // leaves them.
    if (r.final_first || (r.final_second && kpi_less_equal(stored[key], r.debias[key])))
      copy_keys(stored, r.debias, kFinalKeys, 3);
  }
  if (truthy(r.data)) {
    const char* key = "diff_priv_unpriv_due_mislabel";
    if (r.initial_first || (r.initial_second && kpi_less_equal(stored[key], r.data[key])))
      copy_keys(stored, r.data, kInitialKeys, 4);
  }
  if (!marker.is_none()) stored[kRowsFrom] = marker;
  // Nothing is committed here; the caller's commit makes the inserted rows and the dictionary
  // visible together.
  session_sql(session, "UPDATE project SET kpis = ? WHERE id = ?", {Value(json_text(stored)), pid});
}

nb::object read_project_kpis(nb::handle record, nb::handle value) {
  // Without the marker the dictionary is complete as stored, and returning the same object leaves
  // the record as it is.
  if (!PyDict_Check(value.ptr()) || !PyDict_GetItemString(value.ptr(), kRowsFrom)) return nb::borrow(value);
  RecordState& st = state_of(record);
  nb::object session = st.session();
  if (session.is_none())
    raise("DetachedInstanceError",
          "Project record is not bound to a Session; its KPI records cannot be loaded");
  nb::object id = nb::borrow(instance_dict(record)["id"]);
  // A shallow copy, so removing the marker does not alter the loaded value; the two lists are
  // copied below for the same reason.
  nb::dict out = nb::borrow<nb::dict>(lookup("builtins", "dict")(value));
  nb::object marker = out.attr("pop")(kRowsFrom);
  for (const char* key : {kDataKey, kDebiasKey}) {
    nb::object cur = out.attr("get")(key);
    out[key] = PyList_Check(cur.ptr()) ? nb::list(cur) : nb::list();
  }
  std::string data_kind = row_kind(id, kDataKey), debias_kind = row_kind(id, kDebiasKey);
  auto rows = session_sql(session,
                          "SELECT kind, result FROM metrics WHERE id >= ? AND pipeline_id IS NULL AND kind IN (?, ?) "
                          "ORDER BY id",
                          {to_db_plain(marker), ravo::db::Value(data_kind), ravo::db::Value(debias_kind)});
  // These refer to the lists already inside the result, so appending to them fills it.
  nb::list data = nb::borrow<nb::list>(out[kDataKey]), debias = nb::borrow<nb::list>(out[kDebiasKey]);
  for (auto& row : rows) {
    bool is_data = std::get<std::string>(row[0]) == data_kind;
    (is_data ? data : debias).append(text_value(row[1]));
  }
  // The result has no marker, so once it replaces the value on the record, later reads return it
  // without another query.
  return out;
}

}  // namespace ravo::py::dbi
