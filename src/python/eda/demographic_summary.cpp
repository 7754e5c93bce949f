// The demographic summary: the valid segments of a tree as a table, largest distance
// first, with the subsegments that do not differ significantly from a segment holding them
// merged away; and zero_mask, the masks the module hands out, paged in only where written.
// Calls native_tree.h (native records, names, values), rng.h for the null draws and the
// engine's Hellinger distance.
#include "python/core/pyface.h"
#include "python/data/dataset_arrays.h"
#include "python/eda/native_tree.h"

#include "engine/eda/distance.h"

#include <nanobind/ndarray.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <unordered_map>

namespace ravo::py::eda_tree {
namespace {

// Rows of a mask, ascending.
std::vector<int64_t> mask_rows(nb::handle mask) {
  nb::object m = contiguous(mask, "bool");
  ArrayView v(m);
  const uint8_t* p = v.data<uint8_t>();
  std::vector<int64_t> rows;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (p[i]) rows.push_back(static_cast<int64_t>(i));
  }
  return rows;
}

// Every row of `sub` is in `sup` (both ascending); stops at the first one missing.
bool rows_subset(const std::vector<int64_t>& sup, const std::vector<int64_t>& sub) {
  if (sub.size() > sup.size()) return false;
  auto from = sup.begin();
  for (int64_t r : sub) {
    from = std::lower_bound(from, sup.end(), r);
    if (from == sup.end() || *from != r) return false;
    ++from;
  }
  return true;
}

// Category counts of one segment's target values, in order of first appearance among its
// rows: the order hellinger_distance gives its categories when the segment comes first.
struct SegmentCounts {
  std::vector<std::size_t> order;  // categories present
  std::vector<double> counts;      // by code
};

SegmentCounts segment_counts(const std::vector<int32_t>& codes, std::size_t ncat, const std::vector<int64_t>& rows) {
  SegmentCounts s;
  s.counts.assign(ncat, 0.0);
  for (int64_t r : rows) {
    const std::size_t c = static_cast<std::size_t>(codes[static_cast<std::size_t>(r)]);
    if (s.counts[c] == 0.0) s.order.push_back(c);
    s.counts[c] += 1.0;
  }
  return s;
}

// The Hellinger distance of the target values of segment `a` against those of its subset
// `b`, with a's counts in the order hellinger_distance gives them.
double hellinger_pair(const SegmentCounts& a, const SegmentCounts& b, std::size_t na, std::size_t nb_rows,
                      std::vector<double>& pa) {
  std::vector<double> pb;
  pa.clear();
  for (std::size_t c : a.order) {
    pa.push_back(a.counts[c]);
    pb.push_back(b.counts[c]);
  }
  try {
    return eda::hellinger_counts(pa, static_cast<double>(na), pb, static_cast<double>(nb_rows));
  } catch (const std::domain_error&) {
    raise(PyExc_ZeroDivisionError, "division by zero");
  }
}

// hellinger_distance of the target values of segment `a` against those of its subset `b`.
nb::tuple hellinger_rows(const SegmentCounts& a, const SegmentCounts& b, std::size_t na, std::size_t nb_rows,
                         eda_rng::NullCache& nulls) {
  std::vector<double> pa;
  const double dist = hellinger_pair(a, b, na, nb_rows, pa);
  return nb::make_tuple(dist, nulls.pvalue(pa, nb_rows, dist));
}

// The fewest null draws at or above a distance that give a p-value above `threshold`
// (one more than there are draws when none does); nullopt when it is no plain number.
std::optional<std::size_t> draws_to_drop(nb::handle threshold, std::size_t draws) {
  if (!PyFloat_Check(threshold.ptr()) && !PyLong_Check(threshold.ptr())) return std::nullopt;
  const double t = PyFloat_AsDouble(threshold.ptr());
  if (t == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  for (std::size_t c = 0; c <= draws; ++c) {
    if (static_cast<double>(c) / static_cast<double>(draws) > t) return c;
  }
  return draws + 1;
}

// One listed segment: its name, figures and rows; its mask is made only when the table
// needs it.
struct Segment {
  nb::object name, score, significance;
  nb::object mask;  // when the listing handed one out
  nb::object node;  // a natively grown node, whose mask is built from its rows
  const void* key = nullptr;  // the node, object or native record, for its ancestry
  std::vector<int64_t> rows;
  double distance = 0.0;
};

// A zeroed boolean array for a mask. Long ones are carved from anonymous mappings, whose
// pages stay unallocated until written: a mask of a few rows costs a few pages, not one
// byte per row of the table (a listing of a large tree holds a mask for each of its
// hundreds of thousands of segments). One mapping serves many masks (mapping and
// unmapping are costly) and goes when its last mask does; their number is capped well
// below the system's mapping limit. Called with the GIL, which guards the open mapping.
struct MaskArena {
  char* base;
  std::size_t size, used = 0;
  std::size_t masks = 0;  // live masks carved from it, plus one while it is the open one
};
MaskArena* g_open_arena = nullptr;
int g_arenas = 0;
constexpr int kMaxArenas = 2048;
constexpr std::size_t kMasksPerArena = 1024;

void release_arena(MaskArena* a) {
  if (--a->masks > 0) return;
  munmap(a->base, a->size);
  --g_arenas;
  delete a;
}

}  // namespace

nb::object zero_mask(std::size_t length) {
  const std::size_t page = 4096, span = (length + page - 1) / page * page;
  if (length >= (std::size_t{1} << 18)) {
    if (g_open_arena && g_open_arena->used + span > g_open_arena->size) {
      release_arena(g_open_arena);  // full: it goes with its last mask
      g_open_arena = nullptr;
    }
    if (!g_open_arena && g_arenas < kMaxArenas) {
      const std::size_t size = span * kMasksPerArena;
      void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p != MAP_FAILED) {
        g_open_arena = new MaskArena{static_cast<char*>(p), size};
        g_open_arena->masks = 1;
        ++g_arenas;
      }
    }
    if (g_open_arena) {
      MaskArena* a = g_open_arena;
      char* at = a->base + a->used;
      a->used += span;
      ++a->masks;
      nb::capsule owner(a, [](void* m) noexcept { release_arena(static_cast<MaskArena*>(m)); });
      std::size_t shape[1] = {length};
      return nb::ndarray<nb::numpy, bool, nb::ndim<1>>(at, 1, shape, owner).cast();
    }
  }
  return numpy().attr("zeros")(length, nb::arg("dtype") = "bool");
}

