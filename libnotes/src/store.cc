/*
 * Holds the file store on SQLite. Database opens an existing file read-only and checks it before
 * trusting it: the header bytes, the exact shape of every table, the two optional indexes and the
 * meta rows. It then prepares two shared statements and serves notes' headers and items, objects,
 * view indexes and view categories. DatabaseWriter creates a new file with the schema and both
 * indexes, opens a transaction and adds rows to it. Commit ends that transaction and Begin opens
 * another; because the schema turns syncing off, FlushToDisk must follow the last Commit before
 * the file can be relied on.
 */
#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bytes.h"
#include "collection.h"
#include "status.h"
#include "timedate.h"

namespace notes {
namespace {

// Run as a single exec by CreateSchema. The rollback journal keeps the built database in one file
// with no -wal beside it, which ReadOnlyUri then opens with mode=ro.
constexpr const char* kSchema =
    "PRAGMA journal_mode=DELETE;"
    "PRAGMA foreign_keys=ON;"
    // The builder writes a file of its own and moves it into place when done;
    // it is synced once, then (FlushToDisk), not at every commit.
    "PRAGMA synchronous=OFF;"
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value) WITHOUT ROWID;"
    "CREATE TABLE notes(id INTEGER PRIMARY KEY, class INTEGER NOT NULL,"
    " unid BLOB NOT NULL, modified INTEGER NOT NULL, deleted INTEGER NOT NULL,"
    " items BLOB NOT NULL);"
    "CREATE INDEX notes_by_class ON notes(class, id);"
    "CREATE TABLE objects(id INTEGER PRIMARY KEY, type INTEGER NOT NULL,"
    " class INTEGER NOT NULL, data BLOB NOT NULL);"
    "CREATE TABLE view_index(view INTEGER PRIMARY KEY, note_ids BLOB NOT NULL);"
    "CREATE TABLE view_categories(view INTEGER NOT NULL, position INTEGER NOT NULL,"
    " level INTEGER NOT NULL, label TEXT NOT NULL, PRIMARY KEY(view, position)) WITHOUT ROWID;";

// The optional indexes: a reader uses one when the file holds it with
// exactly this definition, reads the rows when it is absent, and refuses a
// file whose object of that name is anything else (another expression, a
// partial index, a table) rather than trust what it would answer.
struct OptionalIndex {
  const char* name;
  // Compared byte for byte with the sql column of sqlite_schema, so any change to this text makes
  // files written with the old text be refused.
  const char* sql;
};
// Covers every header column, so a scan that lists headers can be answered from the index without
// reading the items of each row.
const OptionalIndex kHeaderIndex = {kHeaderIndexName,
                                    "CREATE INDEX notes_headers ON notes(id, class, unid, "
                                    "modified, deleted)"};
// kModifiedKey is joined here by literal concatenation, so it must be a string-literal macro, and
// it is the same expression that ModifiedAfter queries.
const OptionalIndex kModifiedIndex = {kModifiedIndexName,
                                      "CREATE INDEX notes_by_modified ON notes(" kModifiedKey
                                      ")"};

// 1 when `index` is in the file as ours, 0 when no object has its name, -1
// for anything else of that name.
int FindOptionalIndex(sqlite3* db, const OptionalIndex& index) {
  Statement s;
  // NOCASE matters because SQLite names ignore case: an object that differs from ours only in case
  // is caught and refused, not overlooked.
  if (!s.Prepare(db, "SELECT type, tbl_name, sql FROM sqlite_schema WHERE name = ?1"
                     " COLLATE NOCASE"))
    return -1;
  sqlite3_bind_text(s.get(), 1, index.name, -1, SQLITE_STATIC);
  int rows = 0, rc;
  bool ours = false;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    const char* type = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
    const char* table = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 1));
    const char* sql = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 2));
    // Only the first row can set ours; a second row of the same name turns it false, and the check
    // at the end refuses that case anyway.
    ours = ++rows == 1 && type && table && sql && std::strcmp(type, "index") == 0 &&
           std::strcmp(table, "notes") == 0 && std::strcmp(sql, index.sql) == 0;
  }
  // A failed step gives -1, which Open treats the same as a foreign object: the file is refused.
  if (rc != SQLITE_DONE) return -1;
  if (rows == 0) return 0;
  return rows == 1 && ours ? 1 : -1;
}

