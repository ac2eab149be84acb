// The database file: one SQLite file per Notes database.
//
// Schema (format "libnotes-standin", version 1):
//   meta(key TEXT PRIMARY KEY, value)        format, version, title
//   notes(id INTEGER PRIMARY KEY, class, unid BLOB(16), modified, deleted, items BLOB)
//     indexed by (class, id), so that design notes are found without a scan
//   objects(id INTEGER PRIMARY KEY, type, class, data BLOB)
//   view_index(view INTEGER PRIMARY KEY, note_ids BLOB)   a view's entries in order
//   view_categories(view, position, level, label)         its category rows' values
// and two optional indexes of `notes`, written by the builder and used when
// present (a file without them is read by scanning the rows):
//   notes_headers(id, class, unid, modified, deleted)   the headers alone, so
//     that a listing of headers does not read the items
//   notes_by_modified(kModifiedKey)   the notes modified after a time
// `modified` holds the TIMEDATE as TimeKey(); `items` the EncodeItems() blob;
// `unid` the 16 UNID bytes in memory order (File part, then Note part);
// `note_ids` the entries' NOTEIDs as little-endian DWORDs, category rows with
// NOTEID_CATEGORY set. Views are indexed when the database is built.
#ifndef LIBNOTES_STORE_H_
#define LIBNOTES_STORE_H_

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "notes/types.h"

namespace notes {

struct CollectionEntry;
struct CursorNote;

constexpr const char* kFormatName = "libnotes-standin";
constexpr int kFormatVersion = 1;

constexpr const char* kHeaderIndexName = "notes_headers";
constexpr const char* kModifiedIndexName = "notes_by_modified";
// The key of notes_by_modified: the stored time key, or -1 for a value that
// is none (not an integer, or negative). It is never below CompareKey() of
// the note's time, so `key > CompareKey(since)` takes in every note modified
// after `since` (and, for a date alone on that very day, a few more, which
// the search checks again).
#define kModifiedKey \
  "iif(typeof(modified) = 'integer' AND modified >= 0, modified, -1)"

struct NoteHeader {
  NOTEID id = 0;
  WORD note_class = NOTE_CLASS_DOCUMENT;
  UNID unid = {};
  TIMEDATE modified = {};
  bool deleted = false;
};

// A prepared statement, finalized on destruction.
class Statement {
 public:
  Statement() = default;
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool Prepare(sqlite3* db, const char* sql) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) ==
           SQLITE_OK;
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Resets a statement when a scope ends, so that its read lock ends too.
class ResetOnExit {
 public:
  explicit ResetOnExit(sqlite3_stmt* s) : s_(s) {}
  ~ResetOnExit() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

 private:
  sqlite3_stmt* s_;
};

// A view's stored index, open for reading: each read copies its entries
// straight out of the database file into the caller's memory.
class ViewIndexReader {
 public:
  ~ViewIndexReader() { sqlite3_blob_close(blob_); }
  ViewIndexReader(const ViewIndexReader&) = delete;
  ViewIndexReader& operator=(const ViewIndexReader&) = delete;

  uint64_t size() const { return size_; }

  // Copies entries [first, first + count) (from 0) into `ids`, which holds
  // `count` NOTEIDs. kErrBadArgument for a range beyond the end.
  STATUS Read(uint64_t first, uint64_t count, NOTEID* ids);

 private:
  friend class Database;
  ViewIndexReader() = default;
  sqlite3_blob* blob_ = nullptr;
  uint64_t size_ = 0;
};

// An open database, read-only. Shared by its handle and by the notes,
// searches and collections opened in it.
class Database {
 public:
  // Opens the file at `path` for reading only: no file is left beside it and
  // a read-only folder will do. Returns kErrNoSuchFile, kErrNotADatabase
  // (also for a schema that is not ours: a view or a virtual table in place
  // of a table, other columns), kErrDatabaseVersion, or kErrUnsavedLog for a
  // WAL-mode file whose log holds changes not yet written into it.
  static STATUS Open(const std::string& path, std::shared_ptr<Database>* out);
  ~Database();

  sqlite3* sqlite() const { return db_; }
  const std::string& title() const { return title_; }