namespace {

nb::object mask_of(const Segment& s, std::size_t length) {
  if (s.mask.is_valid()) return s.mask;
  if (s.node.is_valid()) {
    nb::dict d = instance_dict(s.node);
    if (d.contains("mask")) return d["mask"];
  }
  nb::object m = zero_mask(length);
  ArrayView v(m, true);
  uint8_t* p = v.data<uint8_t>();
  for (int64_t r : s.rows) p[r] = 1;
  return m;
}

// Which segments stay (in table order): a segment goes when one that holds all its rows
// finds no significant difference from it.
using Parents = std::unordered_map<const void*, const void*>;

std::vector<bool> consolidate_segments(nb::handle self, nb::handle y, const std::vector<Segment>& seg,
                                       std::size_t length, const Parents& parents, bool pristine) {
  nb::object log = root_logger();
  bool dbg = debug_on(log);
  const std::size_t n = seg.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return seg[a].rows.size() > seg[b].rows.size(); });
  nb::object metric = self.attr("distance_metric");
  nb::object threshold = self.attr("threshold");
  nb::object y_array = numpy().attr("asarray")(y);
  // The library's Hellinger test runs on codes of the target, made once.
  const bool ours = n > 1 && metric.is(lookup("ravo_core.pipelines.eda_pipeline", "hellinger_distance"));
  std::vector<int32_t> codes;
  std::size_t ncat = 0;
  if (ours) codes = codes_of(flat_for_codes(y), ncat);
  // A pair's null depends only on the larger segment's counts and the smaller one's size.
  eda_rng::NullCache nulls;
  if (ours && codes.size() != length) raise(PyExc_ValueError, "masks and target values differ in length");
  std::vector<SegmentCounts> counts;
  if (ours) {
    for (auto& sg : seg) counts.push_back(segment_counts(codes, ncat, sg.rows));
  }
  // The supersets of B all hold B's first row: look among the segments that hold it
  // instead of testing every pair. The tests then run in the visiting order of A and B.
  std::vector<std::size_t> rank(n);
  for (std::size_t i = 0; i < n; ++i) rank[order[i]] = i;
  std::vector<std::vector<std::size_t>> subsets_of(n);  // A -> its subsets B
  if (pristine) {
    // A tree just grown, each name its own node: a node holds no rows of another branch
    // and each child fewer rows than its parent, so the supersets of a segment are the
    // segments of its node's ancestors.
    std::unordered_map<const void*, std::size_t> seg_of_node;
    for (std::size_t i = 0; i < n; ++i) seg_of_node[seg[i].key] = i;
    for (std::size_t b = 0; b < n; ++b) {
      for (auto up = parents.find(seg[b].key); up != parents.end(); up = parents.find(up->second)) {
        if (auto at = seg_of_node.find(up->second); at != seg_of_node.end()) subsets_of[at->second].push_back(b);
      }
    }
    for (auto& v : subsets_of) std::sort(v.begin(), v.end(), [&](std::size_t p, std::size_t q) { return rank[p] < rank[q]; });
  } else {
    std::vector<int32_t> slot(length, -1);
    std::vector<std::vector<std::size_t>> holders;
    for (std::size_t b = 0; b < n; ++b) {
      if (seg[b].rows.empty()) continue;
      const std::size_t f = static_cast<std::size_t>(seg[b].rows[0]);
      if (slot[f] < 0) {
        slot[f] = static_cast<int32_t>(holders.size());
        holders.emplace_back();
      }
    }
    for (std::size_t a = 0; a < n; ++a) {
      for (int64_t r : seg[a].rows) {
        const int32_t at = slot[static_cast<std::size_t>(r)];
        if (at >= 0) holders[static_cast<std::size_t>(at)].push_back(a);
      }
    }
    // A node's rows lie within each of its ancestors': a segment standing for an ancestor
    // of b's node needs no row check.
    std::unordered_map<const void*, std::size_t> seg_of_node;
    for (std::size_t i = 0; i < n; ++i) {
      if (seg[i].key) seg_of_node[seg[i].key] = i;
    }
    std::vector<char> known(n, 0);
    std::vector<std::size_t> marked;
    for (std::size_t b = 0; b < n; ++b) {
      for (std::size_t i : marked) known[i] = 0;
      marked.clear();
      if (seg[b].key) {
        for (auto up = parents.find(seg[b].key); up != parents.end(); up = parents.find(up->second)) {
          if (auto at = seg_of_node.find(up->second); at != seg_of_node.end()) {
            known[at->second] = 1;
            marked.push_back(at->second);
          }
        }
      }
      if (seg[b].rows.empty()) {
        for (std::size_t a = 0; a < n; ++a) {
          if (a != b) subsets_of[a].push_back(b);
        }
        continue;
      }
      for (std::size_t a : holders[static_cast<std::size_t>(slot[static_cast<std::size_t>(seg[b].rows[0])])]) {
        if (a != b && (known[a] || rows_subset(seg[a].rows, seg[b].rows))) subsets_of[a].push_back(b);
      }
    }
    for (auto& v : subsets_of) std::sort(v.begin(), v.end(), [&](std::size_t p, std::size_t q) { return rank[p] < rank[q]; });
  }
  std::vector<bool> keep(n, true);
  auto test = [&](std::size_t a, std::size_t b) {
    if (ours) {
      nb::tuple t = hellinger_rows(counts[a], counts[b], seg[a].rows.size(), seg[b].rows.size(), nulls);
      return std::vector<nb::object>{t[0], t[1]};
    }
    return unpack(metric(y_array[rows_array(seg[a].rows)], y_array[rows_array(seg[b].rows)]), 2);
  };
  const std::optional<std::size_t> needed = ours && !dbg ? draws_to_drop(threshold, 1000) : std::nullopt;
  if (needed) {
    // With the library's own test and no debug records only the outcome matters, and it
    // does not depend on the order of the tests: try each segment's closest supersets
    // first, stop once it goes, and draw each null only until its answer is certain.
    std::vector<std::vector<std::size_t>> supersets_of(n);
    for (std::size_t a = 0; a < n; ++a) {
      for (std::size_t b : subsets_of[a]) {
        if (seg[a].rows.size() == seg[b].rows.size() && b < a) continue;
        supersets_of[b].push_back(a);
      }
    }
    for (std::size_t b = 0; b < n; ++b) {
      auto& sup = supersets_of[b];
      std::stable_sort(sup.begin(), sup.end(), [&](std::size_t p, std::size_t q) { return seg[p].rows.size() < seg[q].rows.size(); });
      std::vector<double> pa;
      for (std::size_t a : sup) {
        const double dist = hellinger_pair(counts[a], counts[b], seg[a].rows.size(), seg[b].rows.size(), pa);
        if (nulls.reaches(pa, seg[b].rows.size(), dist, *needed)) {
          keep[b] = false;
          break;
        }
      }
    }
    return keep;
  }
  for (std::size_t a : order) {
    std::string an = text(seg[a].name);
    if (dbg) log.attr("debug")("Checking for subsets of |" + an + "|");
    for (std::size_t b : subsets_of[a]) {
      // Of two segments with the same rows the later one goes; the earlier stays.
      if (seg[a].rows.size() == seg[b].rows.size() && b < a) continue;
      std::vector<nb::object> r = test(a, b);
      {
        log.attr("debug")("|" + text(seg[b].name) + "| is " + text(r[0]) + " away from |" + an + "| with significance " +
                          text(r[1]) + ".");
      }
      if (greater(r[1], threshold)) keep[b] = false;
    }
  }
  return keep;
}

