#include "search.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "status.h"
#include "timedate.h"

namespace notes {
namespace {

// Notes in a row whose items were read (or not) before a search that lists
// headers changes how it reads the rows: a routine that reads every note's
// items keeps the row cursor, one that reads none goes on over the header
// index, and each occasional read the other way costs one row fetched alone.
constexpr int kNotesBeforeSwitch = 16;

// A search with a since time reads the notes selected through the time
// index by ID when they are at most this share of the note ID range (note
// IDs step by 4, so the range over 4 stands for the count), or this many;
// more are read by the streaming scan, which reads every row once and in
// order. Measured on 200,000 notes of 1.4 KB, changed notes spread evenly
// (a module export of them, CPU seconds, by ID against the scan): 1% 0.02
// against 0.17, 10% 0.17 against 0.22, 20% 0.35 against 0.28, 25% 0.45
// against 0.29, 50% 0.9 to 1.1 against 0.5 to 0.6. A row read alone costs
// about as much as four rows of the scan with what is done with it, so the
// two cost the same near one note in eight. The selected IDs are held
// sorted, so the list never outgrows the share.
constexpr NOTEID kSelectedShare = 8;
constexpr size_t kSelectedAtLeast = 256;

// Offers a search's current row to NSFNoteOpenExt for as long as the action
// routine runs, and puts back what an enclosing search offered.
class OfferedRow {
 public:
  OfferedRow(Database* db, CursorNote* row) : db_(db), outer_(db->cursor_note) {
    db->cursor_note = row;
  }
  ~OfferedRow() { db_->cursor_note = outer_; }
  OfferedRow(const OfferedRow&) = delete;
  OfferedRow& operator=(const OfferedRow&) = delete;

 private:
  Database* db_;
  CursorNote* outer_;
};

struct SearchRun {
  const std::shared_ptr<Database>& db;
  const NoteFilter& filter;
  WORD class_mask;
  bool all_times;
  uint64_t since_key;
  NSFSEARCHPROC action;
  void* parameter;

  // Visits the note of the row `stmt` stands on (columns id, class, unid,
  // modified, deleted, then items unless `header_only`) when it qualifies.
  // Sets *visited when the routine ran, *items_read to whether it read any
  // items meanwhile, and *last to the row's note ID.
  STATUS VisitRow(sqlite3_stmt* stmt, bool header_only, bool* visited, bool* items_read,
                  NOTEID* last) const {
    *visited = *items_read = false;
    // Every row is read and checked, so that no value out of its range is
    // passed over by a condition in SQL or cut short into another one.
    CursorNote row;
    STATUS read = Database::HeaderFromRow(stmt, &row.header);
    if (read != kOk) return read;
    const NoteHeader& header = row.header;
    *last = header.id;
    if (header.deleted || !(header.note_class & class_mask)) return kOk;
    // Compared here rather than in SQL: a date alone stands for the start
    // of its day, on either side.
    if (!all_times && CompareKey(header.modified) <= since_key) return kOk;
    row.header_only = header_only;
    if (!header_only) {
      read = Database::ItemsFromRow(stmt, 5, &row.items, &row.size);
      // Items that are damaged stop the search only when it needs them (a
      // formula); else the note is visited, and fails when they are asked
      // for, as it does when the search reads headers alone.
      if (read != kOk && filter) return read;
      if (read != kOk) row.header_only = true;
    }
    bool match = true;
    if (filter) {
      read = OpenNote::FromRow(db, header, row.items, row.size, &row.decoded);
      if (read != kOk) return read;
      match = filter(*row.decoded);
    }
    if (!match && all_times) return kOk;
    SEARCH_MATCH m;
    std::memset(&m, 0, sizeof m);
    m.ID.File = header.unid.File;
    m.ID.Note = header.unid.Note;
    m.ID.NoteID = header.id;
    m.OriginatorID.File = header.unid.File;
    m.OriginatorID.Note = header.unid.Note;
    m.OriginatorID.Sequence = 1;
    m.OriginatorID.SequenceTime = header.modified;
    m.NoteClass = header.note_class;
    m.SERetFlags = match ? SE_FMATCH : 0;
    *visited = true;
    const uint64_t reads = db->item_reads;
    OfferedRow offered(db.get(), &row);
    const STATUS result = action(parameter, &m, nullptr);
    *items_read = db->item_reads != reads;
    return result;
  }

