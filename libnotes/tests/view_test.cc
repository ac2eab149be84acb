// Views: finding them, their order, categories and reading in batches.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace {

// Four notes with IDs 4, 8, 12 and 16. Note 12 has no Cat item, note 16 has no N item, and note
// 4's Cat is a list of two values. The "By Cat" selection leaves out note 12. "Hidden" carries the
// flag G and has no columns.
const char* kViews = R"({"notes": [
  {"id": 4, "items": [{"name": "Cat", "type": "textlist", "value": ["b", "a"]},
                      {"name": "N", "type": "number", "value": 3},
                      {"name": "S", "type": "text", "value": "Pear"}]},
  {"id": 8, "items": [{"name": "Cat", "type": "text", "value": "A"},
                      {"name": "N", "type": "number", "value": 10},
                      {"name": "S", "type": "text", "value": "apple"}]},
  {"id": 12, "items": [{"name": "N", "type": "number", "value": -1},
                       {"name": "S", "type": "text", "value": "Zed"}]},
  {"id": 16, "items": [{"name": "Cat", "type": "text", "value": "b"},
                       {"name": "S", "type": "text", "value": "fig"}]}],
 "views": [
  {"title": "By Number", "aliases": ["num"], "columns": [{"item": "N", "sort": "descending"}]},
  {"title": "By Text", "columns": [{"item": "S", "sort": "ascending"}]},
  {"title": "By Cat", "selection": "SELECT S != \"Zed\"",
   "columns": [{"item": "Cat", "categorized": true}, {"item": "S", "sort": "ascending"}]},
  {"title": "Hidden", "flags": "G", "columns": []}]})";

// Reads the whole view the way the module does.
std::vector<NOTEID> ReadView(DBHANDLE db, const char* title, int* reads = nullptr,
                             bool* flags_ok = nullptr) {
  NOTEID view;
  HCOLLECTION collection;
  // The pattern "-G40n" turns away views flagged G. The tests show that title and alias lookups
  // ignore case: "NUM" finds the alias "num".
  EXPECT_EQ(NIFFindDesignNoteExt(db, title, NOTE_CLASS_VIEW, "-G40n", &view, 0), NOERROR);
  EXPECT_EQ(NIFOpenCollection(db, db, view, 0, 0, &collection, nullptr, nullptr, nullptr, nullptr),
            NOERROR);
  // A zeroed position starts the read before the first entry. Each NIFReadEntries call moves it on
  // past what it returned.
  COLLECTIONPOSITION position = {};
  std::vector<NOTEID> ids;
  WORD signal;
  int count = 0;
  if (flags_ok) *flags_ok = true;
  do {
    HANDLE buffer;
    DWORD skipped, returned;
    // Asks for up to 0xFFFF note IDs per call. The runtime's NOTES_READ_MAX can lower that, so a
    // whole view may take several calls.
    EXPECT_EQ(NIFReadEntries(collection, &position, NAVIGATE_NEXT, 1, NAVIGATE_NEXT, 0xFFFF,
                             READ_MASK_NOTEID, &buffer, nullptr, &skipped, &returned, &signal),
              NOERROR);
    ++count;
    // The buffer holds `returned` note IDs. The caller owns it, so it is unlocked and freed on
    // every pass.
    const NOTEID* entries = static_cast<const NOTEID*>(OSLockObject(buffer));
    ids.insert(ids.end(), entries, entries + returned);
    OSUnlockObject(buffer);
    OSMemFree(buffer);
  } while (signal & SIGNAL_MORE_TO_DO);
  // Counts every call, including the last one, which clears SIGNAL_MORE_TO_DO.
  if (reads) *reads = count;
  EXPECT_EQ(NIFCloseCollection(collection), NOERROR);
  return ids;
}

