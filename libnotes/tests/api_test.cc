// The C API as a caller sees it: databases, searches, notes, items,
// objects, the test controls and bad input.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "test_util.h"

namespace {

using notes_test::BuildDb;
using notes_test::Runtime;
using notes_test::Time;
using notes_test::Wildcard;
using notes_test::Text;

// The fixture has five notes, but a document search returns only three: note 8 is a deleted stub
// and note 16 has class 8. Note 12 has two items whose names differ only in case (text "Subject"
// and number "subject") and an attachment whose three content bytes become object 1.
const char* kThreeNotes = R"({"notes": [
  {"id": 12, "modified": "2026-02-01T00:00:00.00Z",
   "items": [{"name": "Subject", "type": "text", "value": "twelve"},
             {"name": "$FILE", "type": "attachment", "filename": "a.bin", "content_hex": "00ff10"},
             {"name": "subject", "type": "number", "value": 2}]},
  {"id": 4, "modified": "2026-01-01T00:00:00.00Z",
   "items": [{"name": "Subject", "type": "text", "value": "four"}]},
  {"id": 8, "deleted": true},
  {"id": 16, "class": 8, "items": []},
  {"id": 20, "modified": "2026-03-01T00:00:00.00Z",
   "items": [{"name": "Subject", "type": "text", "value": "twenty"}]}]})";

// One call of the action routine: the note it was given and whether SE_FMATCH was set.
struct Visit {
  NOTEID id;
  bool match;
};

// Records every visit and returns NOERROR so the search goes on; a nonzero result would end it
// (see RoutineResultEndsIt).
STATUS Collect(void* param, SEARCH_MATCH* m, void*) {
  static_cast<std::vector<Visit>*>(param)->push_back({m->ID.NoteID, (m->SERetFlags & SE_FMATCH) != 0});
  return NOERROR;
}

// Runs a document search with `since`. Given `status`, the search's result goes back to the caller
// instead of being expected as NOERROR, so a failing search can be tested.
std::vector<Visit> Search(DBHANDLE db, FORMULAHANDLE formula, TIMEDATE since,
                          STATUS* status = nullptr) {
  std::vector<Visit> visits;
  const STATUS s = NSFSearch(db, formula, nullptr, 0, NOTE_CLASS_DOCUMENT, &since, Collect,
                             &visits, nullptr);
  if (status) *status = s;
  else EXPECT_EQ(s, NOERROR);
  return visits;
}

// Compiles `text` and expects both the call and its error output to be NOERROR. The caller frees
// the handle with OSMemFree; on failure the handle stays 0, which searches read as no formula.
FORMULAHANDLE Compile(const char* text) {
  FORMULAHANDLE h = 0;
  WORD length, line, column, offset, error_length;
  STATUS error = 0;
  EXPECT_EQ(NSFFormulaCompile(nullptr, 0, text, WORD(strlen(text)), &h, &length, &error, &line,
                              &column, &offset, &error_length),
            NOERROR);
  EXPECT_EQ(error, NOERROR);
  return h;
}

// With no formula and the wildcard, all three documents are visited in ascending ID order,
// whatever order the fixture lists them in.
TEST(Search, OrderClassesStubsSinceAndMatchFlag) {
  const std::string path = BuildDb(kThreeNotes);
  Runtime runtime;
  DBHANDLE db;
  ASSERT_EQ(NSFDbOpen(path.c_str(), &db), NOERROR);
  auto all = Search(db, 0, Wildcard());
  ASSERT_EQ(all.size(), 3u);  // no stub, no view note, ascending IDs
  EXPECT_EQ(all[0].id, 4u);
  EXPECT_EQ(all[1].id, 12u);
  EXPECT_EQ(all[2].id, 20u);

  // Text comparison ignores case: "TWENTY" matches note 20's "twenty". Without a since time, only
  // the matching notes 4 and 20 are visited.
  FORMULAHANDLE f = Compile("SELECT Subject = \"TWENTY\" | Subject = \"four\"");
  auto matching = Search(db, f, Wildcard());
  ASSERT_EQ(matching.size(), 2u);
  EXPECT_TRUE(matching[0].match && matching[1].match);

  // With a since time: everything modified after it, the flag telling matches.
  auto since = Search(db, f, Time("2026-01-15T00:00:00Z"));
  ASSERT_EQ(since.size(), 2u);
  EXPECT_EQ(since[0].id, 12u);
  EXPECT_FALSE(since[0].match);
  EXPECT_EQ(since[1].id, 20u);
  EXPECT_TRUE(since[1].match);
  EXPECT_EQ(OSMemFree(f), NOERROR);
  EXPECT_EQ(NSFDbClose(db), NOERROR);
}

