// Writing a session's changes: following loaded relationships into the session, then
// INSERTs in dependency order and UPDATEs of what changed, and forgetting the kept
// dashboard rows (row_cache.h) that the writes make stale. Uses the session helpers of
// session.h; a failed write rolls the session back.
#include "python/db/session.h"
#include "python/db/row_cache.h"

namespace ravo::py::dbi {

using ravo::db::Value;

namespace {

// Turns the changes held in a session into SQL and rolls back on failure. flush first lets cascade
// pull in records reachable through loaded relationships, then inserts the pending records,
// updates the changed ones and last runs the updates kept in the post list. insert and
// sync_many_to_one call each other so that a referenced record is written before the one that
// needs its key. Where new records refer to each other in a circle, that order is impossible; this
// struct then holds the record and the index of the relation whose key is filled in afterwards.
struct PostUpdate {
  nb::object record;
  int relation;
};

void insert(SessionCore& s, nb::handle obj, std::vector<PostUpdate>& post);

void forget_kept(const char* table, nb::handle id) {
  if (!table) row_cache::forget_all();
  else if (id.is_none()) row_cache::forget_table(table);
  else row_cache::forget(table, id);
}

}  // namespace

void forget_kept(SessionCore& s, const char* table, nb::handle id) {
  s.forgotten.emplace_back(table, nb::borrow(id));
  forget_kept(table, id);
}

// Repeats every removal recorded since the list was last cleared, so rows that were kept again in
// between go too.
void forget_kept_again(SessionCore& s) {
  for (auto& [table, id] : s.forgotten) forget_kept(table, id);
  s.forgotten.clear();
}

namespace {

// The kept dashboard rows a write of `obj` makes stale: its own, and those of the owners
// whose collections hold it. When the owner key itself changed (`changed`), all of that
// owner table goes, as the former owner is no longer known.
void forget_kept_rows(SessionCore& s, const Mapper& m, nb::handle obj, nb::handle id,
                      const std::set<std::string>* changed) {
  nb::dict d = instance_dict(obj);
  forget_kept(s, m.table->name, id);
  for (const Mapper* owner : mappers()) {
    for (const RelationDef& r : owner->relations) {
      if (r.direction != Direction::OneToMany || &owner->target(r) != &m) continue;
      const char* table = owner->table->name;
      if (changed) {
        if (changed->count(r.column)) forget_kept(s, table, nb::none());
      } else {
        nb::object fk = dict_get(d, r.column.c_str());
        if (fk.is_valid() && !fk.is_none()) forget_kept(s, table, fk);
      }
    }
  }
}

void sync_many_to_one(SessionCore& s, nb::handle obj, const Mapper& m, const RelationDef& r, RecordState& st,
                      std::vector<PostUpdate>& post, int ri, bool inserting) {
  nb::dict d = instance_dict(obj);
  nb::object v = dict_get(d, r.key.c_str());
  if (!v.is_valid()) return;
  nb::object fk;
  if (v.is_none()) {
    // None from a plain read is not a change. Without this test, a relation once loaded as None
    // would overwrite a key the caller has since put in the foreign key column directly.
    if (!st.rel_changed.count(r.key)) return;
    fk = nb::none();
  } else {
    RecordState& vs = state_of(v);
    if (!vs.persistent) {
      // The related record is higher up in this same chain of inserts and has no key yet. With A
      // pointing to B and B to A, inserting A first inserts B, which finds A here, is written
      // without A's key and joins the post list.
      if (vs.inserting) {
        post.push_back({nb::borrow(obj), ri});
        return;
      }
      insert(s, v, post);
    }
    const Mapper& tm = m.target(r);
    fk = dict_get(instance_dict(v), tm.column(tm.pk).name);
    if (!fk.is_valid()) fk = nb::none();
  }
  nb::object current = dict_get(d, r.column.c_str());
  // An equal key leaves the column alone, so naming the same owner again causes no UPDATE.
  // insert() needs no mark, as it writes every column present in the dict.
  if (!current.is_valid() || !current.equal(fk)) {
    d[r.column.c_str()] = fk;
    if (!inserting) st.modified.insert(r.column);
  }
}

void insert(SessionCore& s, nb::handle obj, std::vector<PostUpdate>& post) {
  RecordState& st = state_of(obj);
  if (st.persistent || st.inserting) return;
  // Set before the relations are followed, so that sync_many_to_one recognises a circle instead of
  // recursing without end.
  st.inserting = true;
  Mapper& m = mapper_of(obj);
  for (size_t ri = 0; ri < m.relations.size(); ++ri) {
    const RelationDef& r = m.relations[ri];
    if (r.direction == Direction::ManyToOne) sync_many_to_one(s, obj, m, r, st, post, static_cast<int>(ri), true);
  }
  nb::dict d = instance_dict(obj);
  std::string names, marks;
  std::vector<Value> values;
  bool pk_given = false;
  for (size_t i = 0; i < m.table->columns.size(); ++i) {
    const auto& c = m.table->columns[i];
    nb::object v = dict_get(d, c.name);
    // An absent column gets its default, which is also stored in the record, or is left out so
    // that the table's own default applies. A missing or None primary key is left out as well;
    // SQLite then assigns the rowid, which is read back below.
    if (!v.is_valid()) {
      if (c.primary_key) continue;
      switch (c.fill) {
        case ravo::db::Default::UtcNow: v = utc_now(); break;
        case ravo::db::Default::EmptyObject: v = nb::dict(); break;
        case ravo::db::Default::True: v = nb::bool_(true); break;
        case ravo::db::Default::False: v = nb::bool_(false); break;
        default: continue;
      }
      d[c.name] = v;
    } else if (c.primary_key && v.is_none()) {
      continue;
    }
    if (c.primary_key) pk_given = true;
    values.push_back(to_db(m, static_cast<int>(i), v));
    if (!names.empty()) {
      names += ", ";
      marks += ", ";
    }
    names += quote(c.name);
    marks += "?";
  }
  std::string sql = "INSERT INTO " + quote(m.table->name) +
                    (names.empty() ? std::string(" DEFAULT VALUES") : " (" + names + ") VALUES (" + marks + ")");
  s.begin_if_needed();
  auto& c = s.connection();
  int64_t rowid = engine_call([&] {
    c.execute(sql, values);
    return c.last_insert_rowid();
  });
  const char* pkname = m.column(m.pk).name;
  if (!pk_given) d[pkname] = nb::int_(rowid);
  st.persistent = true;
  st.new_in_txn = true;
  st.inserting = false;
  st.expired = false;
  st.modified.clear();
  st.rel_changed.clear();
  st.identity = identity_key(m, d[pkname]);
  s.identity[st.identity] = obj;
  forget_kept_rows(s, m, obj, d[pkname], nullptr);
}

void update(SessionCore& s, nb::handle obj, std::vector<PostUpdate>& post) {
  RecordState& st = state_of(obj);
  Mapper& m = mapper_of(obj);
  for (size_t ri = 0; ri < m.relations.size(); ++ri) {
    const RelationDef& r = m.relations[ri];
    if (r.direction == Direction::ManyToOne && st.rel_changed.count(r.key))
      sync_many_to_one(s, obj, m, r, st, post, static_cast<int>(ri), false);
  }
  st.rel_changed.clear();
  if (st.modified.empty()) return;
  nb::dict d = instance_dict(obj);
  std::string sets;
  std::vector<Value> values;
  for (size_t i = 0; i < m.table->columns.size(); ++i) {
    const auto& c = m.table->columns[i];
    if (!st.modified.count(c.name)) continue;
    nb::object v = dict_get(d, c.name);
    values.push_back(to_db(m, static_cast<int>(i), v.is_valid() ? nb::handle(v) : nb::none()));
    if (!sets.empty()) sets += ", ";
    sets += quote(c.name) + " = ?";
  }
  // The key comes from the identity and not from the attribute, so the row is found even if the
  // key attribute was changed. It is the last value because WHERE follows SET.
  values.push_back(to_db(m, m.pk, nb::borrow<nb::tuple>(st.identity)[1]));
  std::string sql = "UPDATE " + quote(m.table->name) + " SET " + sets + " WHERE " + quote(m.column(m.pk).name) + " = ?";
  s.begin_if_needed();
  auto& c = s.connection();
  engine_call([&] { c.execute(sql, values); });
  forget_kept_rows(s, m, obj, nb::borrow<nb::tuple>(st.identity)[1], &st.modified);
  st.modified.clear();
}

// Follows loaded relationships: related records join the session, and the records of a
// one-to-many collection point back to its owner.
void cascade(SessionCore& s) {
  std::vector<nb::object> work;
  for (nb::handle obj : s.pending) work.push_back(nb::borrow(obj));
  for (auto [k, v] : s.identity) work.push_back(nb::borrow(v));
  // Records can refer to each other in circles; this set makes sure that each is handled once.
  std::set<PyObject*> seen;
  while (!work.empty()) {
    nb::object obj = work.back();
    work.pop_back();
    if (!seen.insert(obj.ptr()).second) continue;
    Mapper& m = mapper_of(obj);
    nb::dict d = instance_dict(obj);
    if (nb::object waiting = dict_get(d, kBackrefKey); waiting.is_valid()) {
      // Removed because flush takes the presence of this entry as a sign of unwritten changes.
      PyDict_DelItemString(d.ptr(), kBackrefKey);
      for (nb::handle other : waiting) {
        attach(s, other);
        work.push_back(nb::borrow(other));
      }
    }
    for (auto& r : m.relations) {
      nb::object v = dict_get(d, r.key.c_str());
      if (!v.is_valid() || v.is_none()) continue;
      if (r.direction == Direction::ManyToOne) {
        if (!is_record(v)) continue;
        attach(s, v);
        work.push_back(v);
      } else {
        for (nb::handle child : v) {
          if (!is_record(child)) continue;
          attach(s, child);
          nb::dict cd = instance_dict(child);
          nb::object back = dict_get(cd, r.inverse.c_str());
          // Covers children that entered the collection through list operations which do not set
          // the back reference, such as slice assignment.
          if (!back.is_valid() || !back.is(obj)) {
            cd[r.inverse.c_str()] = obj;
            state_of(child).rel_changed.insert(r.inverse);
          }
          work.push_back(nb::borrow(child));
        }
      }
    }
  }
}

}  // namespace

void flush(SessionCore& s) {
  if (s.flushing) return;
  bool dirty = nb::len(s.pending) > 0;
  if (!dirty) {
    for (auto [k, v] : s.identity) {
      RecordState& st = state_of(v);
      if (!st.modified.empty() || !st.rel_changed.empty()) {
        dirty = true;
        break;
      }
      // A loaded collection may have gained records.
      Mapper& m = mapper_of(v);
      nb::dict d = instance_dict(v);
      if (PyDict_GetItemString(d.ptr(), kBackrefKey)) dirty = true;
      // Additions to a loaded collection leave no mark on its owner, so its mere presence counts
      // as a possible change. If nothing was added, the steps below find nothing to write.
      for (auto& r : m.relations)
        if (r.direction == Direction::OneToMany && PyDict_GetItemString(d.ptr(), r.key.c_str())) dirty = true;
      if (dirty) break;
    }
  }
  if (!dirty) return;
  s.flushing = true;
  nb::list todo;
  try {
    cascade(s);
    std::vector<PostUpdate> post;
    todo = s.pending;
    s.pending = nb::list();
    for (nb::handle obj : todo) insert(s, obj, post);
    // A copied list, since update() can insert a related record and so add to the identity map
    // during the walk.
    nb::list held = nb::borrow<nb::list>(nb::steal(PyDict_Values(s.identity.ptr())));
    for (nb::handle obj : held) {
      RecordState& st = state_of(obj);
      if (!st.modified.empty() || !st.rel_changed.empty()) update(s, obj, post);
    }
    for (auto& p : post) {
      Mapper& m = mapper_of(p.record);
      RecordState& st = state_of(p.record);
      // insert() cleared this mark, and update() copies keys only for marked relations. By now the
      // related record has its key, so nothing is deferred again.
      st.rel_changed.insert(m.relations[static_cast<size_t>(p.relation)].key);
      std::vector<PostUpdate> none;
      update(s, p.record, none);
    }
    s.flushing = false;
  } catch (...) {
    s.flushing = false;
    // A failed write leaves nothing of the transaction; the records return to what a
    // rollback gives, and those that were waiting to be written leave the session.
    for (nb::handle obj : todo) {
      RecordState& st = state_of(obj);
      if (!st.persistent) {
        st.set_session(nb::none());
        st.inserting = false;
      }
    }
    // A failing rollback is swallowed so that the caller gets the error of the write.
    try {
      db_rollback(s);
    } catch (...) {
    }
    rollback_records(s, false);
    throw;
  }
}

}  // namespace ravo::py::dbi