TEST(Views, SortedByNumbersAndTexts) {
  const std::string path = notes_test::BuildDb(kViews);
  notes_test::Runtime runtime;
  DBHANDLE db;
  ASSERT_EQ(NSFDbOpen(path.c_str(), &db), NOERROR);
  // Descending numbers: a missing value sorts first ascending, so last here.
  EXPECT_EQ(ReadView(db, "NUM"), (std::vector<NOTEID>{8, 4, 12, 16}));
  // Text sorts without regard to case: apple, fig, Pear, Zed. In byte order the capitalised "Pear"
  // and "Zed" would come first.
  EXPECT_EQ(ReadView(db, "by text"), (std::vector<NOTEID>{8, 16, 4, 12}));
  NSFDbClose(db);
}

TEST(Views, DateOnlyTimesSortAtTheStartOfTheirDay) {
  // Note 12 falls on the day before, so it sorts first. Notes 8 and 16 tie at midnight, and note 4
  // at 08:00 comes last.
  const std::string path = notes_test::BuildDb(R"({"notes": [
    {"id": 4, "items": [{"name": "T", "type": "time", "value": "2026-01-01T08:00:00.00Z"}]},
    {"id": 8, "items": [{"name": "T", "type": "time", "value": "2026-01-01"}]},
    {"id": 12, "items": [{"name": "T", "type": "time", "value": "2025-12-31T23:00:00.00Z"}]},
    {"id": 16, "items": [{"name": "T", "type": "time", "value": "2026-01-01T00:00:00.00Z"}]}],
   "views": [{"title": "By Time", "columns": [{"item": "T", "sort": "ascending"}]}]})");
  notes_test::Runtime runtime;
  DBHANDLE db;
  ASSERT_EQ(NSFDbOpen(path.c_str(), &db), NOERROR);
  // The date alone and midnight of that day are equal: note ID decides.
  EXPECT_EQ(ReadView(db, "By Time"), (std::vector<NOTEID>{12, 8, 16, 4}));
  NSFDbClose(db);
}

TEST(Views, CategoriesWithADocumentUnderEachValue) {
  const std::string path = notes_test::BuildDb(kViews);
  notes_test::Runtime runtime;
  DBHANDLE db;
  ASSERT_EQ(NSFDbOpen(path.c_str(), &db), NOERROR);
  // Six rows: two category rows and four document rows. Note 8's "A" and note 4's "a" fall in one
  // category, and note 4 appears once under each of its two values.
  std::vector<NOTEID> ids = ReadView(db, "By Cat");
  // category a: 8 (apple), 4 (Pear); category b: 16 (fig), 4 (Pear)
  ASSERT_EQ(ids.size(), 6u);
  EXPECT_TRUE(ids[0] & NOTEID_CATEGORY);
  EXPECT_EQ(ids[1], 8u);
  EXPECT_EQ(ids[2], 4u);
  EXPECT_TRUE(ids[3] & NOTEID_CATEGORY);
  EXPECT_EQ(ids[4], 16u);
  EXPECT_EQ(ids[5], 4u);
  NSFDbClose(db);
}

TEST(Views, ManyReadsWithTheSignalOnAllButTheLast) {
  std::string json = R"({"notes": [)";
  // No note gives an ID, so the notes get 4, 8, … 200 in the order listed, while N runs from 100
  // down to 51.
  for (int i = 0; i < 50; ++i)
    json += std::string(i ? "," : "") + R"({"items": [{"name": "N", "type": "number", "value": )" +
            std::to_string(100 - i) + "}]}";
  json += R"(], "views": [{"title": "V", "columns": [{"item": "N", "sort": "ascending"}]}]})";
  const std::string path = notes_test::BuildDb(json);
  // A read maximum of 7 splits the 50 entries as 7 × 7 + 1.
  notes_test::Runtime runtime(nullptr, "7");
  DBHANDLE db;
  ASSERT_EQ(NSFDbOpen(path.c_str(), &db), NOERROR);
  int reads = 0;
  std::vector<NOTEID> ids = ReadView(db, "V", &reads);
  EXPECT_EQ(reads, 8);  // 7 full reads and one of 1
  ASSERT_EQ(ids.size(), 50u);
  // Ascending N puts the last note listed (N 51, ID 200) first, so position i holds ID 4 × (50 −
  // i).
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], 4u * (50 - i));
  NSFDbClose(db);
}