// The UNID is zeroed first, so a null blob or one of the wrong size leaves it all zero. The four
// dwords are read in the order File[0], File[1], Note[0], Note[1], four bytes each.
void UnidFromBlob(const void* blob, int size, UNID* unid) {
  std::memset(unid, 0, sizeof *unid);
  if (blob && size == 16) {
    const unsigned char* b = static_cast<const unsigned char*>(blob);
    unid->File.Innards[0] = LoadDword(b);
    unid->File.Innards[1] = LoadDword(b + 4);
    unid->Note.Innards[0] = LoadDword(b + 8);
    unid->Note.Innards[1] = LoadDword(b + 12);
  }
}

// The reverse of UnidFromBlob: 16 bytes in the same order, each dword written with PutDword.
std::string UnidToBlob(const UNID& unid) {
  std::string b;
  PutDword(&b, unid.File.Innards[0]);
  PutDword(&b, unid.File.Innards[1]);
  PutDword(&b, unid.Note.Innards[0]);
  PutDword(&b, unid.Note.Innards[1]);
  return b;
}

// An integer column's value when it lies in [low, high]; false for any other
// value or type, which a database of ours never holds there.
bool IntegerIn(sqlite3_stmt* row, int column, int64_t low, int64_t high, int64_t* value) {
  // The type is checked first, so text or a real that only looks like a number is refused rather
  // than converted by sqlite3_column_int64.
  if (sqlite3_column_type(row, column) != SQLITE_INTEGER) return false;
  *value = sqlite3_column_int64(row, column);
  return *value >= low && *value <= high;
}

// The tables of the schema, the columns each must have, exactly, and how
// many of them (from the first) make its primary key: a note ID that is not
// a key could stand on two rows.
struct TableShape {
  const char* name;
  std::vector<const char*> columns;
  int key_columns;
};

// Columns are listed in declared order, and HasOurTables matches them by position; view_categories
// alone has a two-column key, (view, position).
const TableShape kTables[] = {
    {"meta", {"key", "value"}, 1},
    {"notes", {"id", "class", "unid", "modified", "deleted", "items"}, 1},
    {"objects", {"id", "type", "class", "data"}, 1},
    {"view_index", {"view", "note_ids"}, 1},
    {"view_categories", {"view", "position", "level", "label"}, 2},
};

// True when each of our names is an ordinary table with our columns, our
// primary key and no generated columns. A view, a virtual table or a
// generated column in its place would run whatever the file says at every
// read.
bool HasOurTables(sqlite3* db) {
  Statement kind, columns;
  if (!kind.Prepare(db, "SELECT type, sql FROM sqlite_schema WHERE name = ?1 COLLATE NOCASE") ||
      !columns.Prepare(db, "SELECT name, hidden, pk FROM pragma_table_xinfo(?1)"))
    return false;
  for (const TableShape& table : kTables) {
    {
      ResetOnExit reset(kind.get());
      sqlite3_bind_text(kind.get(), 1, table.name, -1, SQLITE_STATIC);
      int rows = 0, rc;
      while ((rc = sqlite3_step(kind.get())) == SQLITE_ROW) {
        const char* type = reinterpret_cast<const char*>(sqlite3_column_text(kind.get(), 0));
        const char* sql = reinterpret_cast<const char*>(sqlite3_column_text(kind.get(), 1));
        // A virtual table also has type "table" in sqlite_schema, but its sql begins "CREATE
        // VIRTUAL TABLE", so the prefix test refuses it.
        if (++rows > 1 || !type || std::strcmp(type, "table") != 0 || !sql ||
            sqlite3_strnicmp(sql, "CREATE TABLE", 12) != 0)
          return false;
      }
      if (rc != SQLITE_DONE || rows != 1) return false;
    }
    ResetOnExit reset(columns.get());
    sqlite3_bind_text(columns.get(), 1, table.name, -1, SQLITE_STATIC);
    size_t found = 0;
    int rc;
    while ((rc = sqlite3_step(columns.get())) == SQLITE_ROW) {
      const char* name = reinterpret_cast<const char*>(sqlite3_column_text(columns.get(), 0));
      const int key = sqlite3_column_int(columns.get(), 2);
      // pk is a column's 1-based place in the primary key, or 0 when the column is not part of it.
      // For view_categories the expected values are 1, 2, 0, 0.
      const int wanted_key = int(found) < table.key_columns ? int(found) + 1 : 0;
      if (found >= table.columns.size() || !name ||
          sqlite3_stricmp(name, table.columns[found]) != 0 ||
          sqlite3_column_int(columns.get(), 1) != 0 || key != wanted_key)
        return false;
      ++found;
    }
    // Any missing column fails this count, and any extra column fails above when found passes the
    // size of the list.
    if (rc != SQLITE_DONE || found != table.columns.size()) return false;
  }
  return true;
}

