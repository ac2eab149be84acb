// The JSON description: bad descriptions name their place and leave nothing.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "description.h"
#include "item_codec.h"
#include "ods.h"
#include "store.h"
#include "test_util.h"

namespace {

// Each case gives BuildDatabase a bad description and expects three things: the call fails, the
// error is exactly the expected text, and no file is left at the output path. The expected text
// starts with the JSON path of the offending value, such as notes[1].id, where the second note
// repeats the ID 4.
TEST(Description, BadDescriptionsNameThePlace) {
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {"[1]", "description: must be an object"},
      {"{\"notes\": 3}", "notes: must be an array"},
      {"{\"notes\": [{\"id\": 6}]}", "notes[0].id: must be a multiple of 4 from 4 to 0x7FFFFFFC"},
      {"{\"notes\": [{\"id\": 4}, {\"id\": 4}]}", "notes[1].id: is used twice"},
      {"{\"notes\": [{\"items\": [{\"name\": \"a\", \"type\": \"number\", \"value\": \"x\"}]}]}",
       "notes[0].items[0].value: must be a number"},
      {"{\"notes\": [{}, {\"items\": [{}, {\"name\": \"a\", \"type\": \"blob\"}]}]}",
       "notes[1].items[0].name: is required"},
      {"{\"notes\": [{\"items\": [{\"name\": \"a\", \"type\": \"time\", \"value\": \"soon\"}]}]}",
       "notes[0].items[0].value: is not a time text (YYYY-MM-DDTHH:MM:SS.hhZ): \"soon\""},
      {"{\"notes\": [{\"unid\": \"ABC\"}]}", "notes[0].unid: must be 32 lowercase hexadecimal digits"},
      {"{\"notes\": [{\"items\": [{\"name\": \"a\", \"type\": 7}]}]}",
       "notes[0].items[0]: an item of a numeric type needs \"hex\""},
      {"{\"notes\": [{\"items\": [{\"name\": \"r\", \"type\": \"richtext\", \"value\": [{\"sig\": \"0x1234\"}]}]}]}",
       "notes[0].items[0].value[0].sig: must be 0x0000-0x00FF or 0xFF00-0xFFFF (give byte-form records as hex)"},
      {"{\"views\": [{\"title\": \"V\", \"columns\": [{\"item\": \"x\", \"sort\": \"up\"}]}]}",
       "views[0].columns[0].sort: must be \"ascending\" or \"descending\""},
      {"{\"notes\": [], \"extra\": 1}", "extra: unknown key"},
      // Found by fuzzing: a key holding a newline made the error two lines.
      {"{\"notes\": [{\"it\\nems\": []}]}", "notes[0].it\\nems: unknown key"},
      {"{\"notes\": [{\"items\": [{\"name\": \"a\", \"name_hex\": \"61\", \"type\": \"text\", "
       "\"value\": \"\"}]}]}",
       "notes[0].items[0].name_hex: is given with \"name\"; give one of the two"},
      {"{\"notes\": [{\"items\": [{\"name_hex\": \"6\", \"type\": \"text\", \"value\": \"\"}]}]}",
       "notes[0].items[0].name_hex: has an odd number of hex digits"},
      {"{\"notes\": [{\"items\": [{\"name\": \"$FILE\", \"type\": \"attachment\", \"filename\": \"a\", "
       "\"filename_hex\": \"61\", \"content\": \"\"}]}]}",
       "notes[0].items[0].filename_hex: is given with \"filename\"; give one of the two"},
      {"{\"notes\": [{\"items\": [{\"name\": \"$FILE\", \"type\": \"attachment\", \"content\": \"\"}]}]}",
       "notes[0].items[0].filename: is required"},
      {"{\"views\": [{\"title\": \"V\", \"selection\": \"SELECT Form =\"}]}",
       "views[0].selection: Formula ends unexpectedly"},
      // Found by fuzzing: a number too large for JSON's doubles ended the process.
      {"-4e800", "description: not valid JSON: [json.exception.out_of_range.406] number overflow "
                 "parsing '-4e800'"},
  };
  // One output path serves every case, so the stat check after each case shows that this case's
  // failed build left nothing there, not an earlier one.
  const std::string out = notes_test::TempDir() + "/bad.nsf";
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(notes::BuildDatabase(c.json, ".", out, &error)) << c.json;
    EXPECT_EQ(error, c.error) << c.json;
    struct stat st;
    // stat returns non-zero when nothing exists at the path, so a leftover file from the failed
    // build makes this expectation fail.
    EXPECT_NE(stat(out.c_str(), &st), 0) << "left a file for " << c.json;
  }
}