// Worked cases: since "2026-01-01" is midnight, so note 4 (4 s after midnight) is in and note 8 (1
// s before) is out. Note 12's date alone counts as midnight of Jan 2, so it is after Jan 1 but not
// after "2026-01-02". Subtracting times gives seconds: 4 for note 4 and 1 for note 8.
TEST(Search, DateOnlyTimesStandForTheStartOfTheirDay) {
  const std::string path = BuildDb(R"({"notes": [
    {"id": 4, "modified": "2026-01-01T00:00:04.00Z", "items": []},
    {"id": 8, "modified": "2025-12-31T23:59:59.00Z", "items": []},
    {"id": 12, "modified": "2026-01-02", "items": []}]})");
  Runtime runtime;
  DBHANDLE db;
  ASSERT_EQ(NSFDbOpen(path.c_str(), &db), NOERROR);
  const struct {
    const char* since;    // null: the wildcard
    const char* formula;  // null: none
    std::vector<NOTEID> visited;
  } cases[] = {
      {"2026-01-01", nullptr, {4, 12}},
      {"2025-12-31", nullptr, {4, 8, 12}},
      {"2026-01-02", nullptr, {}},  // a note of that very start is not after it
      {"2026-01-01T23:59:59Z", nullptr, {12}},
      {nullptr, "SELECT @Modified >= @Date(2026; 1; 1)", {4, 12}},
      {nullptr, "SELECT @Modified < @Date(2026; 1; 1)", {8}},
      {nullptr, "SELECT @Modified > @Date(2026; 1; 1; 0; 0; 0)", {4, 12}},
      {nullptr, "SELECT @Modified = @Date(2026; 1; 2; 0; 0; 0)", {12}},
      {nullptr, "SELECT @Modified - @Date(2026; 1; 1) = 4", {4}},
      {nullptr, "SELECT @Date(2026; 1; 1) - @Modified = 1", {8}},
  };
  for (const auto& c : cases) {
    const FORMULAHANDLE f = c.formula ? Compile(c.formula) : 0;
    std::vector<NOTEID> ids;
    // A search with a since time also visits non-matching notes, so only flagged visits are kept.
    // With no formula, every visit carries the flag.
    for (const Visit& v : Search(db, f, c.since ? Time(c.since) : Wildcard()))
      if (v.match) ids.push_back(v.id);
    EXPECT_EQ(ids, c.visited) << (c.since ? c.since : c.formula);
    if (f) OSMemFree(f);
  }
  EXPECT_EQ(NSFDbClose(db), NOERROR);
}

// Opens, from inside a search, the note it stands on (twice) and note 4,
// and records each one's ID and first Subject text.
struct Opened {
  DBHANDLE db;
  std::vector<std::string> seen;
};

// An item-scan routine that appends the first "Subject" value, and only while the text still ends
// in ':' (nothing appended yet). `text` must not be empty. The name comparison is exact, so note
// 12's number item "subject" is passed over. The first two bytes of the value come before the text
// and are skipped.
STATUS FirstText(WORD, WORD, char* name, WORD name_length, void* value, DWORD length,
                 void* param) {
  std::string* text = static_cast<std::string*>(param);
  if (text->back() == ':' && std::string(name, name_length) == "Subject")
    text->append(static_cast<const char*>(value) + 2, length - 2);
  return NOERROR;
}

// Reports the ID read back from the opened note, not the one asked for, so a note served in place
// of another would show. "unopened" stands for a failed open.
std::string SubjectOf(DBHANDLE db, NOTEID id) {
  NOTEHANDLE note;
  if (NSFNoteOpenExt(db, id, 0, &note) != NOERROR) return "unopened";
  NOTEID got = 0;
  NSFNoteGetInfo(note, _NOTE_ID, &got);
  std::string text = std::to_string(got) + ":";
  NSFItemScan(note, FirstText, &text);
  NSFNoteClose(note);
  return text;
}

// Opens the note the search stands on twice, then note 4, from inside the routine, where
// Database::cursor_note lets the current note come from the search's row. Each open must still
// give the note that was asked for.
STATUS OpenDuringSearch(void* param, SEARCH_MATCH* m, void*) {
  Opened* o = static_cast<Opened*>(param);
  for (NOTEID id : {m->ID.NoteID, m->ID.NoteID, NOTEID(4)}) o->seen.push_back(SubjectOf(o->db, id));
  return NOERROR;
}

