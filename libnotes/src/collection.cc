/*
 * Finds view design notes and computes view indexes from the notes stored in the database.
 * FindDesignNote scans the undeleted design notes of one class in note ID order and returns the
 * first whose title or alias matches. ComputeViewIndex compiles the view's selection formula and
 * keeps the class 1 notes that match it. It expands each kept note into one row per combination of
 * categorized values, sorts the rows by the keyed columns, and then emits a category row wherever
 * a categorized value changes. Collection::Open only attaches the stored index reader that the
 * database keeps for the view.
 */
#include "collection.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "formula.h"
#include "item_values.h"
#include "note.h"
#include "status.h"
#include "timedate.h"

namespace notes {
namespace {

// One column value: missing values order first, then numbers, times and
// texts (without regard to case).
struct Key {
  // The enum order is the sort order between kinds, so CompareKeys can order two keys of different
  // kinds by comparing kind alone.
  enum Kind { kMissing, kNumber, kTime, kText } kind = kMissing;
  double number = 0;
  uint64_t time = 0;
  std::string text;   // lower-cased, for ordering
  std::string label;  // as stored, for category rows
};

// Returns -1, 0 or 1. Keys of one kind compare by value, and texts compare by their lower-cased
// form, so "Apple" and "apple" are equal here even though their labels differ.
int CompareKeys(const Key& a, const Key& b) {
  if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
  switch (a.kind) {
    case Key::kMissing: return 0;
    case Key::kNumber: return a.number < b.number ? -1 : a.number > b.number;
    case Key::kTime: return a.time < b.time ? -1 : a.time > b.time;
    case Key::kText: {
      const int c = a.text.compare(b.text);
      return c < 0 ? -1 : c > 0;
    }
  }
  return 0;
}

std::string NumberLabel(double d) {
  char buf[64];
  // With up to 15 significant digits, 0.1 is labelled "0.1" and 1e20 is labelled "1e+20".
  std::snprintf(buf, sizeof buf, "%.15g", d);
  return buf;
}

// The values of item `name` as keys: one per list entry, one missing key
// when the item is absent or empty.
std::vector<Key> ColumnKeys(const OpenNote& note, const std::string& name) {
  std::vector<Key> keys;
  const int index = note.FindItem(name.data(), name.size(), -1);
  ItemValues values;
  // An item that is absent or cannot be decoded yields no keys, and the missing key added below
  // stands in for it.
  if (index >= 0 && DecodeItemValues(note.items()[size_t(index)], &values)) {
    for (std::string& text : values.texts) {
      // Empty texts are skipped, so a text list ["b", "", "A"] gives two keys, "b" and "a", whose
      // labels are "b" and "A".
      if (text.empty()) continue;
      Key k;
      k.kind = Key::kText;
      k.text = LowerAscii(text);
      k.label = std::move(text);
      keys.push_back(std::move(k));
    }
    for (double v : values.numbers) {
      Key k;
      k.kind = Key::kNumber;
      k.number = v;
      k.label = NumberLabel(v);
      keys.push_back(std::move(k));
    }
    for (const TIMEDATE& t : values.times) {
      Key k;
      k.kind = Key::kTime;
      k.time = CompareKey(t);
      k.label = FormatTime(t);
      keys.push_back(std::move(k));
    }
  }
  // Every note gets at least one key per column, which keeps each row's keys aligned with the
  // keyed columns.
  if (keys.empty()) keys.emplace_back();
  return keys;
}

struct Row {
  NOTEID id;
  std::vector<Key> keys;  // one per sorted or categorized column
};

}  // namespace

STATUS FindDesignNote(Database* db, const std::string& name, WORD note_class,
                      const char* flags_pattern, NOTEID* id) {
  std::string excluded;
  // A null or empty pattern excludes nothing. "-P" excludes notes whose flags contain P, and any
  // other first character is rejected.
  if (flags_pattern && *flags_pattern) {
    if (flags_pattern[0] != '-') return kErrFlagPattern;
    excluded = flags_pattern + 1;
  }
  Statement s;
  if (!s.Prepare(db->sqlite(), "SELECT id, items FROM notes WHERE class = ? AND deleted = 0"
                               " ORDER BY id"))
    return kErrDatabaseRead;
  sqlite3_bind_int(s.get(), 1, note_class);
  const std::string wanted = LowerAscii(name);
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    DecodedItems items;
    // Notes whose items or view design cannot be decoded are skipped rather than failing the
    // search.
    if (!DecodeItems(static_cast<const unsigned char*>(sqlite3_column_blob(s.get(), 1)),
                     size_t(sqlite3_column_bytes(s.get(), 1)), &items))
      continue;
    ViewDesign design;
    if (!ViewDesignFromItems(items.items, &design)) continue;
    bool matches = LowerAscii(design.title) == wanted;
    for (const auto& alias : design.aliases) matches = matches || LowerAscii(alias) == wanted;
    // find_first_of on an empty exclusion set finds nothing, so no note is left out when there is
    // no pattern.
    if (!matches || design.flags.find_first_of(excluded) != std::string::npos) continue;
    const sqlite3_int64 found = sqlite3_column_int64(s.get(), 0);
    // The match must fit a 32-bit NOTEID and not be 0. Because rows come in ID order, the lowest
    // matching ID wins.
    if (found < 1 || found > 0xFFFFFFFF) return kErrDamagedData;
    *id = NOTEID(found);
    return kOk;
  }
  return rc == SQLITE_DONE ? kErrNoSuchView : kErrDatabaseRead;
}