  // Reads one note's header and its items blob (a pointer valid until the
  // next call on this database). With `items_damaged`, a note whose header
  // reads but whose items column is no blob is kOk with *items_damaged set
  // (and no blob); without it, kErrDamagedData.
  STATUS ReadNote(NOTEID id, NoteHeader* header, const unsigned char** items, size_t* size,
                  bool* items_damaged = nullptr);

  // Reads object `id`: its type, class and size.
  STATUS ObjectInfo(DWORD id, WORD* type, WORD* object_class, DWORD* size);

  // Copies object `id`'s bytes to `out` in pieces.
  STATUS CopyObject(DWORD id, std::FILE* out);

  // The stored index of view note `view_id`: its entries' NOTEIDs in order.
  // kErrNoSuchView when the note is no view of this database.
  STATUS ReadViewIndex(NOTEID view_id, std::vector<NOTEID>* entries);

  // Opens the stored index of view note `view_id` for reading a range of
  // entries at a time (same errors as ReadViewIndex). The reader keeps the
  // database's read transaction open until it is destroyed, and must be
  // destroyed before the database.
  STATUS OpenViewIndex(NOTEID view_id, std::unique_ptr<ViewIndexReader>* out);

  // The values of a view's category rows, by position.
  STATUS ReadViewCategories(NOTEID view_id, std::vector<CollectionEntry>* categories);

  bool has_header_index() const { return has_header_index_; }
  bool has_modified_index() const { return has_modified_index_; }

  // The IDs of the notes whose modified index key is after `key` (see
  // kModifiedKey), ascending, with *few set, when there are at most `limit`
  // of them; else none, *few false. Without the index, none, *few false.
  STATUS ModifiedAfter(uint64_t key, size_t limit, std::vector<NOTEID>* ids, bool* few);

  // The highest note ID (0 when there are no notes).
  STATUS MaxNoteId(NOTEID* id);

  // Items read from the store or decoded since the database was opened: a
  // search tells from it whether its routine asked for a note's items.
  uint64_t item_reads = 0;

  // The note that a search stands on while its action routine runs, or null:
  // opening that note takes its row from here rather than reading it again.
  CursorNote* cursor_note = nullptr;

  // Fills a header from a `notes` row whose first columns are
  // id, class, unid, modified, deleted. kErrDamagedData when a value is not
  // of its type or out of its range (a note ID beyond 32 bits, a negative
  // time key), which would otherwise be cut short into another value.
  static STATUS HeaderFromRow(sqlite3_stmt* row, NoteHeader* header);

  // The items blob in `column` of a `notes` row (valid until the row moves).
  static STATUS ItemsFromRow(sqlite3_stmt* row, int column, const unsigned char** items,
                             size_t* size);

 private:
  Database() = default;
  sqlite3* db_ = nullptr;
  std::string title_;
  bool has_header_index_ = false;
  bool has_modified_index_ = false;
  Statement read_note_;
  Statement object_info_;
};

// The database file of a builder: writes a new file in one transaction.

// Writes a new database file. The builder's side of the store.
class DatabaseWriter {
 public:
  ~DatabaseWriter();
  // Creates `path` (which must not exist yet) with the schema. On failure,
  // *reason (when given) says why in words: the system's text for the error
  // of the file ("No such file or directory"), else SQLite's.
  static STATUS Create(const std::string& path, const std::string& title,
                       std::unique_ptr<DatabaseWriter>* out, std::string* reason = nullptr);
  STATUS AddNote(const NoteHeader& header, const std::string& items_blob);
  // Adds an object and returns its ID in *id.
  STATUS AddObject(WORD type, WORD object_class, const std::string& data, DWORD* id);
  STATUS AddViewIndex(NOTEID view_id, const std::vector<CollectionEntry>& entries);
  // Ends the transaction; Begin starts another one.
  STATUS Commit();
  // Why the last call failed, in words, as for Create.
  std::string FailureReason() const;
  STATUS Begin();
  // Writes the finished file at `path` through to the disk; on failure
  // *reason (when given) holds the system's text for the error.
  static STATUS FlushToDisk(const std::string& path, std::string* reason = nullptr);

 private:
  DatabaseWriter() = default;
  // Opens `path` and writes the schema and the header; Create's work.
  STATUS CreateSchema(const std::string& path, const std::string& title);
  sqlite3* db_ = nullptr;
  Statement add_note_;
  Statement add_object_;
};

}  // namespace notes

#endif  // LIBNOTES_STORE_H_