  // Reads the notes of `ids` (ascending) one row at a time.
  STATUS VisitByIds(const std::vector<NOTEID>& ids) const {
    // A statement of its own: the action routine opens notes through the
    // database's shared statements while this one stands on a row.
    Statement by_id;
    if (!by_id.Prepare(db->sqlite(), "SELECT id, class, unid, modified, deleted, items"
                                     " FROM notes WHERE id = ?1"))
      return kErrDatabaseRead;
    for (NOTEID id : ids) {
      ResetOnExit reset(by_id.get());
      sqlite3_bind_int64(by_id.get(), 1, id);
      const int rc = sqlite3_step(by_id.get());
      if (rc == SQLITE_DONE) continue;
      if (rc != SQLITE_ROW) return kErrDatabaseRead;
      bool visited, items_read;
      NOTEID last;
      const STATUS status = VisitRow(by_id.get(), false, &visited, &items_read, &last);
      if (status != kOk) return status;
    }
    return kOk;
  }

  // Reads every row in note-ID order. With `adaptive`, changes between the
  // rows and the header index as the routine reads items or not (see
  // kNotesBeforeSwitch); the rows come first, so that a routine that reads
  // every note's items gets each row read once, as without the index.
  STATUS Scan(bool adaptive) const {
    // Statements of their own: the action routine opens notes through the
    // database's shared statements while these step. The rows statement
    // reads the items too, so that the filter and the note that the routine
    // opens share one read of the row.
    Statement rows, headers;
    if (!rows.Prepare(db->sqlite(), "SELECT id, class, unid, modified, deleted, items"
                                    " FROM notes WHERE id >= ?1 ORDER BY id"))
      return kErrDatabaseRead;
    if (adaptive && !headers.Prepare(db->sqlite(),
                                     "SELECT id, class, unid, modified, deleted FROM notes"
                                     " INDEXED BY notes_headers WHERE id >= ?1 ORDER BY id"))
      return kErrDatabaseRead;
    bool header_only = false;
    sqlite3_stmt* cursor = rows.get();
    sqlite3_bind_int64(cursor, 1, INT64_MIN);
    int against = 0;  // visited notes in a row that would rather be read the other way
    int rc;
    while ((rc = sqlite3_step(cursor)) == SQLITE_ROW) {
      bool visited, items_read;
      NOTEID last = 0;
      const STATUS status = VisitRow(cursor, header_only, &visited, &items_read, &last);
      if (status != kOk) return status;
      if (!adaptive || !visited) continue;
      against = items_read == header_only ? against + 1 : 0;
      if (against < kNotesBeforeSwitch) continue;
      // Goes on after this note with the other statement.
      against = 0;
      sqlite3_reset(cursor);
      header_only = !header_only;
      cursor = header_only ? headers.get() : rows.get();
      sqlite3_bind_int64(cursor, 1, int64_t(last) + 1);
    }
    const bool done = rc == SQLITE_DONE;
    sqlite3_reset(rows.get());
    if (adaptive) sqlite3_reset(headers.get());
    return done ? kOk : kErrDatabaseRead;
  }
};

}  // namespace

STATUS Search(const std::shared_ptr<Database>& db, const NoteFilter& filter, WORD class_mask,
              const TIMEDATE& since, NSFSEARCHPROC action, void* parameter) {
  const bool all_times = IsWildcard(since);
  const SearchRun run{db, filter, class_mask, all_times, CompareKey(since), action, parameter};
  if (!all_times && db->has_modified_index()) {
    NOTEID max_id;
    STATUS status = db->MaxNoteId(&max_id);
    if (status != kOk) return status;
    const size_t limit = std::max<size_t>(kSelectedAtLeast, max_id / 4 / kSelectedShare);
    std::vector<NOTEID> ids;
    bool few;
    status = db->ModifiedAfter(run.since_key, limit, &ids, &few);
    if (status != kOk) return status;
    if (few) return run.VisitByIds(ids);
  }
  // Headers alone are enough until the routine asks for items; a filter
  // reads every note's items.
  return run.Scan(all_times && !filter && db->has_header_index());
}

}  // namespace notes