STATUS ComputeViewIndex(const std::shared_ptr<Database>& db, NOTEID view_id,
                        std::vector<CollectionEntry>* entries) {
  std::unique_ptr<OpenNote> view_note;
  STATUS status = OpenNote::Open(db, view_id, &view_note);
  if (status != kOk) return status;
  ViewDesign design;
  if (view_note->header().note_class != NOTE_CLASS_VIEW) return kErrNoSuchView;
  try {
    // The items of a note are read at their first use, and fail there.
    if (!ViewDesignFromItems(view_note->items(), &design)) return kErrNoSuchView;
  } catch (const StatusError& e) {
    return e.status;
  }
  CompileError error;
  auto selection = CompileFormula(design.selection, &error);
  if (!selection) return error.code;

  // The columns that order the view, in order.
  std::vector<const ViewColumn*> keyed;
  for (const ViewColumn& c : design.columns)
    if (c.categorized || c.sort != ViewColumn::kNone) keyed.push_back(&c);

  std::vector<Row> rows;
  Statement s;
  if (!s.Prepare(db->sqlite(), "SELECT id, class, unid, modified, deleted, items FROM notes"
                               " WHERE class = 1 AND deleted = 0 ORDER BY id"))
    return kErrDatabaseRead;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    NoteHeader header;
    const unsigned char* items;
    size_t size;
    std::unique_ptr<OpenNote> note;
    status = Database::HeaderFromRow(s.get(), &header);
    if (status == kOk) status = Database::ItemsFromRow(s.get(), 5, &items, &size);
    if (status == kOk) status = OpenNote::FromRow(db, header, items, size, &note);
    if (status != kOk) return status;
    // Notes the selection rejects produce no rows. A failure to read any row aborts the whole
    // index instead of skipping the note.
    if (!selection->Matches(*note, design.title)) continue;
    // A document stands once under each value of each categorized column.
    std::vector<std::vector<Key>> combinations(1);
    for (const ViewColumn* c : keyed) {
      std::vector<Key> keys = ColumnKeys(*note, c->item);
      // Only categorized columns multiply rows; a sorted column keys on its first value alone. For
      // example, categorized values x and y with sorted values 1 and 2 give two rows, (x,1) and
      // (y,1).
      if (!c->categorized) keys.resize(1);
      std::vector<std::vector<Key>> next;
      for (const auto& prefix : combinations)
        for (const Key& k : keys) {
          next.push_back(prefix);
          next.back().push_back(k);
        }
      combinations = std::move(next);
    }
    for (auto& keys : combinations) rows.push_back(Row{note->header().id, std::move(keys)});
  }
  if (rc != SQLITE_DONE) return kErrDatabaseRead;

  // Descending columns negate the comparison, and the note ID breaks ties. Because the sort is
  // stable, duplicate combinations for one note keep their original order.
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    for (size_t i = 0; i < keyed.size(); ++i) {
      int c = CompareKeys(a.keys[i], b.keys[i]);
      if (keyed[i]->sort == ViewColumn::kDescending) c = -c;
      if (c != 0) return c < 0;
    }
    return a.id < b.id;
  });

  entries->clear();
  DWORD category_number = 0;
  const Row* previous = nullptr;
  for (const Row& row : rows) {
    // A category row for each categorized level whose value changes here.
    bool changed = previous == nullptr;
    int level = 0;
    for (size_t i = 0; i < keyed.size(); ++i) {
      if (!keyed[i]->categorized) continue;
      // On the first row changed is already true, so the null previous is never dereferenced. Once
      // an outer level changes, every inner categorized level gets a new category row too: rows
      // (x,p), (x,q), (y,q) give category rows x, p, q, then y and q again.
      changed = changed || CompareKeys(previous->keys[i], row.keys[i]) != 0;
      if (changed) {
        CollectionEntry category;
        // Category IDs are numbered from 1 in output order, kept to 31 bits and marked with
        // NOTEID_CATEGORY.
        category.id = NOTEID_CATEGORY | (++category_number & 0x7FFFFFFF);
        category.label = row.keys[i].label;
        category.level = level;
        entries->push_back(std::move(category));
      }
      ++level;
    }
    CollectionEntry entry;
    entry.id = row.id;
    // Level counts only the categorized columns, so a document sits one level below its innermost
    // category.
    entry.level = level;
    entries->push_back(std::move(entry));
    previous = &row;
  }
  return kOk;
}

STATUS Collection::Open(const std::shared_ptr<Database>& db, NOTEID view_id,
                        std::unique_ptr<Collection>* out) {
  // `out` is set only on success and is left untouched when the index cannot be opened.
  std::unique_ptr<Collection> collection(new Collection);
  collection->db_ = db;
  const STATUS status = db->OpenViewIndex(view_id, &collection->index_);
  if (status != kOk) return status;
  *out = std::move(collection);
  return kOk;
}

}  // namespace notes
