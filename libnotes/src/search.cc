#include "search.h"

#include <cstring>

#include "status.h"
#include "timedate.h"

namespace notes {
namespace {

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

}  // namespace

STATUS Search(const std::shared_ptr<Database>& db, const NoteFilter& filter, WORD class_mask,
              const TIMEDATE& since, NSFSEARCHPROC action, void* parameter) {
  const bool all_times = IsWildcard(since);
  // A statement of its own: the action routine opens notes through the
  // database's shared statements while this one steps. It reads the items
  // too, so that the filter and the note that the routine opens share one
  // read of the row.
  Statement cursor;
  if (!cursor.Prepare(db->sqlite(),
                      "SELECT id, class, unid, modified, deleted, items FROM notes ORDER BY id"))
    return kErrDatabaseRead;
  // Compared here rather than in SQL: a date alone stands for the start of
  // its day, on either side.
  const uint64_t since_key = CompareKey(since);
  int rc;
  while ((rc = sqlite3_step(cursor.get())) == SQLITE_ROW) {
    // Every row is read and checked, so that no value out of its range is
    // passed over by a condition in SQL or cut short into another one.
    CursorNote row;
    STATUS read = Database::HeaderFromRow(cursor.get(), &row.header);
    if (read != kOk) return read;
    const NoteHeader& header = row.header;
    if (header.deleted || !(header.note_class & class_mask)) continue;
    if (!all_times && CompareKey(header.modified) <= since_key) continue;
    read = Database::ItemsFromRow(cursor.get(), 5, &row.items, &row.size);
    if (read != kOk) return read;
    bool match = true;
    if (filter) {
      read = OpenNote::FromRow(db, header, row.items, row.size, &row.decoded);
      if (read != kOk) return read;
      match = filter(*row.decoded);
    }
    if (!match && all_times) continue;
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
    OfferedRow offered(db.get(), &row);
    const STATUS result = action(parameter, &m, nullptr);
    if (result != kOk) return result;
  }
  return rc == SQLITE_DONE ? kOk : kErrDatabaseRead;
}

}  // namespace notes