// Percent-encodes a path for a "file:" URI.
std::string UriPath(const std::string& path) {
  // Letters, digits and / - . _ ~ are kept as they are; every other byte becomes %XX in upper-case
  // hex. For example, a space becomes %20, so a ? or # in a path cannot begin a query or fragment
  // of the URI.
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The URI that opens `path` for reading without leaving any file beside it.
// A file in rollback mode is read with shared locks (mode=ro). A file in WAL
// mode would get -wal and -shm files even read-only, and could not be opened
// at all in a read-only folder; it is opened as immutable, which reads the
// file alone. That is only sound when no write-ahead log holds changes not yet
// in the file: one that does is refused (kErrUnsavedLog) rather than read
// without them.
STATUS ReadOnlyUri(const std::string& path, std::string* uri) {
  // The first 100 bytes of a file are the SQLite database header.
  unsigned char header[100];
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kErrDatabaseRead;
  const ssize_t n = ::pread(fd, header, sizeof header, 0);
  ::close(fd);
  // A file shorter than the header, or one without the 16-byte magic (its trailing NUL included),
  // is refused before SQLite is handed it.
  if (n != ssize_t(sizeof header) || std::memcmp(header, "SQLite format 3", 16) != 0)
    return kErrNotADatabase;
  // Bytes 18 and 19 of the header are the file's write and read format versions; a value of 2
  // marks WAL mode.
  const bool wal = header[18] == 2 || header[19] == 2;
  if (wal) {
    struct stat log;
    // A -wal file that is missing, that stat cannot see, or that is empty holds no unsaved
    // changes, so the file is opened as immutable.
    if (::stat((path + "-wal").c_str(), &log) == 0 && log.st_size > 0) return kErrUnsavedLog;
  }
  std::string absolute = path;
  // A file: URI needs an absolute path, so a relative one is joined to the working folder. A
  // working folder longer than the buffer makes getcwd fail, and that is reported as a read error.
  if (absolute.empty() || absolute[0] != '/') {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return kErrDatabaseRead;
    absolute = std::string(cwd) + "/" + path;
  }
  // "file://" and an empty authority: a path starting with "//" stays a path.
  *uri = "file://" + UriPath(absolute) + (wal ? "?immutable=1" : "?mode=ro");
  return kOk;
}

}  // namespace

// Reads columns 0 to 4 by position, so every SELECT passed in must list id, class, unid, modified
// and deleted first. A value outside its range, or a unid that is not a 16-byte blob, makes the
// whole row damaged data.
STATUS Database::HeaderFromRow(sqlite3_stmt* row, NoteHeader* header) {
  int64_t id, note_class, modified, deleted;
  if (!IntegerIn(row, 0, 1, 0xFFFFFFFF, &id) || !IntegerIn(row, 1, 0, 0xFFFF, &note_class) ||
      sqlite3_column_type(row, 2) != SQLITE_BLOB || sqlite3_column_bytes(row, 2) != 16 ||
      !IntegerIn(row, 3, 0, INT64_MAX, &modified) || !IntegerIn(row, 4, 0, 1, &deleted))
    return kErrDamagedData;
  header->id = NOTEID(id);
  header->note_class = WORD(note_class);
  UnidFromBlob(sqlite3_column_blob(row, 2), 16, &header->unid);
  header->modified = FromTimeKey(uint64_t(modified));
  header->deleted = deleted != 0;
  return kOk;
}

