// ravo_core.metrics: the module front and the metric functions: accuracy and group-rate
// fairness metrics, the group wrappers, the neighbour-based scores and the prediction-change
// counts. Inputs are seen natively through metric_inputs.h and counted by engine/metrics; the
// functions are metrics_function.h's callables, which pickle by module and name (steps keep
// them in their settings) and carry a signature like ordinary functions.
#include "engine/metrics/metrics.h"
#include "python/metrics/metrics_arrays.h"
#include "python/metrics/metrics_function.h"
#include "python/metrics/metric_inputs.h"
#include "python/core/modules.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravo::py {
namespace {

using namespace arrays;
using namespace metric_inputs;

namespace rm = ravo::metrics;
// The value both groups get when a metric has no per-group result; metric_diff then yields NaN
// too, since NaN minus NaN is NaN.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Order matters: is_rate() tests k <= Opportunity, so a new group-rate kind must stand before
// Fairness. The value travels as an int in Spec::tag and comes back through kind_of().
enum class Kind {
  Accuracy, TruePos, TrueNeg, Parity, OddsTpr, OddsTnr, Opportunity,  // group-rate metrics
  Fairness, FairnessCf, Diff, Protected, Changed
};

using native_fn::Bound;
using native_fn::Spec;

Kind kind_of(const Spec& s) { return static_cast<Kind>(s.tag); }

// ---------------------------------------------------------------------------------------
// Group-rate metrics

bool is_rate(Kind k) { return k <= Kind::Opportunity; }
bool uses_label(Kind k) { return k != Kind::Parity; }
// No kind is in both uses_pos and uses_neg, and Accuracy is in neither. That is why the choice
// `uses_pos(k) ? pos : neg` is made only after Accuracy has been ruled out.
bool uses_pos(Kind k) { return k == Kind::TruePos || k == Kind::OddsTpr || k == Kind::Opportunity || k == Kind::Parity; }
bool uses_neg(Kind k) { return k == Kind::TrueNeg || k == Kind::OddsTnr; }

// The label rates share one way of counting. A true positive and a true negative rate differ only
// in the outcome key handed to the count.
rm::Rate rate_of(Kind k) {
  if (k == Kind::Accuracy) return rm::Rate::Accuracy;
  if (k == Kind::Parity) return rm::Rate::Parity;
  return rm::Rate::LabelRate;
}

// Both native paths end here, so accuracy is rounded per group before metric_diff subtracts:
// groups at 2/3 and 1/2 become 0.67 and 0.5, a difference of about 0.17 and not 0.1667.
double rate_value(Kind k, const rm::Counts& c) {
  double v = rm::ratio(c.num, c.den);
  return k == Kind::Accuracy ? rm::round_decimals(v, 2) : v;
}

// The inputs of one rate metric by role; a role the metric does not read stays None.
struct RateArgs {
  nb::object pred, label, pos, neg;
};

// Positions follow the parameter lists in specs(), so the two must change together. Parity has no
// label, which puts its outcome label at 1 where the other rates have the true label.
RateArgs rate_args(Kind k, const Bound& a) {
  RateArgs r{a[0], nb::none(), nb::none(), nb::none()};
  if (k == Kind::Parity) {
    r.pos = a[1];
    return r;
  }
  r.label = a[1];
  if (uses_pos(k)) r.pos = a[2];
  if (uses_neg(k)) r.neg = a[2];
  return r;
}

// The outcome label a rate compares with, and which columns must be doubles to meet it.
struct Keys {
  Scalar outcome;
  // Stays true for Accuracy, which compares two columns and needs no outcome.
  bool ok = true;
  bool label_double = false, pred_double = false;
};

// A float outcome such as 0.5 has no int64 equal, so the column it meets is requested as doubles.
// An integer outcome forces nothing, because NCol::key fills both the integer and the double
// member.
Keys outcome_keys(Kind k, nb::handle pos, nb::handle neg) {
  Keys keys;
  if (k != Kind::Accuracy) {
    keys.outcome = scalar_of(uses_pos(k) ? pos : neg);
    keys.ok = keys.outcome.ok;
  }
  const bool as_float = keys.outcome.ok && !keys.outcome.is_int;
  // Label rates compare the outcome with the label column, Parity with the predictions, so just
  // one of the two flags can be set.
  keys.label_double = k != Kind::Parity && k != Kind::Accuracy && as_float;
  keys.pred_double = k == Kind::Parity && as_float;
  return keys;
}

// The prediction and label columns of a rate with the outcome key in their type: both as
// numbers, or both as text codes; nothing when the inputs need the array library.
struct OutcomeSide {
  NCol pred;
  // Empty for Parity alone.
  std::optional<NCol> label;
  rm::Key key{};
};

// Text is tried first, and a text prediction commits the label to text as well: a mixed pair
// returns nothing and goes to the array library. NCol::codes is a span that owns no memory, so
// `texts` must outlive the returned columns and the counting done on them.
std::optional<OutcomeSide> outcome_side(Kind k, nb::handle pred, nb::handle label, nb::handle pos, nb::handle neg,
                                        bool lists, TextCodes& texts) {
  OutcomeSide s;
  const bool reads_label = uses_label(k);
  if (auto p = texts.column(pred, lists)) {
    if (reads_label) {
      s.label = texts.column(label, lists);
      if (!s.label) return std::nullopt;
    }
    s.pred = std::move(*p);
    // The key must be looked up after the columns are coded. With "yes" and "no" interned as 0 and
    // 1, "no" gives 1; asked before any column was interned it would give -1 and match no row.
    if (k != Kind::Accuracy) s.key = texts.key(uses_pos(k) ? pos : neg);
    return s;
  }
  Keys keys = outcome_keys(k, pos, neg);
  if (!keys.ok) return std::nullopt;
  auto p = native_col(pred, lists, keys.pred_double);
  if (!p) return std::nullopt;
  if (reads_label) {
    s.label = native_col(label, lists, keys.label_double);
    if (!s.label) return std::nullopt;
  }
  // The key comes from the column the outcome is compared with. Accuracy also passes here with its
  // default Scalar, so its key is simply {0, 0.0}; its label is always set by this point.
  s.key = k == Kind::Parity ? p->key(keys.outcome) : s.label->key(keys.outcome);
  s.pred = std::move(*p);
  return s;
}

// The protected column with the two group keys in its type.
struct GroupSide {
  NCol prot;
  rm::Key priv{}, unpriv{};
};

// Uses the caller's dictionary for texts, and codes the column before asking for the two keys, as
// a key can only find texts already interned. Nothing is returned when a group value is neither
// text in a text column nor a plain number.
std::optional<GroupSide> group_side(nb::handle prot, nb::handle priv, nb::handle unpriv, TextCodes& texts) {
  if (auto g = texts.column(prot, false)) return GroupSide{std::move(*g), texts.key(priv), texts.key(unpriv)};
  Scalar g0 = scalar_of(priv), g1 = scalar_of(unpriv);
  if (!g0.ok || !g1.ok) return std::nullopt;
  // One float group value is enough to make the whole column double: with groups 0 and 0.5, the
  // integer 0 still matches through the double member of its key.
  auto g = native_col(prot, false, !g0.is_int || !g1.is_int);
  if (!g) return std::nullopt;
  // Braced initialisers run left to right, so the column has been moved out before key() is
  // called. This works because key() reads its argument and no member of the column.
  return GroupSide{std::move(*g), g->key(g0), g->key(g1)};
}

// Returns nothing, rather than raising, when the inputs do not fit the kernels; rate_metric then
// takes rate_generic.
std::optional<double> rate_native(Kind k, const RateArgs& a) {
  const bool lists = k == Kind::Accuracy;  // the only metric that converts its inputs
  TextCodes texts;
  auto side = outcome_side(k, a.pred, a.label, a.pos, a.neg, lists, texts);
  if (!side) return std::nullopt;
  // The kernels pair rows by position, which would give a wrong count for two Series with
  // different indexes.
  if (side->label && !same_rows({&side->pred, &*side->label})) return std::nullopt;
  rm::Column p = side->pred.col();
  rm::Column l = side->label ? side->label->col() : rm::Column{};
  rm::Counts c;
  {
    // The count works on native columns alone and touches no Python object. `side` and `texts`
    // keep the buffers alive until the lock is held again.
    nb::gil_scoped_release release;
    c = rm::count(rate_of(k), p, side->label ? &l : nullptr, side->key);
  }
  return rate_value(k, c);
}

// Computes the same ratios as rate_native through Python's element-wise operators, for columns the
// kernels do not take.
double rate_generic(const Spec& s, const RateArgs& a) {
  nb::handle np = numpy();
  switch (kind_of(s)) {
    case Kind::Accuracy: {
      // Without asarray two lists would be compared as wholes, giving a single True or False
      // instead of one result per row.
      nb::object eq = py_eq(np.attr("asarray")(a.pred), np.attr("asarray")(a.label));
      nb::object v = np.attr("round")(np.attr("mean")(eq), 2);
      return nb::cast<double>(v);
    }
    case Kind::Parity: {
      nb::object fav = elementwise(s.name, a.pred, a.pos);
      // Every row counts in the denominator, including those whose prediction is neither outcome.
      return rm::ratio(count_true(fav), static_cast<int64_t>(nb::len(a.pred)));
    }
    default: {
      nb::handle outcome = uses_pos(kind_of(s)) ? a.pos : a.neg;
      // Only rows whose label is the outcome count below the line. Predictions 1,0,1,1 with labels
      // 1,1,0,1 and outcome 1 agree on rows 0 and 3, and three labels are 1, so the result is 2/3.
      nb::object eq = elementwise(s.name, a.pred, a.label);
      nb::object of_outcome = elementwise(s.name, a.label, outcome);
      return rm::ratio(count_true(py_and(eq, of_outcome)), count_true(of_outcome));
    }
  }
}

// The key must equal the metric's __name__, since group_value reads the result back under that
// name.
nb::dict one_entry(const char* name, nb::handle value) {
  nb::dict d;
  d[name] = value;
  return d;
}

// Shapes are checked on the inputs as given, then missing values are replaced so that they count
// as unequal, and only then is the native path tried. Both paths receive the same cleaned columns.
nb::object rate_metric(const Spec& s, const Bound& a) {
  RateArgs r = rate_args(kind_of(s), a);
  if (uses_label(kind_of(s))) check_rows(s.name, {{"pred", r.pred}, {"label", r.label}});
  else check_rows(s.name, {{"pred", r.pred}});
  r.pred = without_na(r.pred);
  r.label = without_na(r.label);
  std::optional<double> v = rate_native(kind_of(s), r);
  double value = v ? *v : rate_generic(s, r);
  return one_entry(s.name, nb::float_(value));
}

// ---------------------------------------------------------------------------------------
// Group wrappers

const Spec* native_spec(nb::handle metric) { return native_fn::spec_of(metric); }

// Both groups of a built-in rate metric in one pass; nothing when the inputs need the
// array library's own masking.
std::optional<std::array<double, 2>> groups_native(Kind k, nb::handle pred, nb::handle label, nb::handle prot,
                                                   nb::handle data, nb::handle priv, nb::handle unpriv,
                                                   nb::handle pos, nb::handle neg) {
  if (label.is_none()) return std::nullopt;  // masking it fails: leave that error to the array library
  TextCodes texts;
  // Lists are refused here even for accuracy: indexing a list with a mask array raises, and
  // group_value is left to produce that error.
  auto side = outcome_side(k, pred, label, pos, neg, false, texts);
  if (!side) return std::nullopt;
  // The label is masked even where the metric does not read it: it must be a column too.
  std::optional<NCol> masked_label;
  if (!side->label) {
    masked_label = native_col(label, false, false);
    if (!masked_label) masked_label = texts.column(label, false);
    if (!masked_label) return std::nullopt;
  }
  // Group columns that coded_groups does not take, numeric ones among them, go to group_side. That
  // call shares `texts`, so its codes come from the same dictionary as the other columns.
  std::optional<CodedGroups> coded = coded_groups(prot, priv, unpriv);
  std::optional<GroupSide> g;
  if (!coded) {
    g = group_side(prot, priv, unpriv, texts);
    if (!g) return std::nullopt;
  }
  const NCol& l = side->label ? *side->label : *masked_label;
  // All three columns must agree, the label included even when the metric ignores it, because one
  // row position stands for the same row in each.
  if (!same_rows({&side->pred, &l, coded ? &coded->rows : &g->prot})) return std::nullopt;
  if (!data.is_none()) {
    // Data is only masked, never read, by these metrics: masking must merely succeed.
    bool maskable = is_plain_ndarray(data) || has_attr(data, "iloc");
    // A length that differs from the predictions sends the call to the array library, whose own
    // masking then decides what happens.
    if (!maskable || nb::len(data) != side->pred.n()) return std::nullopt;
  }
  rm::Column pc = side->pred.col(), lc = l.col();
  const rm::Column* label_col = uses_label(k) ? &lc : nullptr;
  std::array<rm::Counts, 2> c;
  {
    nb::gil_scoped_release release;
    // Three ways to tell the groups apart, by raw text bytes, by one-byte codes or by comparing
    // keys. Each fills c[0] for the privileged rows and c[1] for the unprivileged ones.
    if (coded && coded->bytes) {
      const ArrayView& t = coded->rows.buf;
      c = rm::count_byte_groups(rate_of(k), pc, label_col, t.data<const unsigned char>(), t.itemsize(),
                                CodedGroups::key(coded->b0), CodedGroups::key(coded->b1), side->key);
    } else if (coded) {
      c = rm::count_coded_groups(rate_of(k), pc, label_col, coded->codes(), coded->same, side->key);
    } else {
      rm::Column gc = g->prot.col();
      c = rm::count_groups(rate_of(k), pc, label_col, gc, g->priv, g->unpriv, side->key);
    }
  }
  return std::array<double, 2>{rate_value(k, c[0]), rate_value(k, c[1])};
}

// The general path: masks every input and calls the metric as any Python callable. All arguments
// go by keyword, so the metric must accept names it does not use; bind() drops them for built-in
// metrics whose spec has var_kwargs.
nb::object group_value(nb::handle metric, nb::handle name, nb::handle pred, nb::handle label, nb::handle prot,
                       nb::handle data, nb::handle group, nb::handle pos, nb::handle neg) {
  nb::object mask = py_eq(prot, group);
  nb::dict kw;
  kw["pred"] = pred[mask];
  kw["label"] = label[mask];
  // Left out rather than passed as None, so a metric that requires data reports a missing argument
  // itself.
  if (!data.is_none()) kw["data"] = data[mask];
  kw["positive_outcome_label"] = pos;
  kw["negative_outcome_label"] = neg;
  // A null result means the metric raised; steal_or_throw carries that Python error on to the
  // caller.
  nb::object result = steal_or_throw(PyObject_Call(metric.ptr(), nb::tuple().ptr(), kw.ptr()));
  return result[name];
}

// Serves metric_diff and metric_protected, which differ only in how the two group values are put
// together at the end.
nb::object group_metric(const Spec& s, const Bound& a) {
  nb::handle metric = a[0], pred = a[1], label = a[2], prot = a[3], data = a[4], priv = a[5], unpriv = a[6],
             pos = a[7], neg = a[8];
  // The name is both the key of the returned dict and the key looked up in the metric's own
  // result, so a callable without __name__ raises here.
  nb::object name = metric.attr("__name__");
  const bool diff = kind_of(s) == Kind::Diff;
  nb::object v0, v1;
  // The match is on the name's text, so any callable with this name gets NaN. The type is tested
  // first because c_str() needs a str.
  if (nb::isinstance<nb::str>(name) && std::string_view(nb::borrow<nb::str>(name).c_str()) == "individual_fairness_cf") {
    // The counterfactual score compares the groups with each other: no per-group value.
    v0 = v1 = nb::float_(kNaN);
  } else {
    check_rows(s.name, {{"pred", pred}, {"label", label}, {"protected", prot}}, data, NoneIs::Left);
    // The metric is handed the rows as given; only the group masks need the missing values out.
    nb::object groups = without_na(prot);
    const Spec* native = native_spec(metric);
    std::optional<std::array<double, 2>> fast;
    // Being built in is not enough: individual_fairness has a spec but is no rate, so it goes
    // through group_value. The cleaned columns are temporaries that live until groups_native
    // returns, which suffices because the result is two plain doubles.
    if (native && is_rate(kind_of(*native))) {
      fast = groups_native(kind_of(*native), without_na(pred), without_na(label), groups, data, priv, unpriv, pos,
                           neg);
    }
    if (fast) {
      v0 = nb::float_((*fast)[0]);
      v1 = nb::float_((*fast)[1]);
    } else {
      // The metric runs twice, privileged rows first; an exception in either call ends the whole
      // wrapper.
      v0 = group_value(metric, name, pred, label, groups, data, priv, pos, neg);
      v1 = group_value(metric, name, pred, label, groups, data, unpriv, pos, neg);
    }
  }
  nb::dict out;
  // Subtraction goes through Python because a metric on the general path may return any object
  // under its name, not just a float.
  if (diff) {
    // A plain difference: NaN only when a side is NaN (an empty group).
    out[name] = steal_or_throw(PyNumber_Subtract(v0.ptr(), v1.ptr()));
  } else {
    out[name] = nb::make_tuple("privileged", v0, "unprivileged", v1);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Neighbour-based fairness

constexpr std::size_t kNeighbours = 10;
// How many neighbours the consistency score uses. The index still holds kNeighbours positions per
// row, so that width is passed separately.
constexpr std::size_t kConsistencyNeighbours = 5;

// Row positions of the ten nearest rows of every row (itself included) in standardised
// feature space; n x 10, row-major.
Buffer8 neighbour_index(nb::handle data) {
  // Distances add up over features, so without scaling a column in the thousands would drown one
  // between 0 and 1.
  nb::object scaler = lookup("sklearn.preprocessing", "StandardScaler")();
  nb::object scaled = scaler.attr("fit")(data).attr("transform")(data);
  // scikit-learn refuses to return more neighbours than there are rows, so data with fewer than
  // ten rows raises when the neighbours are requested.
  nb::object nn = lookup("sklearn.neighbors", "NearestNeighbors")(nb::arg("n_neighbors") = kNeighbours,
                                                                  nb::arg("algorithm") = "ball_tree");
  nb::object found = nn.attr("fit")(scaled).attr("kneighbors")(scaled);
  // kneighbors returns distances first and positions second. The kernels read raw int64, hence the
  // conversion.
  return contiguous(nb::borrow<nb::tuple>(found)[1], "int64");
}

// Guards the kernels, which index raw memory without Python's bounds checks. Starting from rows -
// 1 covers the rows themselves as well as their neighbours: 12 rows against 10 predictions reports
// index 11 for size 10.
void check_positions(std::span<const int64_t> idx, std::size_t rows, std::size_t size) {
  int64_t worst = static_cast<int64_t>(rows) - 1;
  for (int64_t j : idx) worst = std::max(worst, j);
  // Compared as signed numbers: with no rows `worst` is -1, which as an unsigned value would
  // exceed any size.
  if (worst >= static_cast<int64_t>(size)) {
    raise(PyExc_IndexError, "index " + std::to_string(worst) + " is out of bounds for axis 0 with size " +
                                std::to_string(size));
  }
}

nb::object individual_fairness(const Spec& s, const Bound& a) {
  nb::handle data = a[0], pred = a[1];
  check_rows(s.name, {{"pred", pred}}, data);
  Buffer8 idx = neighbour_index(data);
  // Predictions are averaged as numbers, so texts that cannot be read as floats raise here.
  Buffer8 p = contiguous(numpy().attr("asarray")(pred), "float64");
  // The row count comes from the index itself: 120 positions at ten a row make 12 rows.
  const std::size_t n = idx.size() / kNeighbours;
  check_positions(idx.as<int64_t>(), n, p.size());
  double score;
  {
    nb::gil_scoped_release release;
    score = rm::round_decimals(rm::consistency(p.as<double>(), idx.as<int64_t>().data(), n, kNeighbours,
                                               kConsistencyNeighbours), 2);
  }
  return one_entry(s.name, nb::float_(score));
}

// Takes pred before data, the reverse of individual_fairness, so positional callers cannot swap
// the two metrics.
nb::object individual_fairness_cf(const Spec& s, const Bound& a) {
  nb::handle pred = a[0], data = a[1], prot = a[2], priv = a[3], unpriv = a[4], pos = a[5], neg = a[6];
  check_rows(s.name, {{"pred", pred}, {"protected", prot}}, data);
  Buffer8 idx = neighbour_index(data);
  const std::size_t n = idx.size() / kNeighbours;
  nb::handle np = numpy();
  // Plain arrays drop any pandas index, so rows match by position, as the neighbour index
  // requires.
  nb::object pred_arr = np.attr("asarray")(without_na(pred)), prot_arr = np.attr("asarray")(without_na(prot));
  std::vector<uint8_t> unfav = eq_mask(pred_arr, neg), fav = eq_mask(pred_arr, pos);
  std::vector<uint8_t> in_unpriv = eq_mask(prot_arr, unpriv), in_priv = eq_mask(prot_arr, priv);
  // The loop below and the kernel index all four masks with one row number, so their lengths must
  // agree first.
  if (unfav.size() != in_unpriv.size()) {
    raise(PyExc_ValueError, "pred and protected must have one value per row");
  }
  check_positions(idx.as<int64_t>(), n, unfav.size());
  std::vector<uint8_t> examined(unfav.size()), target(unfav.size());
  for (std::size_t i = 0; i < unfav.size(); ++i) {
    examined[i] = unfav[i] & in_unpriv[i];  // unprivileged rows predicted unfavourably
    target[i] = in_priv[i] & fav[i];        // privileged rows predicted favourably
  }
  std::array<int64_t, 2> hits;
  {
    nb::gil_scoped_release release;
    // hits[0] is used as the numerator and hits[1] as the denominator: two hits among three
    // examined rows give 0.67 after rounding.
    hits = rm::counterfactual_hits(examined, target, idx.as<int64_t>().data(), n, kNeighbours);
  }
  return one_entry(s.name, nb::float_(rm::round_decimals(rm::ratio(hits[0], hits[1]), 2)));
}

// ---------------------------------------------------------------------------------------
// Prediction changes

nb::object predictions_changed(const Spec& s, const Bound& a) {
  nb::handle predi = a[0], predf = a[1], pos = a[2], neg = a[3];
  check_rows(s.name, {{"predi", predi}, {"predf", predf}});
  nb::handle np = numpy();
  // Converting to arrays makes the comparison positional, whatever index the two Series carry.
  nb::object ai = np.attr("asarray")(without_na(predi)), af = np.attr("asarray")(without_na(predf));
  std::array<int64_t, 4> c;
  if (nb::cast<int>(ai.attr("ndim")) == 1 && nb::cast<int>(af.attr("ndim")) == 1 && nb::len(ai) == nb::len(af)) {
    std::vector<uint8_t> ip = eq_mask(ai, pos), in = eq_mask(ai, neg), fp = eq_mask(af, pos), fn = eq_mask(af, neg);
    c = rm::prediction_changes(ip, in, fp, fn);
  } else {
    // Shapes the kernels do not take: the array library combines them (or refuses).
    nb::object ip = py_eq(ai, pos), in = py_eq(ai, neg), fp = py_eq(af, pos), fn = py_eq(af, neg);
    // The first two are rows that switched, the last two net changes that may be negative. With
    // labels 1 and 0, going from 1,1,0,0 to 0,1,1,1 gives 1, 2, 3 - 2 = 1 and 1 - 2 = -1.
    c = {count_true(py_and(ip, fn)), count_true(py_and(in, fp)), count_true(fp) - count_true(ip),
         count_true(fn) - count_true(in)};
  }
  nb::dict out;
  out["pos_outcome_changed"] = c[0];
  out["neg_outcome_changed"] = c[1];
  // Sums both directions of change, so opposite switches add up here while they cancel in the two
  // net counts below.
  out["all_outcome_changed"] = c[0] + c[1];
  out["count_all_pos_changed"] = c[2];
  out["count_all_neg_changed"] = c[3];
  return out;
}

// ---------------------------------------------------------------------------------------

constexpr const char* kLabels[][2] = {
    {"accuracy", "Accuracy"},
    {"true_pos_rate", "True Positive Rate"},
    {"true_neg_rate", "True Negative Rate"},
    {"demographic_parity", "Demographic Parity"},
    {"equal_odds_tpr", "Equal Odds TPR"},
    {"equal_odds_tnr", "Equal Odds TNR"},
    {"equal_opportunity", "Equal Opportunity"},
};

// Built on first use and kept until the process ends. The Python callables hold pointers to these
// elements, so the vector must not grow or be rebuilt. The order of each parameter list fixes the
// positions its implementation reads.
const std::vector<Spec>& specs() {
  static const std::vector<Spec> all = {
      {int(Kind::Accuracy), "accuracy", "Share of rows whose prediction equals the true label, rounded to two decimals.",
       {"pred", "label"}, 0, false, true, true, rate_metric},
      {int(Kind::TruePos), "true_pos_rate", "Correctly predicted favourable rows over rows whose true label is favourable.",
       {"pred", "label", "positive_outcome_label"}, 0, false, true, true, rate_metric},
      {int(Kind::TrueNeg), "true_neg_rate",
       "Correctly predicted unfavourable rows over rows whose true label is unfavourable.",
       {"pred", "label", "negative_outcome_label"}, 0, false, true, true, rate_metric},
      {int(Kind::Parity), "demographic_parity", "Share of rows predicted favourable.",
       {"pred", "positive_outcome_label"}, 0, false, true, true, rate_metric},
      {int(Kind::OddsTpr), "equal_odds_tpr", "The true positive rate, under its equal-odds name.",
       {"pred", "label", "positive_outcome_label"}, 0, false, true, true, rate_metric},
      {int(Kind::OddsTnr), "equal_odds_tnr", "The true negative rate, under its equal-odds name.",
       {"pred", "label", "negative_outcome_label"}, 0, false, true, true, rate_metric},
      {int(Kind::Opportunity), "equal_opportunity", "The true positive rate, under its equal-opportunity name.",
       {"pred", "label", "positive_outcome_label"}, 0, false, true, true, rate_metric},
      {int(Kind::Diff), "metric_diff", "Privileged-group value minus unprivileged-group value of `metric`.",
       {"metric", "pred", "label", "protected", "data", "privileged", "unprivileged", "positive_outcome_label",
        "negative_outcome_label"},
       0, true, true, true, group_metric},
      {int(Kind::Protected), "metric_protected",
       "Value of `metric` on the privileged and on the unprivileged rows: (\"privileged\", value, "
       "\"unprivileged\", value).",
       {"metric", "pred", "label", "protected", "data", "privileged", "unprivileged", "positive_outcome_label",
        "negative_outcome_label"},
       1, true, true, true, group_metric},
      {int(Kind::Fairness), "individual_fairness",
       "Consistency of predictions among each row's nearest rows in standardised feature space.",
       {"data", "pred"}, 0, true, true, true, individual_fairness},
      {int(Kind::FairnessCf), "individual_fairness_cf",
       "Share of unprivileged rows predicted unfavourably that have a privileged row predicted favourably "
       "among their ten nearest rows.",
       {"pred", "data", "protected", "privileged", "unprivileged", "positive_outcome_label",
        "negative_outcome_label"},
       0, true, true, true, individual_fairness_cf},
      {int(Kind::Changed), "predictions_changed", "Counts of predictions that changed between predi and predf.",
       {"predi", "predf", "positive_outcome_label", "negative_outcome_label"}, 4, false, false, false,
       predictions_changed},
  };
  return all;
}

}  // namespace

void init_metrics(nb::module_& root) {
  nb::module_ m = submodule(root, "metrics", "Accuracy and fairness metrics and their group wrappers.");

  // Must come before make(), which can only convert a NativeFunction to Python once its type is
  // registered.
  native_fn::register_type(m);
  nb::list all;
  // Iterates by reference because make() stores the address of `s`; a loop copy would leave the
  // callables with dangling pointers.
  for (const Spec& s : specs()) {
    native_fn::make(m, s);
    all.append(s.name);
  }

  // Only the group-rate metrics have display labels, so a name from __all__ may be absent from
  // this dict.
  nb::dict labels;
  for (auto& row : kLabels) labels[row[0]] = row[1];
  m.attr("METRIC_LABELS") = labels;
  m.attr("__all__") = all;
}

}  // namespace ravo::py