// The same opens are checked with and without a formula that skips note 4, so reading from the
// search's row is tested both when note 4 is the current note and when it is not.
TEST(Search, NotesOpenedInsideTheSearchAreTheOnesAsked) {
  const std::string path = BuildDb(kThreeNotes);
  Runtime runtime;
  Opened o;
  ASSERT_EQ(NSFDbOpen(path.c_str(), &o.db), NOERROR);
  for (const char* formula : {static_cast<const char*>(nullptr), "SELECT Subject != \"four\""}) {
    const FORMULAHANDLE f = formula ? Compile(formula) : 0;
    TIMEDATE since = Wildcard();
    o.seen.clear();
    ASSERT_EQ(NSFSearch(o.db, f, nullptr, 0, NOTE_CLASS_DOCUMENT, &since, OpenDuringSearch, &o,
                        nullptr),
              NOERROR);
    std::vector<std::string> expected;
    for (const char* s : {"4:four", "12:twelve", "20:twenty"}) {
      // With the formula, note 4 is never visited, but every visit still opens it as the third
      // note.
      if (formula && std::string(s) == "4:four") continue;
      expected.insert(expected.end(), {s, s, "4:four"});
    }
    EXPECT_EQ(o.seen, expected) << (formula ? formula : "no formula");
    if (f) OSMemFree(f);
  }
  // Outside a search, notes are read from the store as ever.
  EXPECT_EQ(SubjectOf(o.db, 12), "12:twelve");
  EXPECT_EQ(NSFDbClose(o.db), NOERROR);
}

struct Kept {
  DBHANDLE db = 0;
  std::vector<NOTEHANDLE> notes;
  std::vector<std::string> inside;
};

// Keeps every note open past its routine; the first note is also opened a
// second time and read at once, the second read before the routine ends.
STATUS KeepOpen(void* param, SEARCH_MATCH* m, void*) {
  Kept* k = static_cast<Kept*>(param);
  NOTEHANDLE note;
  // Ending the search with a nonzero status makes the failed open show up as NSFSearch's result.
  if (NSFNoteOpenExt(k->db, m->ID.NoteID, 0, &note) != NOERROR) return 1;
  k->notes.push_back(note);
  // While the first handle is still open, the same note is opened a second time and read at once.
  if (k->notes.size() == 1) k->inside.push_back(SubjectOf(k->db, m->ID.NoteID));
  // The second note's own handle is read inside the routine, before the search moves on.
  if (k->notes.size() == 2) {
    std::string text = std::to_string(m->ID.NoteID) + ":";
    NSFItemScan(note, FirstText, &text);
    k->inside.push_back(text);
  }
  return NOERROR;
}

// After the search ends, every handle kept from inside it must still read its own items: reading a
// note first, during its routine, or never both have to work.
TEST(Search, NotesKeptOpenAfterTheirRoutineKeepTheirItems) {
  const std::string path = BuildDb(kThreeNotes);
  Runtime runtime;
  Kept k;
  ASSERT_EQ(NSFDbOpen(path.c_str(), &k.db), NOERROR);
  TIMEDATE since = Wildcard();
  ASSERT_EQ(NSFSearch(k.db, 0, nullptr, 0, NOTE_CLASS_DOCUMENT, &since, KeepOpen, &k, nullptr),
            NOERROR);
  EXPECT_EQ(k.inside, (std::vector<std::string>{"4:four", "12:twelve"}));
  std::vector<std::string> after;
  for (NOTEHANDLE note : k.notes) {
    NOTEID id = 0;
    NSFNoteGetInfo(note, _NOTE_ID, &id);
    std::string text = std::to_string(id) + ":";
    EXPECT_EQ(NSFItemScan(note, FirstText, &text), NOERROR);
    after.push_back(text);
    EXPECT_EQ(NSFNoteClose(note), NOERROR);
  }
  EXPECT_EQ(after, (std::vector<std::string>{"4:four", "12:twelve", "20:twenty"}));
  EXPECT_EQ(NSFDbClose(k.db), NOERROR);
}

// Returns 1234 on the second call, which NSFSearch must pass back unchanged after stopping.
STATUS StopAtSecond(void* param, SEARCH_MATCH*, void*) {
  return ++*static_cast<int*>(param) == 2 ? STATUS(1234) : NOERROR;
}

TEST(Search, RoutineResultEndsIt) {
  const std::string path = BuildDb(kThreeNotes);
  Runtime runtime;
  DBHANDLE db;
  ASSERT_EQ(NSFDbOpen(path.c_str(), &db), NOERROR);
  int calls = 0;
  TIMEDATE since = Wildcard();
  EXPECT_EQ(NSFSearch(db, 0, nullptr, 0, 1, &since, StopAtSecond, &calls, nullptr), 1234);
  EXPECT_EQ(calls, 2);
  NSFDbClose(db);
}