// The pointer belongs to the statement and stays valid only until the statement steps again or is
// reset. An empty blob gives a size of 0.
STATUS Database::ItemsFromRow(sqlite3_stmt* row, int column, const unsigned char** items,
                              size_t* size) {
  if (sqlite3_column_type(row, column) != SQLITE_BLOB) return kErrDamagedData;
  *items = static_cast<const unsigned char*>(sqlite3_column_blob(row, column));
  *size = size_t(sqlite3_column_bytes(row, column));
  return kOk;
}

STATUS Database::Open(const std::string& path, std::shared_ptr<Database>* out) {
  struct stat st;
  // A missing path reports kErrNoSuchFile; a folder or a device reports kErrNotADatabase.
  if (::stat(path.c_str(), &st) != 0) return kErrNoSuchFile;
  if (!S_ISREG(st.st_mode)) return kErrNotADatabase;
  std::string uri;
  const STATUS how = ReadOnlyUri(path, &uri);
  if (how != kOk) return how;
  // On every later failure db goes out of scope and its destructor closes the connection, which
  // sqlite3_open_v2 may have made even when opening failed.
  std::shared_ptr<Database> db(new Database);
  if (sqlite3_open_v2(uri.c_str(), &db->db_,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    return kErrNotADatabase;
  // The schema is the file's, not ours: nothing in it may run as it pleases.
  sqlite3_db_config(db->db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  // With a schema that is not trusted, functions marked unsafe cannot run from views or triggers
  // in the file; defensive mode blocks writes that could corrupt it.
  sqlite3_db_config(db->db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  // The tables are checked before any query reads them, so the meta read below and the prepared
  // statements run against tables of the checked shape.
  if (!HasOurTables(db->db_)) return kErrNotADatabase;
  const int headers = FindOptionalIndex(db->db_, kHeaderIndex);
  const int modified = FindOptionalIndex(db->db_, kModifiedIndex);
  // An object of either index's name that is not exactly ours refuses the file, even though the
  // index is optional.
  if (headers < 0 || modified < 0) return kErrNotADatabase;
  db->has_header_index_ = headers == 1;
  db->has_modified_index_ = modified == 1;
  Statement meta;
  if (!meta.Prepare(db->db_, "SELECT key, value FROM meta")) return kErrNotADatabase;
  std::string format, title;
  long long version = -1;
  int rc;
  while ((rc = sqlite3_step(meta.get())) == SQLITE_ROW) {
    const char* key = reinterpret_cast<const char*>(sqlite3_column_text(meta.get(), 0));
    const char* value = reinterpret_cast<const char*>(sqlite3_column_text(meta.get(), 1));
    if (!key) continue;
    if (!std::strcmp(key, "format") && value) format = value;
    // A missing version row leaves version at -1.
    if (!std::strcmp(key, "version")) version = sqlite3_column_int64(meta.get(), 1);
    if (!std::strcmp(key, "title") && value) title = value;
  }
  // The format is checked before the version, so a file of another format reports
  // kErrNotADatabase, not a version error.
  if (rc != SQLITE_DONE || format != kFormatName) return kErrNotADatabase;
  if (version != kFormatVersion) return kErrDatabaseVersion;
  db->title_ = title;
  // These two statements are shared: ReadNote and ObjectInfo reuse them on every call.
  if (!db->read_note_.Prepare(
          db->db_, "SELECT id, class, unid, modified, deleted, items FROM notes WHERE id = ?") ||
      !db->object_info_.Prepare(db->db_, "SELECT type, class, length(data), typeof(data)"
                                         " FROM objects WHERE id = ?"))
    return kErrNotADatabase;
  *out = std::move(db);
  return kOk;
}

// Returns at most `limit` IDs, sorted, with *few set. When more rows match, it returns an empty
// list with *few false, so the caller scans instead; with no modified index it does the same.
STATUS Database::ModifiedAfter(uint64_t key, size_t limit, std::vector<NOTEID>* ids,
                               bool* few) {
  ids->clear();
  *few = false;
  if (!has_modified_index_) return kOk;
  // Two ranges of the index: keys after `key`, and the rows whose stored
  // value is no time key at all, so that the caller reads (and refuses) them
  // as a scan would rather than pass them over.
  Statement s;
  if (!s.Prepare(db_, "SELECT id FROM notes INDEXED BY notes_by_modified WHERE " kModifiedKey
                      " > ?1 UNION ALL SELECT id FROM notes INDEXED BY notes_by_modified WHERE "
                      kModifiedKey " = -1"))
    return kErrDatabaseRead;
  // The key is bound as a signed value, so it is capped at INT64_MAX first; a capped key matches
  // nothing in the first range.
  sqlite3_bind_int64(s.get(), 1, int64_t(std::min<uint64_t>(key, INT64_MAX)));
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    int64_t id;
    if (!IntegerIn(s.get(), 0, 1, 0xFFFFFFFF, &id)) return kErrDamagedData;
    // The size is checked before pushing, so exactly `limit` matches still count as few. With a
    // limit of 256, a 257th row clears the list.
    if (ids->size() >= limit) {
      ids->clear();
      return kOk;
    }
    ids->push_back(NOTEID(id));
  }
  if (rc != SQLITE_DONE) return kErrDatabaseRead;
  // The union returns IDs in index order, not ID order, and VisitByIds needs them ascending.
  std::sort(ids->begin(), ids->end());
  *few = true;
  return kOk;
}

STATUS Database::MaxNoteId(NOTEID* id) {
  Statement s;
  if (!s.Prepare(db_, "SELECT max(id) FROM notes")) return kErrDatabaseRead;
  const int rc = sqlite3_step(s.get());
  if (rc != SQLITE_ROW) return kErrDatabaseRead;
  int64_t max = 0;
  // max(id) over an empty table is NULL, and that gives 0.
  if (sqlite3_column_type(s.get(), 0) != SQLITE_NULL &&
      !IntegerIn(s.get(), 0, 1, 0xFFFFFFFF, &max))
    return kErrDamagedData;
  *id = NOTEID(max);
  return kOk;
}

Database::~Database() {
  // Statements must go before the connection.
  read_note_.Prepare(nullptr, nullptr);
  object_info_.Prepare(nullptr, nullptr);
  sqlite3_close_v2(db_);
}

// The statement is reset at the start, not on exit, so the row, and the items pointer into it,
// stay valid after return until the next ReadNote call. When items_damaged is given, an items
// column that is not a blob gives null items, a size of 0 and the flag set instead of an error.
// The flag is only ever set to true, so the caller starts it at false.
STATUS Database::ReadNote(NOTEID id, NoteHeader* header, const unsigned char** items,
                          size_t* size, bool* items_damaged) {
  sqlite3_stmt* s = read_note_.get();
  sqlite3_reset(s);
  sqlite3_bind_int64(s, 1, id);
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return kErrNoSuchNote;
  if (rc != SQLITE_ROW) return kErrDatabaseRead;
  STATUS status = HeaderFromRow(s, header);
  if (status != kOk) return status;
  status = ItemsFromRow(s, 5, items, size);
  if (status != kOk && items_damaged) {
    *items = nullptr;
    *size = 0;
    *items_damaged = true;
    status = kOk;
  }
  if (status != kOk) return status;
  // The header is filled in even for a deleted note before kErrNoteDeleted is returned.
  return header->deleted ? kErrNoteDeleted : kOk;
}

STATUS Database::ObjectInfo(DWORD id, WORD* type, WORD* object_class, DWORD* size) {
  sqlite3_stmt* s = object_info_.get();
  // Nothing returned points into the row, so the statement can be reset on exit.
  ResetOnExit reset(s);
  sqlite3_bind_int64(s, 1, id);
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return kErrNoSuchObject;
  if (rc != SQLITE_ROW) return kErrDatabaseRead;
  int64_t t, c, n;
  // typeof(data) must be "blob", because length() of a text value counts characters rather than
  // bytes.
  if (!IntegerIn(s, 0, 0, 0xFFFF, &t) || !IntegerIn(s, 1, 0, 0xFFFF, &c) ||
      !IntegerIn(s, 2, 0, 0xFFFFFFFF, &n) ||
      std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(s, 3)), "blob") != 0)
    return kErrDamagedData;
  *type = WORD(t);
  *object_class = WORD(c);
  *size = DWORD(n);
  return kOk;
}

// Streams the object with incremental blob I/O in pieces of at most 1 MiB. For example, a 2.5 MiB
// object is read as 1 MiB, 1 MiB and 0.5 MiB, and each piece is written before the next is read.
STATUS Database::CopyObject(DWORD id, std::FILE* out) {
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(db_, "main", "objects", "data", id, 0, &blob) != SQLITE_OK) {
    // SQLite accepts closing a null blob handle, so this close is harmless when opening left none.
    // Every open failure is reported as kErrNoSuchObject.
    sqlite3_blob_close(blob);
    return kErrNoSuchObject;
  }
  const int size = sqlite3_blob_bytes(blob);
  std::vector<char> buffer(size_t(std::min(size, 1 << 20)));
  STATUS status = kOk;
  for (int at = 0; at < size;) {
    const int n = std::min(size - at, int(buffer.size()));
    if (sqlite3_blob_read(blob, buffer.data(), n, at) != SQLITE_OK) {
      status = kErrDatabaseRead;
      break;
    }
    if (std::fwrite(buffer.data(), 1, size_t(n), out) != size_t(n)) {
      status = kErrFileWrite;
      break;
    }
    at += n;
  }
  sqlite3_blob_close(blob);
  return status;
}

