// ravo_core.transforms: the table transforms the dataset loader applies before splitting:
// missing-value markers to NaN, dropping incomplete rows, and label encoding.
#include "engine/data/codes.h"
#include "python/data/dataset_arrays.h"
#include "python/core/modules.h"

#include <string_view>

namespace ravo::py {
namespace {

constexpr const char* kNotFrame = "'data' must be a Pandas DataFrame object";
constexpr const char* kNoCatCol =
    "'cat_col' must not be empty. Please pass in the                              list of columns with categorical data ";
constexpr const char* kNoContCol =
    "'cont_col' must not be empty. Please pass in the                             list of columns with continuous data ";

bool is_frame(nb::handle data) { return is_instance(data, pandas().attr("DataFrame")); }
bool is_ndarray(nb::handle data) { return is_instance(data, numpy().attr("ndarray")); }

// Codes of a column under its label encoder, and the encoder's classes: the distinct text
// forms of the values in ascending order. A text form is what the table library's text
// conversion gives, with a missing value written as its own text ("nan", "None").
struct ColumnCodes {
  nb::object codes;    // int64 array, one per row
  nb::object classes;  // object array of texts
};

// Distinct values (ids per row plus one text per distinct value) to codes and classes.
ColumnCodes rank(const std::vector<nb::object>& texts, const std::int64_t* ids, std::size_t n) {
  std::vector<std::string> bytes;
  bytes.reserve(texts.size());
  for (auto& t : texts) bytes.push_back(utf8_of(t));
  dataset::Ranking r = dataset::rank_texts(bytes);
  nb::list classes;
  for (std::size_t i : r.first) classes.append(texts[i]);
  ColumnCodes out;
  out.classes = numpy().attr("array")(classes, nb::arg("dtype") = "object");
  out.codes = empty_int64(n);
  {
    Buffer dst(out.codes, true);
    nb::gil_scoped_release unlocked;
    dataset::remap(ids, n, r.code.data(), dst.data<std::int64_t>());
  }
  return out;
}

// Numeric columns whose text forms follow from the value alone.
ColumnCodes numeric_codes(nb::handle values, char kind) {
  const bool floating = kind == 'f';
  nb::object arr = contiguous(values, floating ? "float64" : "int64");
  Buffer buf(arr);
  const std::size_t n = buf.size();
  dataset::Factor f;
  {
    nb::gil_scoped_release unlocked;
    f = floating ? dataset::factorize(buf.data<double>(), n) : dataset::factorize(buf.data<std::int64_t>(), n);
  }
  std::vector<nb::object> texts;
  texts.reserve(f.first.size());
  for (std::size_t row : f.first) {
    std::string s;
    if (floating) s = repr_float(buf.data<double>()[row]);
    else if (kind == 'b') s = buf.data<std::int64_t>()[row] ? "True" : "False";
    else if (kind == 'u') s = std::to_string(static_cast<std::uint64_t>(buf.data<std::int64_t>()[row]));
    else s = std::to_string(buf.data<std::int64_t>()[row]);
    texts.push_back(nb::str(s.c_str(), s.size()));
  }
  return rank(texts, f.ids.data(), n);
}

// Columns of texts (and missing values): factorised by the table library, whose equality
// on texts is exact.
ColumnCodes text_codes(nb::handle texts_column) {
  nb::object pd = pandas();
  nb::tuple fz = nb::borrow<nb::tuple>(pd.attr("factorize")(texts_column, nb::arg("use_na_sentinel") = false));
  nb::object ids = contiguous(fz[0], "int64");
  std::vector<nb::object> texts;
  for (nb::handle u : fz[1]) texts.push_back(text_of(u));
  Buffer buf(ids);
  return rank(texts, buf.data<std::int64_t>(), buf.size());
}

ColumnCodes column_codes(nb::handle series) {
  nb::object np = numpy();
  nb::object pd = pandas();
  nb::object dtype = series.attr("dtype");
  if (is_instance(dtype, np.attr("dtype"))) {
    char kind = nb::cast<std::string>(dtype.attr("kind"))[0];
    int itemsize = nb::cast<int>(dtype.attr("itemsize"));
    if (kind == 'b' || kind == 'i' || kind == 'u' || (kind == 'f' && itemsize == 8))
      return numeric_codes(series.attr("to_numpy")(), kind);
  }
  if (is_instance(dtype, pd.attr("StringDtype"))) return text_codes(series);
  // Everything else goes through the table library's text conversion; it keeps missing
  // values missing, so those are written out as their own text.
  nb::object texts = series.attr("astype")("str");
  nb::object missing = texts.attr("isna")().attr("to_numpy")();
  if (truthy(missing.attr("any")())) {
    nb::object filled = texts.attr("to_numpy")(nb::arg("dtype") = "object");
    nb::object original = series.attr("to_numpy")(nb::arg("dtype") = "object");
    for (nb::handle i : np.attr("flatnonzero")(missing)) filled[i] = text_of(original[i]);
    return text_codes(filled);
  }
  return text_codes(texts);
}

nb::object convert_unknown(nb::object data, nb::object unknown_symbol, nb::kwargs) {
  if (is_frame(data)) return nb::make_tuple(data.attr("replace")(unknown_symbol, numpy().attr("nan")), nb::none());
  if (is_ndarray(data)) return nb::make_tuple(data, nb::none());
  return nb::none();
}

nb::object dropna(nb::object data, nb::kwargs) {
  if (is_frame(data)) return nb::make_tuple(data.attr("dropna")(), nb::none());
  if (is_ndarray(data)) {
    nb::object np = numpy();
    nb::object incomplete = np.attr("isnan")(data).attr("any")(nb::arg("axis") = 1);
    return nb::make_tuple(data[np.attr("logical_not")(incomplete)], nb::none());
  }
  return nb::none();
}

void check_lists(nb::handle cont_col, nb::handle cat_col) {
  if (cat_col.is_none()) raise(PyExc_ValueError, kNoCatCol);
  if (cont_col.is_none()) raise(PyExc_ValueError, kNoContCol);
}

// A column's values for a new frame: NumPy data as an array (cheap to consolidate), others
// as their extension array.
nb::object plain_values(nb::handle series) {
  if (is_instance(series.attr("dtype"), numpy().attr("dtype"))) return series.attr("to_numpy")();
  return series.attr("array");
}

// The frame's label for a name of the column kinds: the name itself, or the one label whose
// text form it is (the loader holds names as texts, a frame may be labelled by numbers).
nb::object label_for(nb::handle columns, nb::handle name) {
  if (truthy(columns.attr("__contains__")(name))) return nb::borrow(name);
  if (!PyUnicode_Check(name.ptr())) return nb::borrow(name);
  nb::object found;
  for (nb::handle c : columns) {
    if (PyUnicode_Check(c.ptr()) || !text_of(c).equal(name)) continue;
    if (found.is_valid()) return nb::borrow(name);  // ambiguous: the table library's key error
    found = nb::borrow(c);
  }
  return found.is_valid() ? found : nb::borrow(name);
}

nb::list labels_for(nb::handle columns, nb::handle names) {
  nb::list out;
  for (nb::handle n : names) out.append(label_for(columns, n));
  return out;
}

nb::object encode_labels(nb::object data, nb::object cont_col, nb::object cat_col, nb::kwargs) {
  if (!is_frame(data)) raise(PyExc_TypeError, kNotFrame);
  nb::object columns = data.attr("columns");
  check_lists(cont_col, cat_col);

  nb::object label_encoder = lookup("sklearn.preprocessing", "LabelEncoder");
  nb::dict encoders;
  nb::dict encoded;
  nb::object series_type = pandas().attr("Series");
  for (nb::handle name : cat_col) {
    nb::object le = label_encoder();
    encoders[name] = le;
    nb::object column = data[label_for(columns, name)];
    if (is_instance(column, series_type)) {
      ColumnCodes cc = column_codes(column);
      nb::setattr(le, "classes_", cc.classes);
      encoded[name] = cc.codes;
    } else {
      // Not one column (a repeated label): the encoder reports what it cannot take.
      encoded[name] = le.attr("fit_transform")(column.attr("astype")("str"));
    }
  }
  nb::list cont = labels_for(columns, cont_col);
  nb::object cont_frame = data[cont];  // the table library's key error for a missing name

  nb::object pd = pandas();
  if (!truthy(columns.attr("is_unique"))) {
    // Repeated column labels: join and select as the table library aligns them.
    nb::object block = pd.attr("DataFrame")(encoded, nb::arg("index") = data.attr("index"));
    nb::object joined = cont_frame.attr("join")(block);
    return nb::make_tuple(joined[columns].attr("copy")(), encoders);
  }
  nb::set cont_names;
  for (nb::handle c : cont) cont_names.add(c);
  nb::dict by_label;  // codes under the frame's own labels
  for (auto [name, codes] : encoded) by_label[label_for(columns, name)] = codes;
  nb::dict out;
  nb::list absent;
  for (nb::handle c : columns) {
    if (by_label.contains(c)) out[c] = by_label[c];
    else if (cont_names.contains(c)) out[c] = plain_values(data[c]);
    else absent.append(c);
  }
  if (nb::len(absent)) {
    PyErr_SetObject(PyExc_KeyError, nb::str("{} not in index").format(nb::repr(absent)).ptr());
    throw nb::python_error();
  }
  nb::object frame = pd.attr("DataFrame")(out, nb::arg("index") = data.attr("index"));
  frame.attr("columns") = columns;
  return nb::make_tuple(frame, encoders);
}

nb::object decode_labels(nb::object encoder, nb::object data, nb::object cont_col, nb::object cat_col, nb::kwargs) {
  check_lists(cont_col, cat_col);
  nb::dict decoded;
  nb::object columns = data.attr("columns");
  for (nb::handle name : cat_col)
    decoded[label_for(columns, name)] = encoder[name].attr("inverse_transform")(data[label_for(columns, name)]);
  nb::object block = pandas().attr("DataFrame")(decoded, nb::arg("index") = data.attr("index"));
  return data[labels_for(columns, cont_col)].attr("join")(block).attr("copy")();
}

}  // namespace

void init_transforms(nb::module_& root) {
  nb::module_ m = submodule(root, "transforms");

  ClassBuilder unknown(m, "ConvertUnknownToNaN");
  unknown.staticmethod("encode", &convert_unknown, nb::arg("data").none() = nb::none(),
                       nb::arg("unknown_symbol").none() = "?", nb::arg("kwargs"));
  unknown.finish();

  ClassBuilder drop(m, "Dropna");
  drop.staticmethod("encode", &dropna, nb::arg("data").none() = nb::none(), nb::arg("kwargs"));
  drop.finish();

  ClassBuilder enc(m, "EncodeLabels");
  enc.staticmethod("encode", &encode_labels, nb::arg("data").none() = nb::none(),
                   nb::arg("cont_col").none() = nb::none(), nb::arg("cat_col").none() = nb::none(), nb::arg("kwargs"));
  enc.staticmethod("decode", &decode_labels, nb::arg("encoder").none() = nb::none(),
                   nb::arg("data").none() = nb::none(), nb::arg("cont_col").none() = nb::none(),
                   nb::arg("cat_col").none() = nb::none(), nb::arg("kwargs"));
  enc.finish();
  m.attr("__all__") = nb::make_tuple("ConvertUnknownToNaN", "Dropna", "EncodeLabels");
}

}  // namespace ravo::py
