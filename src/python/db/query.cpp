// Queries: conditions built from column and relationship comparisons, and the Query
// objects that select records with them. Reads rows through the session (session.h:
// run_select, load_row, flush, get); the descriptors build their comparisons from here.
#include "python/db/session.h"

#include <cstring>

namespace ravo::py::dbi {

using ravo::db::Value;

// ==================================================================== expressions

namespace {

// Makes the value to bind for one parameter when the statement runs, not when the condition is
// built. A record parameter gives the primary key its instance dictionary holds at that moment, so
// a record compared before it had a key is bound with the key it has gained since. A parameter
// with a mapper is converted by its column's type, and the remaining ones by the Python value
// alone.
Value param_value(const Param& p) {
  if (p.record_pk) {
    if (p.value.is_none()) return Value();
    Mapper& tm = mapper_of(p.value);
    nb::object pk = dict_get(instance_dict(p.value), tm.column(tm.pk).name);
    // A record that still has no key binds the same default Value as None.
    return pk.is_valid() ? to_db(tm, tm.pk, pk) : Value();
  }
  if (p.mapper) return to_db(*p.mapper, p.column, p.value);
  return to_db_plain(p.value);
}

std::vector<Value> param_values(const std::vector<Param>& ps) {
  std::vector<Value> out;
  out.reserve(ps.size());
  for (auto& p : ps) out.push_back(param_value(p));
  return out;
}

}  // namespace

// A column object carries its mapper's index in the registry and its own number in the table. An
// object without these attributes, for instance a wrong argument to order_by, raises
// AttributeError here.
const Mapper& column_mapper(nb::handle column) { return *registry()[nb::cast<size_t>(column.attr("_mapper"))]; }
int column_index(nb::handle column) { return nb::cast<int>(column.attr("_column")); }

std::string column_sql(nb::handle column) {
  const Mapper& m = column_mapper(column);
  return quote(m.table->name) + "." + quote(m.column(column_index(column)).name);
}

// Turns a column comparison into SQL with one placeholder. None with = or != becomes IS NULL or IS
// NOT NULL and takes no parameter, because in SQL a comparison with NULL is never true. The
// operator is pasted into the text, so callers must pass an SQL operator, while the compared value
// is bound: column n of table t, "<" and 5 give t.n < ? with 5 as its parameter.
Expr compare(nb::handle column, const char* op, nb::handle other) {
  Expr e;
  std::string lhs = column_sql(column);
  if (other.is_none() && (std::strcmp(op, "=") == 0 || std::strcmp(op, "!=") == 0)) {
    e.sql = lhs + (std::strcmp(op, "=") == 0 ? " IS NULL" : " IS NOT NULL");
    return e;
  }
  e.sql = lhs + " " + op + " ?";
  // The mapper and column number travel with the value so that param_value can convert it by the
  // column's type later. The mapper is held by plain pointer and has to outlive the condition.
  e.params.push_back({nb::borrow(other), &column_mapper(column), column_index(column), false});
  return e;
}

// Compares the foreign key column on this side with the key of another record. Only a many-to-one
// relationship has that column in its own table, so other directions are refused.
Expr relation_compare(nb::handle rel, bool equal, nb::handle other) {
  const Mapper& m = *registry()[nb::cast<size_t>(rel.attr("_mapper"))];
  const RelationDef& r = m.relations[nb::cast<size_t>(rel.attr("_relation"))];
  if (r.direction != Direction::ManyToOne) {
    PyErr_SetString(PyExc_NotImplementedError, "only many-to-one relationships compare with a record");
    throw nb::python_error();
  }
  Expr e;
  std::string lhs = quote(m.table->name) + "." + quote(r.column);
  if (other.is_none()) {
    e.sql = lhs + (equal ? " IS NULL" : " IS NOT NULL");
    return e;
  }
  if (!is_record(other)) {
    PyErr_Format(PyExc_TypeError, "a %s record is needed, not %s", r.target.c_str(), type_name_of(other).c_str());
    throw nb::python_error();
  }
  e.sql = lhs + (equal ? " = ?" : " != ?");
  // The record itself is kept, not its key, which param_value reads when the query runs. The flag
  // is tested first there, so the null mapper and the -1 are not used.
  e.params.push_back({nb::borrow(other), nullptr, -1, true});
  return e;
}

// The parameters of a come before those of b because placeholders are matched by position: x = ?
// with 1 and y = ? with 2, joined by OR, give (x = ?) OR (y = ?) with 1, 2.
Expr combine(const Expr& a, const Expr& b, const char* op) {
  Expr e{"(" + a.sql + ") " + op + " (" + b.sql + ")", a.params};
  e.params.insert(e.params.end(), b.params.begin(), b.params.end());
  return e;
}

// ==================================================================== queries

std::string QueryCore::tail() const {
  std::string sql = " FROM " + quote(mapper->table->name);
  for (size_t i = 0; i < where.size(); ++i) sql += (i ? " AND " : " WHERE ") + where[i];
  return sql;
}

// Pending changes are flushed first so that the SELECT sees them. Each row then goes through
// load_row, so a record the session already holds comes back as the same object.
std::vector<nb::object> QueryCore::rows(long max) const {
  SessionCore& s = session_core(session);
  flush(s);
  std::string sql = "SELECT " + select_list(*mapper) + tail();
  if (!order.empty()) {
    sql += " ORDER BY ";
    for (size_t i = 0; i < order.size(); ++i) sql += (i ? ", " : "") + order[i];
  }
  // The smaller of the query's own limit and the caller's max applies, and a negative number means
  // no bound. A limit of 5 with max 1 gives LIMIT 1, a limit of 0 with max 1 gives LIMIT 0, and
  // two negatives leave the clause out.
  long n = limit >= 0 ? (max >= 0 ? std::min(limit, max) : limit) : max;
  if (n >= 0) sql += " LIMIT " + std::to_string(n);
  auto data = run_select(s, sql, param_values(params));
  std::vector<nb::object> out;
  out.reserve(data.size());
  for (auto& r : data) out.push_back(load_row(s, *mapper, r));
  return out;
}

nb::list to_list(const std::vector<nb::object>& v) {
  nb::list l;
  for (auto& o : v) l.append(o);
  return l;
}

namespace {

// Works on a copy, so a query can be kept and refined in several ways. The text and its parameters
// are appended together, which keeps placeholders and values in the same order.
QueryCore add_filter(const QueryCore& q, const Expr& e) {
  QueryCore c = q;
  c.where.push_back(e.sql);
  c.params.insert(c.params.end(), e.params.begin(), e.params.end());
  return c;
}

}  // namespace

void define_query_class(nb::module_& m) {
  // -------------------------------------------------------------- query
  nb::class_<QueryCore>(m, "Query", "Records of one type, selected by conditions.")
      .def("filter",
           [](const QueryCore& q, nb::args crit) {
             QueryCore c = q;
             for (nb::handle e : crit) {
               if (!nb::isinstance<Expr>(e)) {
                 PyErr_Format(PyExc_TypeError, "filter takes conditions made from columns, not %s", type_name_of(e).c_str());
                 throw nb::python_error();
               }
               c = add_filter(c, nb::cast<const Expr&>(e));
             }
             return c;
           })
      .def("filter_by",
           [](const QueryCore& q, nb::kwargs kw) {
             QueryCore c = q;
             for (auto [k, v] : kw) {
               // The keyword is looked up on the record class, and the attribute's own __eq__
               // builds the condition, so None and records are treated as in a written comparison.
               // An unknown name raises AttributeError.
               nb::object attr = nb::getattr(q.mapper->cls, k);
               nb::object e = attr.attr("__eq__")(v);
               c = add_filter(c, nb::cast<const Expr&>(e));
             }
             return c;
           })
      .def("order_by",
           [](const QueryCore& q, nb::args cols) {
             QueryCore c = q;
             for (nb::handle o : cols) {
               // Only the text of an expression is taken, so one used for ordering must not need
               // parameters.
               if (nb::isinstance<Expr>(o)) c.order.push_back(nb::cast<const Expr&>(o).sql);
               else c.order.push_back(column_sql(o));
             }
             return c;
           })
      .def("limit",
           [](const QueryCore& q, long n) {
             QueryCore c = q;
             c.limit = n;
             return c;
           })
      .def("all", [](const QueryCore& q) { return to_list(q.rows(-1)); })
      .def("__iter__", [](const QueryCore& q) { return nb::iter(to_list(q.rows(-1))); })
      .def("first", [](const QueryCore& q) -> nb::object {
        auto r = q.rows(1);
        return r.empty() ? nb::none() : r[0];
      })
      .def("one_or_none", [](const QueryCore& q) -> nb::object {
        // Two rows are enough to tell a single match from several, without reading them all.
        auto r = q.rows(2);
        if (r.size() > 1) raise("MultipleResultsFound", "Multiple rows were found when one or none was required");
        return r.empty() ? nb::none() : r[0];
      })
      .def("one", [](const QueryCore& q) -> nb::object {
        auto r = q.rows(2);
        if (r.empty()) raise("NoResultFound", "No row was found when one was required");
        if (r.size() > 1) raise("MultipleResultsFound", "Multiple rows were found when exactly one was required");
        return r[0];
      })
      .def("count",
           [](const QueryCore& q) {
             SessionCore& s = session_core(q.session);
             flush(s);
             auto rows = run_select(s, "SELECT count(*)" + q.tail(), param_values(q.params));
             // An aggregate without GROUP BY returns exactly one row, also for an empty table, so
             // the first value exists.
             return std::get<int64_t>(rows[0][0]);
           })
      .def("get", [](const QueryCore& q, nb::handle pk) { return get(session_core(q.session), *q.mapper, pk); },
           nb::arg("ident").none());
}

}  // namespace ravo::py::dbi