STATUS Database::OpenViewIndex(NOTEID view_id, std::unique_ptr<ViewIndexReader>* out) {
  {
    Statement s;
    // Thanks to the LEFT JOIN, a missing or deleted note gives no row (kErrNoSuchView), while a
    // view note without an index row gives typeof "null", which is reported as damaged data.
    if (!s.Prepare(db_, "SELECT typeof(v.note_ids), n.class FROM notes n LEFT JOIN view_index v"
                        " ON v.view = n.id WHERE n.id = ? AND n.deleted = 0"))
      return kErrDatabaseRead;
    sqlite3_bind_int64(s.get(), 1, view_id);
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) return kErrNoSuchView;
    if (rc != SQLITE_ROW) return kErrDatabaseRead;
    if (sqlite3_column_type(s.get(), 1) != SQLITE_INTEGER ||
        sqlite3_column_int64(s.get(), 1) != NOTE_CLASS_VIEW)
      return kErrNoSuchView;
    const unsigned char* type = sqlite3_column_text(s.get(), 0);
    if (!type || std::strcmp(reinterpret_cast<const char*>(type), "blob") != 0)
      return kErrDamagedData;
  }
  std::unique_ptr<ViewIndexReader> reader(new ViewIndexReader);
  if (sqlite3_blob_open(db_, "main", "view_index", "note_ids", view_id, 0, &reader->blob_) !=
      SQLITE_OK)
    return kErrDatabaseRead;
  const int size = sqlite3_blob_bytes(reader->blob_);
  // The blob holds four bytes per note ID, so any remainder means damage.
  if (size % 4) return kErrDamagedData;
  reader->size_ = uint64_t(size) / 4;
  *out = std::move(reader);
  return kOk;
}