TEST(Items, LookupWithoutCaseAndEndStatus) {
  const std::string path = BuildDb(kThreeNotes);
  Runtime runtime;
  DBHANDLE db;
  NOTEHANDLE note;
  ASSERT_EQ(NSFDbOpen(path.c_str(), &db), NOERROR);
  ASSERT_EQ(NSFNoteOpenExt(db, 12, 0, &note), NOERROR);
  BLOCKID first, second, third;
  WORD type;
  DWORD length;
  // Item names are found without regard to case. "twelve" gives the length 6.
  ASSERT_EQ(NSFItemInfo(note, "SUBJECT", 7, &first, &type, nullptr, &length), NOERROR);
  EXPECT_EQ(type, TYPE_TEXT);
  EXPECT_EQ(length, 6u);
  // The next item of the same name is the number "subject".
  ASSERT_EQ(NSFItemInfoNext(note, first, "SUBJECT", 7, &second, &type, nullptr, &length), NOERROR);
  EXPECT_EQ(type, TYPE_NUMBER);
  // Running past the last match and asking for a bare prefix ("Subj") give the same status.
  EXPECT_EQ(NSFItemInfoNext(note, second, "SUBJECT", 7, &third, &type, nullptr, &length), 546);
  EXPECT_EQ(NSFItemInfo(note, "Subj", 4, &first, &type, nullptr, &length), 546);

  NOTEID id = 0;
  TIMEDATE modified;
  NSFNoteGetInfo(note, _NOTE_ID, &id);
  NSFNoteGetInfo(note, _NOTE_MODIFIED, &modified);
  EXPECT_EQ(id, 12u);
  char text[81];
  WORD n;
  ConvertTIMEDATEToText(nullptr, nullptr, &modified, text, 80, &n);
  EXPECT_EQ(std::string(text, n), "2026-02-01T00:00:00.00Z");
  EXPECT_EQ(NSFNoteClose(note), NOERROR);
  // A deleted stub and an ID that was never used are told apart.
  EXPECT_EQ(NSFNoteOpenExt(db, 8, 0, &note), notes::kErrNoteDeleted);
  EXPECT_EQ(NSFNoteOpenExt(db, 400, 0, &note), notes::kErrNoSuchNote);
  NSFDbClose(db);
}

TEST(Objects, ExtractionWritesTheStoredBytes) {
  const std::string path = BuildDb(kThreeNotes);
  Runtime runtime;
  DBHANDLE db;
  NOTEHANDLE note;
  ASSERT_EQ(NSFDbOpen(path.c_str(), &db), NOERROR);
  ASSERT_EQ(NSFNoteOpenExt(db, 12, 0, &note), NOERROR);
  BLOCKID item;
  WORD type, object_class = 0;
  DWORD length, size = 0;
  ASSERT_EQ(NSFItemInfo(note, "$File", 5, &item, &type, nullptr, &length), NOERROR);
  // Object 1 is the attachment's three bytes from content_hex "00ff10".
  EXPECT_EQ(NSFDbGetObjectSize(db, 1, 0, &size, &object_class, nullptr), NOERROR);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(object_class, 1);
  const std::string out = notes_test::TempDir() + "/extracted.bin";
  ASSERT_EQ(NSFNoteExtractFile(note, item, out.c_str(), nullptr), NOERROR);
  std::ifstream in(out, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str(), std::string("\x00\xff\x10", 3));
  // Extracting into a directory that does not exist must fail.
  EXPECT_NE(NSFNoteExtractFile(note, item, "/nonexistent-dir/x", nullptr), NOERROR);
  EXPECT_NE(NSFDbGetObjectSize(db, 99, 0, &size, &object_class, nullptr), NOERROR);
  NSFNoteClose(note);
  NSFDbClose(db);
}