// A file that cannot be made names the system's reason, from the library and
// from notesdb's command line alike.
TEST(Description, AFileThatCannotBeMadeNamesTheReason) {
  // The parent folder does not exist, so the file cannot be created; the error names the full path
  // and quotes the system's ENOENT text in parentheses.
  const std::string missing_folder = notes_test::TempDir() + "/no-such-folder/x.nsf";
  std::string error;
  EXPECT_FALSE(notes::BuildDatabase("{}", ".", missing_folder, &error));
  EXPECT_EQ(error, missing_folder + ": cannot create the database file (" +
                       std::strerror(ENOENT) + ")");

  // A folder sits at the output path. The expected error shows the build gets as far as moving the
  // finished database into place, and that move fails with EISDIR.
  const std::string folder_in_the_way = notes_test::TempDir() + "/in-the-way";
  // ASSERT stops the test here if the folder could not be made, because the EISDIR expectation
  // depends on it.
  ASSERT_EQ(mkdir(folder_in_the_way.c_str(), 0700), 0);
  EXPECT_FALSE(notes::BuildDatabase("{}", ".", folder_in_the_way, &error));
  EXPECT_EQ(error, folder_in_the_way + ": cannot move the database into place (" +
                       std::strerror(EISDIR) + ")");

  // A valid "{}" description file, so that in the first command-line case the failure comes from
  // the output path and not from reading the input.
  const std::string description = notes_test::TempDir() + "/empty.json";
  std::FILE* file = std::fopen(description.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs("{}", file);
  std::fclose(file);
  const std::string missing_description = notes_test::TempDir() + "/missing.json";
  // The line ends in a newline because fgets keeps the newline of the line it reads.
  const std::string not_found = std::string(" (") + std::strerror(ENOENT) + ")\n";
  const struct {
    std::string arguments, line;
  } cases[] = {
      {description + " " + missing_folder,
       "notesdb: " + missing_folder + ": cannot create the database file" + not_found},
      {missing_description + " " + notes_test::TempDir() + "/y.nsf",
       "notesdb: cannot read " + missing_description + not_found},
  };
  for (const auto& c : cases) {
    // 2>&1 sends the tool's error stream into the pipe, so its error line is what fgets reads.
    const std::string command = std::string(NOTESDB_PATH) + " build " + c.arguments + " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[1024] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    // The pipe is closed before the read is asserted, so a failing ASSERT does not leave it open.
    const int status = pclose(pipe);
    ASSERT_TRUE(read) << c.arguments;
    EXPECT_EQ(std::string(line), c.line);
    // pclose returns a wait status; WEXITSTATUS takes the exit code from it, and both failures
    // must exit with 2.
    EXPECT_EQ(WEXITSTATUS(status), 2) << c.arguments;
  }
}

// Builds a database, dumps it, builds a second database from that dump and dumps again. The two
// dumps must be equal, so a dump is a description that builds back to the same dump. The input
// covers several item types: raw hex text, type 769 given by number, rich-text records by
// signature, by text and by hex, one attachment with content and one whose object is missing, a
// deleted note 12, and a view with an alias and a categorized column.
TEST(Description, DumpBuildsTheSameDatabaseAgain) {
  const std::string first = notes_test::BuildDb(R"({"title": "T", "notes": [
    {"id": 8, "unid": "0123456789abcdef0123456789abcdef", "items": [
      {"name": "t", "type": "text", "value": "x"},
      {"name": "b", "type": "text", "hex": "ff00"},
      {"name": "l", "type": "textlist", "value": ["a", "b"]},
      {"name": "n", "type": "numberlist", "value": [1.5]},
      {"name": "d", "type": "timelist", "value": ["2026-01-01"]},
      {"name": "p", "type": "noterefs", "value": ["00000000000000010123456789abcdef"]},
      {"name": "np", "type": 769, "hex": "01000100000000000000f03f00000000000000400000000000000840"},
      {"name": "r", "type": "richtext", "value": [{"text": "odd"}, {"sig": "0xFFCA", "text": ""},
                                                  {"sig": "0x0040"}, {"hex": "0141"}]},
      {"name": "$FILE", "type": "attachment", "filename": "f", "host": 1792, "content": "c"},
      {"name": "$FILE", "type": "attachment", "filename": "g", "object": "missing"}]},
    {"id": 12, "deleted": true}],
    "views": [{"title": "V", "aliases": ["v2"], "columns": [{"item": "t", "categorized": true}]}]})");
  std::string once, twice, error;
  ASSERT_TRUE(notes::DumpDatabase(first, &once, &error)) << error;
  const std::string second = notes_test::TempDir() + "/again.nsf";
  ASSERT_TRUE(notes::BuildDatabase(once, ".", second, &error)) << error;
  ASSERT_TRUE(notes::DumpDatabase(second, &twice, &error)) << error;
  // The compared texts are the two dumps, not the file bytes, so a difference shows up as a
  // difference in the descriptions.
  EXPECT_EQ(once, twice);
  EXPECT_NE(once.find("\"unid\": \"0123456789abcdef0123456789abcdef\""), std::string::npos);
  // Note references as their UNID texts; a list with range pairs by its bytes.
  EXPECT_NE(once.find("\"noterefs\""), std::string::npos) << once;
  // The note reference comes back as its 32-digit UNID text, the same form it was given in.
  EXPECT_NE(once.find("\"00000000000000010123456789abcdef\""), std::string::npos);
  // The type-769 item comes back with exactly the hex it was given.
  EXPECT_NE(once.find("\"hex\": \"01000100000000000000f03f00000000000000400000000000000840\""),
            std::string::npos);
}