STATUS ViewIndexReader::Read(uint64_t first, uint64_t count, NOTEID* ids) {
  // The bounds are checked without risk of overflow by comparing count with size_ - first. For
  // example, with size_ 10, first 8 and count 3, 3 > 2 is refused.
  if (first > size_ || count > size_ - first) return kErrBadArgument;
  if (count == 0) return kOk;
  // Read in pieces that an int can count; the bytes land in `ids` as they are
  // stored, little-endian.
  constexpr uint64_t kPiece = (1u << 30) / 4;
  for (uint64_t done = 0; done < count;) {
    const uint64_t n = std::min(count - done, kPiece);
    if (sqlite3_blob_read(blob_, ids + done, int(n * 4), int((first + done) * 4)) != SQLITE_OK)
      return kErrDatabaseRead;
    done += n;
  }
  if (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
    for (uint64_t i = 0; i < count; ++i) ids[i] = LoadDword(&ids[i]);
  return kOk;
}

STATUS Database::ReadViewIndex(NOTEID view_id, std::vector<NOTEID>* entries) {
  std::unique_ptr<ViewIndexReader> reader;
  STATUS status = OpenViewIndex(view_id, &reader);
  if (status != kOk) return status;
  entries->resize(size_t(reader->size()));
  status = reader->Read(0, reader->size(), entries->data());
  // On failure the vector is emptied, so no partly read IDs are returned.
  if (status != kOk) entries->clear();
  return status;
}

STATUS Database::ReadViewCategories(NOTEID view_id, std::vector<CollectionEntry>* categories) {
  Statement s;
  if (!s.Prepare(db_, "SELECT position, level, label FROM view_categories WHERE view = ?"
                      " ORDER BY position"))
    return kErrDatabaseRead;
  sqlite3_bind_int64(s.get(), 1, view_id);
  categories->clear();
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    int64_t position, level;
    if (!IntegerIn(s.get(), 0, 0, 0xFFFFFFFF, &position) ||
        !IntegerIn(s.get(), 1, 0, 0xFFFF, &level))
      return kErrDamagedData;
    CollectionEntry e;
    // Positions are indexes into the view's list of note IDs, as AddViewIndex writes them.
    e.id = NOTEID(position);  // here: the position
    e.level = int(level);
    const unsigned char* label = sqlite3_column_text(s.get(), 2);
    // A NULL label becomes an empty string.
    e.label = label ? reinterpret_cast<const char*>(label) : "";
    categories->push_back(std::move(e));
  }
  return rc == SQLITE_DONE ? kOk : kErrDatabaseRead;
}