TEST(Controls, FaultsByCallAndEveryCall) {
  const std::string path = BuildDb(kThreeNotes);
  {
    // "@2" faults only the second NSFDbOpen, so the first and third open as usual. A rule without
    // "@" faults every call of that function.
    Runtime runtime("NSFDbOpen@2=0x0123, NSFNoteClose=77");
    DBHANDLE a, b, c;
    NOTEHANDLE note;
    EXPECT_EQ(NSFDbOpen(path.c_str(), &a), NOERROR);
    EXPECT_EQ(NSFDbOpen(path.c_str(), &b), 0x0123);
    EXPECT_EQ(NSFDbOpen(path.c_str(), &c), NOERROR);
    ASSERT_EQ(NSFNoteOpenExt(a, 4, 0, &note), NOERROR);
    EXPECT_EQ(NSFNoteClose(note), 77);
  }  // NotesTerm closes what is still open
  {
    // A fault on NotesInitExtended shows as the runtime's status.
    Runtime runtime("NotesInitExtended=5");
    EXPECT_EQ(runtime.status(), 5);
  }
  {
    // A rule that does not parse is reported by the runtime's status text, quoting the rule.
    Runtime runtime("NSFDbOpen=oops");
    EXPECT_EQ(Text(runtime.status()), "NOTES_FAULTS rule does not parse: 'NSFDbOpen=oops'");
  }
}

TEST(Controls, LeakCheckNamesWhatIsStillOpen) {
  const std::string path = BuildDb(kThreeNotes);
  // The variable is set before the Runtime is made and removed afterwards, so other tests are not
  // affected. Both handles are left open for the end of the scope to find.
  setenv("NOTES_LEAK_CHECK", "1", 1);
  testing::internal::CaptureStderr();
  {
    Runtime runtime;
    DBHANDLE db;
    NOTEHANDLE note;
    ASSERT_EQ(NSFDbOpen(path.c_str(), &db), NOERROR);
    ASSERT_EQ(NSFNoteOpenExt(db, 4, 0, &note), NOERROR);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("NOTES_LEAK_CHECK");
  EXPECT_NE(err.find("NOTES LEAK: note "), std::string::npos) << err;
  EXPECT_NE(err.find("NOTES LEAK: database "), std::string::npos) << err;
}

TEST(BadInput, HandlesPathsAndFiles) {
  Runtime runtime;
  DBHANDLE db;
  NOTEHANDLE note;
  EXPECT_EQ(NSFDbClose(999), notes::kErrBadHandle);
  EXPECT_EQ(NSFNoteOpenExt(999, 4, 0, &note), notes::kErrBadHandle);
  EXPECT_EQ(NSFNoteClose(0), notes::kErrBadHandle);
  EXPECT_EQ(OSMemFree(12345), notes::kErrBadHandle);
  EXPECT_EQ(OSLockObject(12345), nullptr);
  EXPECT_EQ(NSFItemScan(777, nullptr, nullptr), notes::kErrBadHandle);

  char out[MAXPATH];
  // The server name and the file name are joined by "!!".
  EXPECT_EQ(OSPathNetConstruct(nullptr, "srv", "a.nsf", out), NOERROR);
  EXPECT_STREQ(out, "srv!!a.nsf");
  // A 300-character file name is over MAXPATH.
  EXPECT_EQ(OSPathNetConstruct(nullptr, "", std::string(300, 'x').c_str(), out),
            notes::kErrPathTooLong);

  EXPECT_EQ(Text(NSFDbOpen("/nonexistent/x.nsf", &db)), "File does not exist");
  // A server with no directory mapped to it, since NOTES_SERVERS is not set here.
  EXPECT_EQ(NSFDbOpen("nobody!!x.nsf", &db), notes::kErrUnknownServer);
  const std::string junk = notes_test::TempDir() + "/junk.nsf";
  std::ofstream(junk) << std::string(5000, 'j');
  EXPECT_EQ(Text(NSFDbOpen(junk.c_str(), &db)), "File is not a Notes database");
  // A real database cut short.
  const std::string path = BuildDb(kThreeNotes);
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string cut = notes_test::TempDir() + "/cut.nsf";
  // The first half of a valid file. Opening it may succeed, since the damage can lie past what
  // open reads; in that case the search must fail instead.
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  if (NSFDbOpen(cut.c_str(), &db) == NOERROR) {
    STATUS status;
    Search(db, 0, Wildcard(), &status);
    EXPECT_NE(status, NOERROR);
    NSFDbClose(db);
  }
}

TEST(Servers, MappedDirectoriesWithoutRegardToCase) {
  const std::string path = BuildDb(kThreeNotes);
  const std::string name = path.substr(path.rfind('/') + 1);
  // NOTES_SERVERS maps server names to directories as name=dir pairs separated by ';'. "MAIL01"
  // must find the "Mail01" entry.
  setenv("NOTES_SERVERS", ("other=/tmp;Mail01=" + notes_test::TempDir()).c_str(), 1);
  Runtime runtime;
  DBHANDLE db;
  EXPECT_EQ(NSFDbOpen(("MAIL01!!" + name).c_str(), &db), NOERROR);
  NSFDbClose(db);
  unsetenv("NOTES_SERVERS");
}

}  // namespace