// The listing of a natively grown tree, by node: the same entries as get_segments, without
// making a mask for each. Children not read yet are listed from the native records.
thread_local bool g_name_shared = false;  // a listing entry took a later node's figures

void add_segment(Segment sg, std::vector<Segment>& out, nb::dict& index) {
  if (index.contains(sg.name)) {
    g_name_shared = true;
    out[nb::cast<std::size_t>(index[sg.name])] = std::move(sg);
  } else {
    index[sg.name] = nb::int_(out.size());
    out.push_back(std::move(sg));
  }
}

void list_native(nb::handle self, const NativeTree& t, int32_t i, double threshold, std::vector<Segment>& out,
                 nb::dict& index, Parents& parents, std::optional<NameTable>& names) {
  const int32_t first = t.nodes[i].first_child;
  if (first < 0) return;
  for (int32_t c = first; c < first + 2; ++c) {
    const NativeNode& n = t.nodes[c];
    parents[&n] = &t.nodes[i];
    if (n.significance < threshold && !(static_cast<double>(n.rows.size()) < t.min_samples_d)) {
      Segment sg;
      if (!names) names = name_table(self, t);
      std::string name = names->usable ? native_simplified_name(*names, t, c) : simplify_conditions(self, native_conditions(t, c));
      sg.name = nb::str(name.c_str(), name.size());
      sg.key = &n;
      sg.score = node_score(n);
      sg.significance = node_significance(n);
      sg.rows = n.rows;
      add_segment(std::move(sg), out, index);
    }
    list_native(self, t, c, threshold, out, index, parents, names);
  }
}