namespace {

// Why a call on `db` failed: the system's text for the file's error where
// there was one (a missing folder, no permission, a full disk), else SQLite's.
std::string SqliteFailureReason(sqlite3* db) {
  // A null connection means sqlite3_open_v2 could not even allocate one.
  if (db == nullptr) return "out of memory";
  const int system_error = sqlite3_system_errno(db);
  // The system error is preferred because SQLite's own message for a file failure is often
  // generic.
  if (system_error != 0) return std::strerror(system_error);
  return sqlite3_errmsg(db);
}

}  // namespace

// When creation fails, the reason is read from the writer's connection before the writer is
// destroyed; the writer's destructor then closes that connection.
STATUS DatabaseWriter::Create(const std::string& path, const std::string& title,
                              std::unique_ptr<DatabaseWriter>* out, std::string* reason) {
  std::unique_ptr<DatabaseWriter> w(new DatabaseWriter);
  const STATUS status = w->CreateSchema(path, title);
  if (status != kOk) {
    if (reason != nullptr) *reason = SqliteFailureReason(w->db_);
    return status;
  }
  *out = std::move(w);
  return kOk;
}

std::string DatabaseWriter::FailureReason() const { return SqliteFailureReason(db_); }

// The steps run in this order: the schema, then both optional indexes from the exact text that
// readers compare, then BEGIN. The meta rows and every later Add call therefore fall inside one
// transaction until Commit.
STATUS DatabaseWriter::CreateSchema(const std::string& path, const std::string& title) {
  if (sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    return kErrDatabaseCreate;
  if (sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db_, kHeaderIndex.sql, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db_, kModifiedIndex.sql, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
    return kErrDatabaseCreate;
  Statement meta;
  if (!meta.Prepare(db_, "INSERT INTO meta(key, value) VALUES ('format', ?), "
                         "('version', ?), ('title', ?)"))
    return kErrDatabaseCreate;
  sqlite3_bind_text(meta.get(), 1, kFormatName, -1, SQLITE_STATIC);
  sqlite3_bind_int(meta.get(), 2, kFormatVersion);
  sqlite3_bind_text(meta.get(), 3, title.data(), int(title.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(meta.get()) != SQLITE_DONE ||
      !add_note_.Prepare(db_, "INSERT INTO notes(id, class, unid, modified, deleted, "
                              "items) VALUES (?, ?, ?, ?, ?, ?)") ||
      !add_object_.Prepare(db_, "INSERT INTO objects(type, class, data) VALUES (?, ?, ?)"))
    return kErrDatabaseCreate;
  return kOk;
}

DatabaseWriter::~DatabaseWriter() {
  add_note_.Prepare(nullptr, nullptr);
  add_object_.Prepare(nullptr, nullptr);
  sqlite3_close_v2(db_);
}

// The items are bound without a copy; that is sound because only the step inside this call reads
// them. The unid is bound as TRANSIENT because its string is local, and modified is stored as its
// time key.
STATUS DatabaseWriter::AddNote(const NoteHeader& header, const std::string& items_blob) {
  sqlite3_stmt* s = add_note_.get();
  ResetOnExit reset(s);
  const std::string unid = UnidToBlob(header.unid);
  sqlite3_bind_int64(s, 1, header.id);
  sqlite3_bind_int(s, 2, header.note_class);
  sqlite3_bind_blob(s, 3, unid.data(), 16, SQLITE_TRANSIENT);
  sqlite3_bind_int64(s, 4, int64_t(TimeKey(header.modified)));
  sqlite3_bind_int(s, 5, header.deleted ? 1 : 0);
  sqlite3_bind_blob64(s, 6, items_blob.data(), items_blob.size(), SQLITE_STATIC);
  return sqlite3_step(s) == SQLITE_DONE ? kOk : kErrDatabaseCreate;
}

STATUS DatabaseWriter::AddObject(WORD type, WORD object_class, const std::string& data,
                                 DWORD* id) {
  sqlite3_stmt* s = add_object_.get();
  ResetOnExit reset(s);
  sqlite3_bind_int(s, 1, type);
  sqlite3_bind_int(s, 2, object_class);
  sqlite3_bind_blob64(s, 3, data.data(), data.size(), SQLITE_STATIC);
  if (sqlite3_step(s) != SQLITE_DONE) return kErrDatabaseCreate;
  *id = DWORD(sqlite3_last_insert_rowid(db_));
  return kOk;
}

STATUS DatabaseWriter::AddViewIndex(NOTEID view_id, const std::vector<CollectionEntry>& entries) {
  std::string ids;
  ids.reserve(entries.size() * 4);
  Statement category;
  if (!category.Prepare(db_, "INSERT INTO view_categories(view, position, level, label)"
                             " VALUES (?, ?, ?, ?)"))
    return kErrDatabaseCreate;
  // Every entry adds its four-byte ID to the blob in order. An entry with the NOTEID_CATEGORY bit
  // also gets a category row keyed by its index i, which ReadViewCategories returns as the
  // position.
  for (size_t i = 0; i < entries.size(); ++i) {
    PutDword(&ids, entries[i].id);
    if (!(entries[i].id & NOTEID_CATEGORY)) continue;
    sqlite3_bind_int64(category.get(), 1, view_id);
    sqlite3_bind_int64(category.get(), 2, int64_t(i));
    sqlite3_bind_int(category.get(), 3, entries[i].level);
    sqlite3_bind_text(category.get(), 4, entries[i].label.data(), int(entries[i].label.size()),
                      SQLITE_TRANSIENT);
    const int rc = sqlite3_step(category.get());
    // The statement is reset after each step so that the next category can be bound and inserted.
    sqlite3_reset(category.get());
    if (rc != SQLITE_DONE) return kErrDatabaseCreate;
  }
  Statement index;
  if (!index.Prepare(db_, "INSERT INTO view_index(view, note_ids) VALUES (?, ?)"))
    return kErrDatabaseCreate;
  sqlite3_bind_int64(index.get(), 1, view_id);
  sqlite3_bind_blob64(index.get(), 2, ids.data(), ids.size(), SQLITE_STATIC);
  return sqlite3_step(index.get()) == SQLITE_DONE ? kOk : kErrDatabaseCreate;
}

// Opens a new transaction after Commit, for a further batch of Add calls.
STATUS DatabaseWriter::Begin() {
  return sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK ? kOk
                                                                            : kErrDatabaseCreate;
}

// Needed because the schema sets synchronous=OFF, so commits are not synced; call it after the
// last Commit.
STATUS DatabaseWriter::FlushToDisk(const std::string& path, std::string* reason) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    if (reason != nullptr) *reason = std::strerror(errno);
    return kErrDatabaseCreate;
  }
  const bool synced = ::fsync(fd) == 0;
  // errno is read before close, which could change it.
  if (!synced && reason != nullptr) *reason = std::strerror(errno);
  ::close(fd);
  return synced ? kOk : kErrDatabaseCreate;
}

// Ends the transaction that CreateSchema or Begin opened; its changes reach the disk only through
// FlushToDisk.
STATUS DatabaseWriter::Commit() {
  return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK
             ? kOk
             : kErrDatabaseCreate;
}

}  // namespace notes