TEST(Views, MissingViewsFlagsAndPatterns) {
  const std::string path = notes_test::BuildDb(kViews);
  // With this control the first NIFReadEntries reports NOERROR yet leaves no buffer.
  notes_test::Runtime runtime("NIFReadEntries@1=nobuffer");
  DBHANDLE db;
  NOTEID view;
  ASSERT_EQ(NSFDbOpen(path.c_str(), &db), NOERROR);
  // Turns the status into its message text, so the test checks the message the runtime gives.
  EXPECT_EQ(notes_test::Text(NIFFindDesignNoteExt(db, "Nope", 8, "-G40n", &view, 0)),
            "View does not exist");
  // The Hidden view is flagged G, so "-G40n" does not find it.
  EXPECT_NE(NIFFindDesignNoteExt(db, "Hidden", 8, "-G40n", &view, 0), NOERROR);
  // An empty pattern finds it. `view` then holds Hidden's ID, which is used to open the
  // collection.
  EXPECT_EQ(NIFFindDesignNoteExt(db, "Hidden", 8, "", &view, 0), NOERROR);
  // The same letters without the leading "-" are refused as a pattern.
  EXPECT_EQ(NIFFindDesignNoteExt(db, "By Cat", 8, "G40n", &view, 0), notes::kErrFlagPattern);
  HCOLLECTION collection;
  ASSERT_EQ(NIFOpenCollection(db, db, view, 0, 0, &collection, nullptr, nullptr, nullptr, nullptr),
            NOERROR);
  COLLECTIONPOSITION position = {};
  // Starts non-zero so the check can see the handle was cleared to 0.
  HANDLE buffer = 1;
  DWORD skipped, returned;
  WORD signal;
  EXPECT_EQ(NIFReadEntries(collection, &position, 1, 1, 1, 0xFFFF, 1, &buffer, nullptr, &skipped,
                           &returned, &signal),
            NOERROR);
  EXPECT_EQ(buffer, 0);
  // ID 4 is a document in kViews, not a view.
  EXPECT_EQ(NIFOpenCollection(db, db, 4, 0, 0, &collection, nullptr, nullptr, nullptr, nullptr),
            notes::kErrNoSuchView);
  NSFDbClose(db);
}

// The entries come out of the database file a read at a time: a collection
// reads on after its database handle is closed, and a buffer stays the
// caller's own after the collection is closed.
TEST(Views, CollectionAndBuffersOutliveWhatOpenedThem) {
  const std::string path = notes_test::BuildDb(kViews);
  // A maximum of 2 splits the four "By Text" entries into two reads.
  notes_test::Runtime runtime(nullptr, "2");
  DBHANDLE db;
  NOTEID view;
  HCOLLECTION collection;
  ASSERT_EQ(NSFDbOpen(path.c_str(), &db), NOERROR);
  ASSERT_EQ(NIFFindDesignNoteExt(db, "By Text", NOTE_CLASS_VIEW, "-G40n", &view, 0), NOERROR);
  ASSERT_EQ(NIFOpenCollection(db, db, view, 0, 0, &collection, nullptr, nullptr, nullptr, nullptr),
            NOERROR);
  // The database is closed before any read; the collection must read on without it.
  ASSERT_EQ(NSFDbClose(db), NOERROR);
  COLLECTIONPOSITION position = {};
  HANDLE first, second;
  DWORD skipped, returned;
  WORD signal;
  ASSERT_EQ(NIFReadEntries(collection, &position, 1, 1, 1, 0xFFFF, 1, &first, nullptr, &skipped,
                           &returned, &signal),
            NOERROR);
  ASSERT_EQ(NIFReadEntries(collection, &position, 1, 1, 1, 0xFFFF, 1, &second, nullptr, &skipped,
                           &returned, &signal),
            NOERROR);
  // The second read returns the last two entries and clears the more-to-do signal.
  EXPECT_EQ(returned, 2u);
  EXPECT_EQ(signal & SIGNAL_MORE_TO_DO, 0);
  // Both buffers must still be readable after the collection is closed.
  ASSERT_EQ(NIFCloseCollection(collection), NOERROR);
  const NOTEID* ids = static_cast<const NOTEID*>(OSLockObject(first));
  ASSERT_NE(ids, nullptr);
  // Apple (8) and fig (16) come first; Pear (4) and Zed (12) follow in the second buffer.
  EXPECT_EQ(std::vector<NOTEID>(ids, ids + 2), (std::vector<NOTEID>{8, 16}));
  OSUnlockObject(first);
  ids = static_cast<const NOTEID*>(OSLockObject(second));
  ASSERT_NE(ids, nullptr);
  EXPECT_EQ(std::vector<NOTEID>(ids, ids + 2), (std::vector<NOTEID>{4, 12}));
  OSUnlockObject(second);
  OSMemFree(first);
  OSMemFree(second);
}