void list_nodes(nb::handle self, std::vector<Segment>& out, nb::dict& index, Parents& parents, double threshold) {
  nb::dict d = instance_dict(self);
  if (truthy(self.attr("is_valid_segment")())) {
    nb::object raw = self.attr("segment_name");
    nb::object name;
    if (!truthy(raw)) {
      name = nb::str("all");
    } else if (d.contains("_conditions")) {
      std::string t = simplify_conditions(self, d["_conditions"]);
      name = nb::str(t.c_str(), t.size());
    } else {
      name = self.attr("simplify_segment_name")(raw);
    }
    Segment sg;
    sg.name = name;
    sg.node = nb::borrow(self);
    sg.key = self.ptr();
    sg.score = self.attr("score");
    sg.significance = self.attr("significance");
    nb::object holder;
    std::span<const int64_t> rows = rows_of(self, holder);
    sg.rows.assign(rows.begin(), rows.end());
    add_segment(std::move(sg), out, index);
  }
  if (!d.contains("children")) {
    const NativeRef* ref = native_ref_of(d);
    // The records below this node hang from its own.
    parents[&ref->first->nodes[ref->second]] = self.ptr();
    std::optional<NameTable> names;
    list_native(self, *ref->first, ref->second, threshold, out, index, parents, names);
    return;
  }
  for (nb::handle child : nb::borrow<nb::list>(d["children"])) {
    parents[child.ptr()] = self.ptr();
    list_nodes(child, out, index, parents, threshold);
  }
}

