// Searches over the optional indexes of the notes table: the same notes in
// the same order as over a file without them, rows read only when items are
// asked for, and files whose index of our name is something else refused.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using notes_test::BuildDb;
using notes_test::Runtime;
using notes_test::Time;
using notes_test::Wildcard;

// 400 notes, IDs 4..1600: stubs, notes of another class, date-alone times
// and times that repeat, so that a since time can fall on a note's time.
std::string ManyNotes() {
  std::string json = R"({"notes": [)";
  for (int i = 1; i <= 400; ++i) {
    char note[320];
    const int day = 1 + (i * 5) % 28;
    const int hour = i % 3 == 0 ? 0 : (i * 5) % 24;
    char modified[40];
    if (i % 11 == 0)
      std::snprintf(modified, sizeof modified, "2026-03-%02d", day);
    else
      std::snprintf(modified, sizeof modified, "2026-03-%02dT%02d:00:00.00Z", day, hour);
    std::snprintf(note, sizeof note,
                  R"(%s{"id": %d, "class": %d, "deleted": %s, "modified": "%s",
                  "items": [{"name": "Subject", "type": "text", "value": "n%d"}]})",
                  i == 1 ? "" : ",", 4 * i, i % 13 == 0 ? 8 : 1, i % 17 == 0 ? "true" : "false",
                  i % 17 == 0 ? "2026-03-27T00:00:00Z" : modified, 4 * i);
    json += note;
  }
  return json + "]}";
}