// A stored index that is not a whole number of note IDs, or not bytes at
// all, is damaged data: never read as IDs, never a crash. An empty one is a
// view without entries.
TEST(Views, StoredIndexesThatAreDamagedOrEmpty) {
  struct Case {
    const char* change;
    STATUS open;
  };
  // Each case changes the built file by hand: a blob of the wrong length, a text, an integer, or
  // no index row at all. Only the empty blob opens.
  const Case cases[] = {
      {"UPDATE view_index SET note_ids = x'0400000008'", notes::kErrDamagedData},
      {"UPDATE view_index SET note_ids = 'abcd'", notes::kErrDamagedData},
      {"UPDATE view_index SET note_ids = 4", notes::kErrDamagedData},
      {"DELETE FROM view_index", notes::kErrDamagedData},
      {"UPDATE view_index SET note_ids = x''", NOERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    // BuildDb gives every case a new file, so no case sees another's change.
    const std::string path = notes_test::BuildDb(
        R"({"notes": [{"items": [{"name": "N", "type": "number", "value": 1}]}],
            "views": [{"title": "V", "columns": [{"item": "N", "sort": "ascending"}]}]})");
    sqlite3* edit;
    // The file is edited directly with SQLite before the runtime is started for this case.
    ASSERT_EQ(sqlite3_open(path.c_str(), &edit), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(edit, c.change, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(edit);
    notes_test::Runtime runtime;
    DBHANDLE db;
    NOTEID view;
    HCOLLECTION collection;
    ASSERT_EQ(NSFDbOpen(path.c_str(), &db), NOERROR);
    // Finding the view still succeeds; the damage shows only when the collection is opened.
    ASSERT_EQ(NIFFindDesignNoteExt(db, "V", NOTE_CLASS_VIEW, "-G40n", &view, 0), NOERROR);
    EXPECT_EQ(NIFOpenCollection(db, db, view, 0, 0, &collection, nullptr, nullptr, nullptr,
                                nullptr),
              c.open);
    if (c.open == NOERROR) {
      COLLECTIONPOSITION position = {};
      HANDLE buffer;
      // Preset to non-zero values so the checks prove the read set them.
      DWORD skipped, returned = 1;
      WORD signal = SIGNAL_MORE_TO_DO;
      EXPECT_EQ(NIFReadEntries(collection, &position, 1, 1, 1, 0xFFFF, 1, &buffer, nullptr,
                               &skipped, &returned, &signal),
                NOERROR);
      EXPECT_EQ(returned, 0u);
      EXPECT_EQ(signal, 0);
      // Even a read of zero entries hands over a buffer that must be freed.
      OSMemFree(buffer);
      NIFCloseCollection(collection);
    }
    NSFDbClose(db);
  }
}

}  // namespace