// The names of a note's items and its attachments' file names, as stored.
void StoredNames(const std::string& path, NOTEID id, std::vector<std::string>* names,
                 std::vector<std::string>* filenames) {
  // Reads the note straight from the store and decodes its item blob, so the names are the stored
  // bytes and not any converted form. Each ASSERT here returns only from this helper, so after one
  // fails the caller compares vectors that are short or empty.
  std::shared_ptr<notes::Database> db;
  ASSERT_EQ(notes::Database::Open(path, &db), notes::kOk);
  notes::NoteHeader header;
  const unsigned char* blob;
  size_t size;
  ASSERT_EQ(db->ReadNote(id, &header, &blob, &size), notes::kOk);
  notes::DecodedItems items;
  ASSERT_TRUE(notes::DecodeItems(blob, size, &items));
  for (const notes::ItemView& item : items.items) {
    // name_length bounds the name, so bytes that are not UTF-8 are kept as they are.
    names->emplace_back(item.name, item.name_length);
    WORD type;
    // An item's value begins with its two-byte type word; memcpy reads it without relying on the
    // value's alignment.
    std::memcpy(&type, item.value, 2);
    // The file name follows the type word and the on-disk _FILEOBJECT header, so it starts at 2 +
    // OdsLength(_FILEOBJECT) bytes into the value.
    const size_t header_length = 2 + notes::OdsLength(_FILEOBJECT);
    // Only object items long enough to hold that header add a file name; other items add a name
    // only.
    if (type == TYPE_OBJECT && item.value_length >= header_length)
      filenames->emplace_back(reinterpret_cast<const char*>(item.value) + header_length,
                              item.value_length - header_length);
  }
}