// Every node below is the library's own and grown natively.
bool natively_listed(nb::handle self) {
  if (!is_exact(self)) return false;
  nb::dict d = instance_dict(self);
  if (!d.contains("_rows")) return false;
  if (!d.contains("children")) {
    const NativeRef* ref = native_ref_of(d);
    return ref && plain_number(self.attr("threshold")) && nb::object(self.attr("threshold")).is(ref->first->config["threshold"]);
  }
  nb::object children = d["children"];
  if (!PyList_Check(children.ptr())) return false;
  for (nb::handle child : children) {
    if (!natively_listed(child)) return false;
  }
  return true;
}

}  // namespace

nb::object get_demographic_summary(nb::handle self, nb::object merge_subsegments) {
  std::vector<Segment> seg;
  const std::size_t length = nb::len(nb::object(self.attr("x")));
  Parents parents;  // node -> parent, for a native tree
  bool pristine = false;
  if (natively_listed(self)) {
    g_name_shared = false;
    nb::dict index;
    nb::object threshold = self.attr("threshold");
    list_nodes(self, seg, index, parents, plain_number(threshold) ? as_double(threshold) : 0.0);
    // The summary of a root whose children were never read, every name its own node's.
    pristine = !instance_dict(self).contains("children") && !g_name_shared;
  } else {
    nb::dict listing = nb::borrow<nb::dict>(self.attr("get_segments")());
    for (auto [k, v] : listing) {
      Segment sg;
      sg.name = nb::borrow(k);
      sg.mask = v[nb::int_(0)];
      sg.score = v[nb::int_(1)];
      sg.significance = v[nb::int_(2)];
      if (nb::len(sg.mask) != length) raise(PyExc_ValueError, "masks of different lengths");
      sg.rows = mask_rows(sg.mask);
      seg.push_back(std::move(sg));
    }
  }
  for (auto& sg : seg) {
    sg.distance = PyFloat_AsDouble(sg.score.ptr());
    if (sg.distance == -1.0 && PyErr_Occurred()) throw nb::python_error();
  }
  // Largest distance first; equal distances keep the listing's order; NaN last.
  std::stable_sort(seg.begin(), seg.end(), [](const Segment& a, const Segment& b) {
    if (std::isnan(b.distance)) return !std::isnan(a.distance);
    return a.distance > b.distance;
  });
  std::vector<bool> keep(seg.size(), true);
  if (truthy(merge_subsegments)) keep = consolidate_segments(self, self.attr("y"), seg, length, parents, pristine);
  nb::list names, size, dist, pval, masks;
  for (std::size_t i = 0; i < seg.size(); ++i) {
    if (!keep[i]) continue;
    names.append(seg[i].name);
    size.append(nb::int_(seg[i].rows.size()));
    dist.append(seg[i].score);
    pval.append(seg[i].significance);
    masks.append(mask_of(seg[i], length));
  }
  nb::object pd = pandas();
  nb::dict columns;
  columns["segment"] = pd.attr("Series")(names, nb::arg("dtype") = "object");
  columns["sample_size"] = pd.attr("Series")(size, nb::arg("dtype") = "int64");
  columns["distance"] = pd.attr("Series")(dist, nb::arg("dtype") = "float64");
  columns["pvalue"] = pd.attr("Series")(pval, nb::arg("dtype") = "float64");
  nb::object mask_col = numpy().attr("empty")(nb::len(masks), nb::arg("dtype") = "object");
  for (std::size_t i = 0; i < nb::len(masks); ++i) mask_col[nb::int_(i)] = masks[i];
  columns["segment_mask"] = pd.attr("Series")(mask_col, nb::arg("dtype") = "object");
  return pd.attr("DataFrame")(columns);
}

}  // namespace ravo::py::eda_tree