void Exec(const std::string& path, const char* sql) {
  sqlite3* edit;
  ASSERT_EQ(sqlite3_open(path.c_str(), &edit), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(edit, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  sqlite3_close(edit);
}

// A copy of `path` without the optional indexes: as a file built before them.
std::string WithoutIndexes(const std::string& path) {
  const std::string copy = path + ".plain.nsf";
  sqlite3* from;
  sqlite3* to;
  EXPECT_EQ(sqlite3_open(path.c_str(), &from), SQLITE_OK);
  EXPECT_EQ(sqlite3_open(copy.c_str(), &to), SQLITE_OK);
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  EXPECT_NE(backup, nullptr);
  sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  sqlite3_close(from);
  sqlite3_close(to);
  Exec(copy, "DROP INDEX notes_headers; DROP INDEX notes_by_modified");
  return copy;
}

// What a routine saw of each note: its ID, match flag, and the Subject it
// read when it read items (every `read_every`-th note from `read_from` on).
struct Seen {
  DBHANDLE db = 0;
  int read_from = 1 << 30;
  int read_every = 1;
  NOTEID read_id = 0;  // and this note's
  int visits = 0;
  std::vector<std::string> notes;
  STATUS item_status = NOERROR;
};

STATUS Record(void* param, SEARCH_MATCH* m, void*) {
  Seen* s = static_cast<Seen*>(param);
  std::string line = std::to_string(m->ID.NoteID) + ((m->SERetFlags & SE_FMATCH) ? "" : "-");
  const int visit = s->visits++;
  if ((visit >= s->read_from && (visit - s->read_from) % s->read_every == 0) ||
      m->ID.NoteID == s->read_id) {
    NOTEHANDLE note;
    if (NSFNoteOpenExt(s->db, m->ID.NoteID, 0, &note) != NOERROR) return 1;
    BLOCKID item, value;
    WORD type;
    DWORD length;
    const STATUS found = NSFItemInfo(note, "subject", 7, &item, &type, &value, &length);
    line += found == NOERROR ? ":" + std::to_string(length) : ":?";
    s->item_status = found;
    NSFNoteClose(note);
  }
  s->notes.push_back(line);
  return NOERROR;
}

std::vector<std::string> Visit(const std::string& path, TIMEDATE since, int read_from = 1 << 30,
                               int read_every = 1) {
  Seen seen;
  seen.read_from = read_from;
  seen.read_every = read_every;
  EXPECT_EQ(NSFDbOpen(path.c_str(), &seen.db), NOERROR);
  EXPECT_EQ(NSFSearch(seen.db, 0, nullptr, 0, NOTE_CLASS_DOCUMENT, &since, Record, &seen,
                      nullptr),
            NOERROR);
  NSFDbClose(seen.db);
  return seen.notes;
}

TEST(SearchIndex, SinceTimesGiveWhatTheScanGives) {
  const std::string indexed = BuildDb(ManyNotes());
  const std::string plain = WithoutIndexes(indexed);
  Runtime runtime;
  // Few notes after the late times (read through the index), most after the
  // early ones (read by the scan); a since time on a note's very time and on
  // a date alone.
  for (const char* since : {"2026-03-28T23:00:00Z", "2026-03-28T00:00:00Z", "2026-03-28",
                            "2026-03-27T00:00:00Z", "2026-03-22T12:00:00Z", "2026-03-01",
                            "2026-02-01", "2027-01-01"}) {
    SCOPED_TRACE(since);
    const auto expected = Visit(plain, Time(since), 0, 3);
    EXPECT_EQ(Visit(indexed, Time(since), 0, 3), expected);
  }
  // A note of that very time is not after it; stubs and other classes never come.
  const auto at_boundary = Visit(indexed, Time("2026-03-28T00:00:00Z"));
  EXPECT_EQ(at_boundary.size(), 7u);
  for (const std::string& note : at_boundary) {
    const int id = std::stoi(note);
    EXPECT_NE(id / 4 % 17, 0) << note;
    EXPECT_NE(id / 4 % 13, 0) << note;
  }
}

// A stored time that is no time key is damage, found by a since search
// through the index as by the scan, wherever its value would sort.
TEST(SearchIndex, StoredTimesThatAreNoTimeFailTheSinceSearch) {
  for (const char* change : {"UPDATE notes SET modified = 'soon' WHERE id = 40",
                             "UPDATE notes SET modified = -5 WHERE id = 40",
                             "UPDATE notes SET modified = 1.5 WHERE id = 40"}) {
    SCOPED_TRACE(change);
    const std::string indexed = BuildDb(ManyNotes());
    Exec(indexed, change);
    const std::string plain = WithoutIndexes(indexed);
    Runtime runtime;
    for (const std::string& path : {indexed, plain}) {
      DBHANDLE db;
      ASSERT_EQ(NSFDbOpen(path.c_str(), &db), NOERROR);
      Seen seen;
      TIMEDATE since = Time("2026-03-28T00:00:00Z");
      EXPECT_EQ(NSFSearch(db, 0, nullptr, 0, NOTE_CLASS_DOCUMENT, &since, Record, &seen, nullptr),
                notes::kErrDamagedData)
          << path;
      NSFDbClose(db);
    }
  }
}

TEST(SearchIndex, HeaderListingReadsRowsOnlyForTheItemsAskedFor) {
  const std::string indexed = BuildDb(ManyNotes());
  const std::string plain = WithoutIndexes(indexed);
  Runtime runtime;
  // Items read for none, all, every third note, and all from the middle on:
  // the search changes how it reads the rows on the way, and every note is
  // visited once, in order, with its own items.
  const struct {
    int read_from, read_every;
  } patterns[] = {{1 << 30, 1}, {0, 1}, {0, 3}, {150, 1}, {40, 40}};
  for (const auto& p : patterns) {
    SCOPED_TRACE(std::to_string(p.read_from) + "/" + std::to_string(p.read_every));
    const auto expected = Visit(plain, Wildcard(), p.read_from, p.read_every);
    ASSERT_EQ(expected.size(), 400u - 400 / 13 - 400 / 17 + 400 / (13 * 17));
    EXPECT_EQ(Visit(indexed, Wildcard(), p.read_from, p.read_every), expected);
  }
}

TEST(SearchIndex, DamagedItemsFailWhenReadAfterAHeaderListing) {
  const std::string path = BuildDb(ManyNotes());
  Exec(path, "UPDATE notes SET items = x'ffffffff0000' WHERE id = 800");
  Runtime runtime;
  // Read from the header index, note 800 opens, and reading its items fails.
  Seen seen;
  seen.read_id = 800;
  ASSERT_EQ(NSFDbOpen(path.c_str(), &seen.db), NOERROR);
  TIMEDATE since = Wildcard();
  ASSERT_EQ(NSFSearch(seen.db, 0, nullptr, 0, NOTE_CLASS_DOCUMENT, &since, Record, &seen,
                      nullptr),
            NOERROR);
  ASSERT_EQ(seen.notes.size(), 400u - 400 / 13 - 400 / 17 + 400 / (13 * 17));
  EXPECT_NE(std::find(seen.notes.begin(), seen.notes.end(), "800:?"), seen.notes.end());
  EXPECT_EQ(seen.item_status, notes::kErrDamagedData);
  NSFDbClose(seen.db);
}

// What a routine that opens every note saw: the notes whose header it read,
// and for `read_id` the result of asking for an item.
struct Opened {
  DBHANDLE db = 0;
  NOTEID read_id = 0;
  std::vector<NOTEID> headers;
  STATUS item_status = NOERROR;
};

STATUS OpenEvery(void* param, SEARCH_MATCH* m, void*) {
  Opened* s = static_cast<Opened*>(param);
  NOTEHANDLE note;
  const STATUS opened = NSFNoteOpenExt(s->db, m->ID.NoteID, 0, &note);
  if (opened != NOERROR) return opened;
  NOTEID id = 0;
  NSFNoteGetInfo(note, _NOTE_ID, &id);
  s->headers.push_back(id);
  if (id == s->read_id) {
    BLOCKID item, value;
    WORD type;
    DWORD length;
    s->item_status = NSFItemInfo(note, "subject", 7, &item, &type, &value, &length);
  }
  NSFNoteClose(note);
  return NOERROR;
}

// A note whose header reads opens wherever the search read it from: from the
// rows (the first notes), from the header index (after many notes whose
// items were not asked for), by ID through the time index, or by the scan
// after a since time; its damaged items fail when they are asked for.
TEST(SearchIndex, DamagedItemsFailWhenAskedForWhereverTheNoteWasRead) {
  const struct {
    const char* change;
    NOTEID id;
    const char* since;  // null: the wildcard
  } cases[] = {
      {"UPDATE notes SET items = x'ffffffff0000' WHERE id = 8", 8, nullptr},
      {"UPDATE notes SET items = x'ffffffff0000' WHERE id = 800", 800, nullptr},
      {"UPDATE notes SET items = x'ffffffff0000' WHERE id = 8", 8, "2026-01-01"},
      {"UPDATE notes SET items = x'ffffffff0000' WHERE id = 268", 268, "2026-03-28"},
      {"UPDATE notes SET items = CAST(items AS TEXT) WHERE id = 8", 8, nullptr},
      {"UPDATE notes SET items = 7 WHERE id = 800", 800, nullptr},
      {"UPDATE notes SET items = CAST(items AS TEXT) WHERE id = 8", 8, "2026-01-01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.change) + " since " + (c.since ? c.since : "-"));
    const std::string path = BuildDb(ManyNotes());
    Exec(path, c.change);
    const std::string plain = WithoutIndexes(path);
    Runtime runtime;
    std::vector<NOTEID> expected;
    for (const std::string& file : {path, plain}) {
      Opened seen;
      seen.read_id = c.id;
      ASSERT_EQ(NSFDbOpen(file.c_str(), &seen.db), NOERROR);
      TIMEDATE since = c.since ? Time(c.since) : Wildcard();
      EXPECT_EQ(NSFSearch(seen.db, 0, nullptr, 0, NOTE_CLASS_DOCUMENT, &since, OpenEvery, &seen,
                          nullptr),
                NOERROR)
          << file;
      EXPECT_NE(std::find(seen.headers.begin(), seen.headers.end(), c.id), seen.headers.end());
      EXPECT_EQ(seen.item_status, notes::kErrDamagedData) << file;
      // The same notes with the indexes as without them.
      if (expected.empty()) expected = seen.headers;
      EXPECT_EQ(seen.headers, expected) << file;
      // Opened outside a search, the note opens too, and its items fail.
      NOTEHANDLE note;
      ASSERT_EQ(NSFNoteOpenExt(seen.db, c.id, 0, &note), NOERROR);
      EXPECT_EQ(NSFItemScan(note, [](WORD, WORD, char*, WORD, void*, DWORD, void*) -> STATUS {
                  return NOERROR;
                }, nullptr),
                notes::kErrDamagedData);
      EXPECT_EQ(NSFNoteClose(note), NOERROR);
      NSFDbClose(seen.db);
    }
  }
}

TEST(SearchIndex, AnIndexOfOurNameThatIsNotOursIsRefused) {
  const char* changes[] = {
      "DROP INDEX notes_by_modified; CREATE INDEX notes_by_modified ON notes(modified)",
      "DROP INDEX notes_headers; CREATE INDEX notes_headers ON notes(id, class, unid, modified,"
      " deleted) WHERE deleted = 0",
      "DROP INDEX notes_headers; CREATE TABLE NOTES_HEADERS(id)",
      "DROP INDEX notes_by_modified; CREATE INDEX notes_by_modified ON objects(id)",
  };
  for (const char* change : changes) {
    SCOPED_TRACE(change);
    const std::string path = BuildDb(ManyNotes());
    Exec(path, change);
    Runtime runtime;
    DBHANDLE db;
    EXPECT_EQ(NSFDbOpen(path.c_str(), &db), notes::kErrNotADatabase);
  }
}

}  // namespace