// Legacy names that are not UTF-8 are described by their bytes, and a dump
// gives those bytes back in the same form.
TEST(Description, LegacyNamesKeepTheirBytes) {
  // Names and file names given as hex are stored as those raw bytes. The fourth item's name, given
  // in hex, has bytes that are plain "$FILE", as want_names shows.
  const std::string first = notes_test::BuildDb(R"({"notes": [{"id": 4, "items": [
      {"name_hex": "e97465", "type": "text", "value": "summer"},
      {"name_hex": "ff", "type": "number", "hex": "0000000000000000"},
      {"name": "plain", "type": "textlist", "value": ["a"]},
      {"name_hex": "2446494c45", "type": "attachment", "filename_hex": "72e973756d652e706466",
       "host": 1792, "content": "old"},
      {"name": "$FILE", "type": "attachment", "filename_hex": "c3", "object": "missing"}]}]})");
  // Expected names in item order; 0xff can never appear in UTF-8, and "\xc3" in want_files is an
  // incomplete UTF-8 sequence.
  const std::vector<std::string> want_names = {"\xe9" "te", "\xff", "plain", "$FILE", "$FILE"};
  const std::vector<std::string> want_files = {"r\xe9sume.pdf", "\xc3"};
  std::vector<std::string> names, filenames;
  StoredNames(first, 4, &names, &filenames);
  EXPECT_EQ(names, want_names);
  EXPECT_EQ(filenames, want_files);

  std::string once, twice, error;
  ASSERT_TRUE(notes::DumpDatabase(first, &once, &error)) << error;
  // In the dump, names that are not valid UTF-8 appear as name_hex or filename_hex. The "$FILE"
  // name that was given as hex comes back as a plain "name", because its bytes are valid UTF-8.
  for (const char* form : {"\"name_hex\": \"e97465\"", "\"name_hex\": \"ff\"", "\"name\": \"plain\"",
                           "\"filename_hex\": \"72e973756d652e706466\"", "\"filename_hex\": \"c3\"",
                           "\"name\": \"$FILE\""})
    EXPECT_NE(once.find(form), std::string::npos) << form << " not in " << once;
  // The item's value is written as plain text even though its name is hex, so a name's form and
  // its value's form are chosen independently.
  EXPECT_NE(once.find("\"value\": \"summer\""), std::string::npos) << once;

  const std::string second = notes_test::TempDir() + "/legacy-again.nsf";
  ASSERT_TRUE(notes::BuildDatabase(once, ".", second, &error)) << error;
  // StoredNames appends to its vectors, so they are cleared before reading the second database.
  names.clear();
  filenames.clear();
  StoredNames(second, 4, &names, &filenames);
  EXPECT_EQ(names, want_names);
  EXPECT_EQ(filenames, want_files);
  ASSERT_TRUE(notes::DumpDatabase(second, &twice, &error)) << error;
  EXPECT_EQ(once, twice);
}

// A view note whose texts are not UTF-8 cannot be a "views" entry: it is
// described as a note, and building it again gives its bytes back.
TEST(Description, ViewNotesWithLegacyTextsAreDescribedAsNotes) {
  // A class 8 note carrying the view items. Its $TITLE bytes end in 0xff, so it is not UTF-8.
  const std::string first = notes_test::BuildDb(R"({"notes": [{"id": 4, "class": 8, "items": [
      {"name": "$TITLE", "type": "text", "hex": "56ff"},
      {"name": "$Flags", "type": "text", "value": ""},
      {"name": "$Formula", "type": "text", "value": "SELECT @All"},
      {"name": "$Columns", "type": "textlist", "value": []}]}]})");
  std::string once, twice, error;
  ASSERT_TRUE(notes::DumpDatabase(first, &once, &error)) << error;
  // The title keeps its bytes in the dump as hex.
  EXPECT_NE(once.find("\"hex\": \"56ff\""), std::string::npos) << once;
  // No "views" key appears at all; the view is described only as an ordinary note.
  EXPECT_EQ(once.find("\"views\""), std::string::npos) << once;
  const std::string second = notes_test::TempDir() + "/legacy-view-again.nsf";
  ASSERT_TRUE(notes::BuildDatabase(once, ".", second, &error)) << error;
  ASSERT_TRUE(notes::DumpDatabase(second, &twice, &error)) << error;
  // The round trip gives back the same description, bytes of the title included.
  EXPECT_EQ(once, twice);
}

}  // namespace
