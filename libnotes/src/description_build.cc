// notesdb build: a database from its JSON description.
#include "description.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "bytes.h"
#include "collection.h"
#include "item_codec.h"
#include "lists.h"
#include "ods.h"
#include "rich_text.h"
#include "status.h"
#include "store.h"
#include "timedate.h"
#include "view_design.h"

namespace notes {
namespace {

using json = nlohmann::ordered_json;

// A description error: where, and what is wrong.
struct Invalid {
  // A path such as "notes[2].items[0].name", built with Join and Index. It is empty for the
  // description's top level.
  std::string place;
  std::string message;
};

// Every validation error leaves through this throw, which BuildDatabase catches and turns into its
// error text.
[[noreturn]] void Fail(const std::string& place, const std::string& message) {
  throw Invalid{place, message};
}

std::string Join(const std::string& place, const std::string& key) {
  // Join("", "title") gives "title", and Join("notes[0]", "id") gives "notes[0].id".
  return place.empty() ? key : place + "." + key;
}

std::string Index(const std::string& place, size_t i) {
  return place + "[" + std::to_string(i) + "]";
}

void AllowOnly(const json& object, const std::string& place,
               std::initializer_list<const char*> keys) {
  // The first unknown key fails, and the error is reported at that key's own place.
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool known = false;
    for (const char* k : keys) known = known || it.key() == k;
    if (!known) Fail(Join(place, it.key()), "unknown key");
  }
}

const json& Require(const json& object, const char* key, const std::string& place) {
  auto it = object.find(key);
  if (it == object.end()) Fail(Join(place, key), "is required");
  return *it;
}

std::string String(const json& v, const std::string& place) {
  if (!v.is_string()) Fail(place, "must be a string");
  return v.get<std::string>();
}

uint64_t Unsigned(const json& v, const std::string& place, uint64_t max) {
  // Accepts only JSON integers that are not negative and reject fractions such as 1.5. With max
  // 0xFFFF, 70000 fails with the same message.
  if (!v.is_number_integer() || (v.is_number_integer() && v.get<int64_t>() < 0 &&
                                 !v.is_number_unsigned()))
    Fail(place, "must be a whole number from 0 to " + std::to_string(max));
  const uint64_t n = v.get<uint64_t>();
  if (n > max) Fail(place, "must be a whole number from 0 to " + std::to_string(max));
  return n;
}

double Number(const json& v, const std::string& place) {
  if (!v.is_number()) Fail(place, "must be a number");
  return v.get<double>();
}

TIMEDATE Time(const json& v, const std::string& place) {
  const std::string text = String(v, place);
  TIMEDATE t;
  size_t consumed;
  // ParseTime must accept the text; how much of it was consumed is not checked here.
  if (ParseTime(text.data(), text.size(), &t, &consumed) != kOk)
    Fail(place, "is not a time text (YYYY-MM-DDTHH:MM:SS.hhZ): \"" + text + "\"");
  return t;
}

std::string Hex(const json& v, const std::string& place) {
  const std::string text = String(v, place);
  std::string bytes;
  int high = -1;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (c == ' ' || c == '\n' || c == '\t') continue;
    else Fail(place, "is not hexadecimal");
    if (high < 0) {
      high = d;
    } else {
      bytes.push_back(char(high << 4 | d));
      high = -1;
    }
  }
  if (high >= 0) Fail(place, "has an odd number of hex digits");
  return bytes;
}

WORD Signature(const json& v, const std::string& place) {
  if (v.is_number_integer()) return WORD(Unsigned(v, place, 0xFFFF));
  const std::string text = String(v, place);
  char* end = nullptr;
  // With base 0, strtoul reads "0x100" as hex, "0400" as octal and "256" as decimal. The text is
  // rejected when it is empty, has trailing characters or is over 0xFFFF.
  const unsigned long n = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || *end || n > 0xFFFF) Fail(place, "is not a 16-bit signature");
  return WORD(n);
}

std::string ReadFile(const std::string& path, const std::string& place) {
  // Reads the whole file in binary mode, so the content bytes are taken exactly as stored.
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail(place, "cannot read file \"" + path + "\"");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A name given as text under `key` or as its exact bytes under `key`_hex
// (legacy names that are not UTF-8); one of the two, never both.
std::string NameBytes(const json& object, const std::string& key, const std::string& place) {
  const std::string hex_key = key + "_hex";
  // With key "name" the two keys are "name" and "name_hex". When neither is given, Require reports
  // the text key as missing.
  const bool has_text = object.contains(key), has_hex = object.contains(hex_key);
  if (has_text && has_hex)
    Fail(Join(place, hex_key), "is given with \"" + key + "\"; give one of the two");
  if (has_hex) return Hex(object[hex_key], Join(place, hex_key));
  return String(Require(object, key.c_str(), place), Join(place, key));
}

// An attachment's object, added when the note is written.
struct PendingObject {
  bool present = false;
  WORD type = 0;
  // Defaults used when the item gives no object_type or object_class. present stays false for
  // non-object items and for missing objects, so no object is stored for them.
  WORD object_class = 1;
  std::string content;
};

UNID ParseUnid(const json& v, const std::string& place);

const std::map<std::string, WORD>& TypeNames() {
  // Only these names select the encoding of "value"; any other type needs a number together with
  // "hex".
  static const std::map<std::string, WORD> names = {
      {"number", TYPE_NUMBER},     {"time", TYPE_TIME},           {"text", TYPE_TEXT},
      {"textlist", TYPE_TEXT_LIST}, {"html", TYPE_HTML},          {"numberlist", TYPE_NUMBER_RANGE},
      {"timelist", TYPE_TIME_RANGE}, {"richtext", TYPE_COMPOSITE}, {"attachment", TYPE_OBJECT},
      {"noterefs", TYPE_NOTEREF_LIST}};
  return names;
}

std::string RichTextData(const json& v, const std::string& place) {
  if (!v.is_array()) Fail(place, "must be an array of records");
  std::string data;
  for (size_t i = 0; i < v.size(); ++i) {
    const std::string rp = Index(place, i);
    const json& r = v[i];
    if (!r.is_object()) Fail(rp, "must be an object");
    AllowOnly(r, rp, {"text", "sig", "hex"});
    if (r.contains("hex")) {
      // A hex record's bytes are appended verbatim, so it cannot also carry text or a signature.
      if (r.size() != 1) Fail(rp, "a hex record has no other keys");
      data += Hex(r["hex"], Join(rp, "hex"));
      continue;
    }
    // Without "sig", a record holding only "text" is encoded as a SIG_TEXT_RUN record.
    const WORD sig = r.contains("sig") ? Signature(r["sig"], Join(rp, "sig")) : SIG_TEXT_RUN;
    if (r.contains("text")) {
      if (!IsTextSignature(sig)) Fail(Join(rp, "sig"), "is not a text signature");
      if (!EncodeTextRecord(sig, String(r["text"], Join(rp, "text")), &data))
        Fail(Join(rp, "text"), "is too long for one record");
    } else if (!r.contains("sig")) {
      Fail(rp, "needs \"text\", \"sig\" or \"hex\"");
    } else if (IsTextSignature(sig)) {
      // A text signature given alone is encoded as a text record with empty text.
      EncodeTextRecord(sig, "", &data);
    } else if (!EncodeBareRecord(sig, &data)) {
      Fail(Join(rp, "sig"), "must be 0x0000-0x00FF or 0xFF00-0xFFFF (give byte-form records as hex)");
    }
  }
  return data;
}

// The value bytes (data type word first) of an ITEM, and its object if any.
ItemRecord EncodeItem(const json& item, const std::string& place, const std::string& base_dir,
                      const TIMEDATE& modified, PendingObject* object) {
  if (!item.is_object()) Fail(place, "must be an object");
  ItemRecord record;
  record.name = NameBytes(item, "name", place);
  if (record.name.size() > 0xFFFF)
    Fail(Join(place, item.contains("name_hex") ? "name_hex" : "name"),
         "is longer than 65,535 bytes");
  if (item.contains("flags")) record.flags = WORD(Unsigned(item["flags"], Join(place, "flags"), 0xFFFF));
  const json& type_json = Require(item, "type", place);
  WORD type;
  std::string type_name;
  if (type_json.is_number_integer()) {
    type = WORD(Unsigned(type_json, Join(place, "type"), 0xFFFF));
  } else if (type_json.is_string()) {
    type_name = type_json.get<std::string>();
    auto it = TypeNames().find(type_name);
    if (it == TypeNames().end()) Fail(Join(place, "type"), "unknown type \"" + type_name + "\"");
    type = it->second;
  } else {
    Fail(Join(place, "type"), "must be a type name or a number");
  }
  std::string data;
  // Every value starts with its data type word, which is why the object ID is patched in at an
  // offset past it.
  PutWord(&record.value, type);
  if (item.contains("hex")) {
    AllowOnly(item, place, {"name", "name_hex", "type", "flags", "hex"});
    record.value += Hex(item["hex"], Join(place, "hex"));
    return record;
  }
  // A numeric type has no encoder here, so its raw bytes must come from "hex".
  if (type_name.empty()) Fail(place, "an item of a numeric type needs \"hex\"");
  if (type == TYPE_OBJECT) {
    AllowOnly(item, place,
              {"name", "name_hex", "type", "flags", "filename", "filename_hex", "host", "content",
               "content_hex",
               "content_file", "object_type", "object_class", "object"});
    const std::string filename = NameBytes(item, "filename", place);
    if (filename.size() > 0xFFFF)
      Fail(Join(place, item.contains("filename_hex") ? "filename_hex" : "filename"), "is too long");
    FILEOBJECT f = {};
    f.HostType = item.contains("host") ? WORD(Unsigned(item["host"], Join(place, "host"), 0xFFFF)) : 0;
    object->type = item.contains("object_type")
                       ? WORD(Unsigned(item["object_type"], Join(place, "object_type"), 0xFFFF))
                       : 0;
    object->object_class =
        item.contains("object_class")
            ? WORD(Unsigned(item["object_class"], Join(place, "object_class"), 0xFFFF))
            : 1;
    int sources = int(item.contains("content")) + int(item.contains("content_hex")) +
                  int(item.contains("content_file"));
    const bool missing = item.contains("object");
    // "object": "missing" describes an attachment whose object is not stored. It must have no
    // content source, and its file size stays 0.
    if (missing && String(item["object"], Join(place, "object")) != "missing")
      Fail(Join(place, "object"), "can only be \"missing\"");
    // Without "missing", exactly one of content, content_hex and content_file must be given.
    if (missing ? sources != 0 : sources != 1)
      Fail(place, missing ? "a missing object has no content"
                          : "needs one of content, content_hex, content_file");
    if (item.contains("content")) object->content = String(item["content"], Join(place, "content"));
    if (item.contains("content_hex")) object->content = Hex(item["content_hex"], Join(place, "content_hex"));
    if (item.contains("content_file")) {
      std::string path = String(item["content_file"], Join(place, "content_file"));
      // A relative content_file is taken against base_dir, while an absolute path or an empty
      // base_dir uses the path as given.
      if (!path.empty() && path[0] != '/' && !base_dir.empty()) path = base_dir + "/" + path;
      object->content = ReadFile(path, Join(place, "content_file"));
    }
    if (object->content.size() > 0xFFFFFFFFull) Fail(place, "content is larger than 4 GB");
    object->present = !missing;
    f.Header.ObjectType = object->type;
    f.Header.RRV = 0;  // set when the object is written
    f.FileNameLength = WORD(filename.size());
    f.FileSize = DWORD(object->content.size());
    // The file times come from the note's modified time, which is explicit or the default derived
    // from its ID.
    f.FileCreated = modified;
    f.FileModified = modified;
    PutFileObject(&record.value, f);
    // The file name bytes follow the FILEOBJECT; its length was checked above to fit
    // FileNameLength.
    record.value += filename;
    return record;
  }
  AllowOnly(item, place, {"name", "name_hex", "type", "flags", "value"});
  const json& v = Require(item, "value", place);
  const std::string vp = Join(place, "value");
  // TYPE_OBJECT has already returned, and every other named type has a case, so each named type
  // reaches an encoder.
  switch (type) {
    case TYPE_NUMBER:
      PutDouble(&record.value, Number(v, vp));
      break;
    case TYPE_TIME:
      PutTimedate(&record.value, Time(v, vp));
      break;
    case TYPE_TEXT:
    case TYPE_HTML:
      record.value += String(v, vp);
      break;
    case TYPE_TEXT_LIST: {
      if (!v.is_array()) Fail(vp, "must be an array of strings");
      std::vector<std::string> texts;
      for (size_t i = 0; i < v.size(); ++i) texts.push_back(String(v[i], Index(vp, i)));
      if (!EncodeTextList(texts, &data)) Fail(vp, "has a text or a count over 65,535");
      record.value += data;
      break;
    }
    case TYPE_NUMBER_RANGE: {
      // The list types numberlist, timelist and noterefs allow at most 65,535 entries, the same
      // limit EncodeTextList enforces on texts.
      if (!v.is_array() || v.size() > 0xFFFF) Fail(vp, "must be an array of numbers");
      std::vector<double> numbers;
      for (size_t i = 0; i < v.size(); ++i) numbers.push_back(Number(v[i], Index(vp, i)));
      EncodeNumberList(numbers, &record.value);
      break;
    }
    case TYPE_TIME_RANGE: {
      if (!v.is_array() || v.size() > 0xFFFF) Fail(vp, "must be an array of time texts");
      std::vector<TIMEDATE> times;
      for (size_t i = 0; i < v.size(); ++i) times.push_back(Time(v[i], Index(vp, i)));
      EncodeTimeList(times, &record.value);
      break;
    }
    case TYPE_NOTEREF_LIST: {
      if (!v.is_array() || v.size() > 0xFFFF) Fail(vp, "must be an array of UNID texts");
      std::vector<UNID> refs;
      for (size_t i = 0; i < v.size(); ++i) refs.push_back(ParseUnid(v[i], Index(vp, i)));
      EncodeNoteRefs(refs, &record.value);
      break;
    }
    case TYPE_COMPOSITE:
      record.value += RichTextData(v, vp);
      break;
  }
  return record;
}

void Splitmix(uint64_t* state, DWORD* a, DWORD* b) {
  // Advances the state by a fixed odd constant and mixes it. The 64-bit result is split into its
  // low and high 32-bit halves.
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  *a = DWORD(z);
  *b = DWORD(z >> 32);
}

// The File part from the ID, the Note part the note's creation time (here
// its default modified time), as @Created reads it.
UNID DefaultUnid(NOTEID id) {
  UNID u;
  // The same ID always yields the same File part, so default UNIDs are stable across builds.
  uint64_t state = id;
  Splitmix(&state, &u.File.Innards[0], &u.File.Innards[1]);
  TIMEDATE base;
  MakeTime(2026, 1, 1, 0, 0, 0, 0, &base);
  // This uses the same base-plus-ID-seconds rule as a note's default modified time in Build.
  u.Note = AddSeconds(base, id);
  return u;
}

UNID ParseUnid(const json& v, const std::string& place) {
  const std::string text = String(v, place);
  if (text.size() != 32 || text.find_first_not_of("0123456789abcdef") != std::string::npos)
    Fail(place, "must be 32 lowercase hexadecimal digits");
  DWORD w[4];
  // The digits are read in groups of eight, most significant first.
  // "00000001000000020000000300000004" sets Note.Innards[1]=1, Note.Innards[0]=2,
  // File.Innards[1]=3 and File.Innards[0]=4.
  for (int i = 0; i < 4; ++i) w[i] = DWORD(std::stoul(text.substr(8 * i, 8), nullptr, 16));
  UNID u;
  u.Note.Innards[1] = w[0];
  u.Note.Innards[0] = w[1];
  u.File.Innards[1] = w[2];
  u.File.Innards[0] = w[3];
  return u;
}

NOTEID ParseId(const json& v, const std::string& place) {
  const uint64_t id = Unsigned(v, place, 0x7FFFFFFC);
  // IDs must be multiples of 4; for example 6 fails, and so do 0 and anything over 0x7FFFFFFC.
  if (id < 4 || id % 4) Fail(place, "must be a multiple of 4 from 4 to 0x7FFFFFFC");
  return NOTEID(id);
}

struct NoteToWrite {
  NoteHeader header;
  std::vector<ItemRecord> items;
  // Kept at the same index as its item, so the object written for item k is patched into items[k].
  std::vector<PendingObject> objects;  // one per item, most not present
};

void Build(const json& desc, const std::string& base_dir, const std::string& path,
           DatabaseWriter* writer) {
  if (!desc.is_object()) Fail("description", "must be an object");
  AllowOnly(desc, "", {"title", "notes", "views"});
  std::string title;
  if (desc.contains("title")) title = String(desc["title"], "title");
  (void)title;
  const json empty = json::array();
  const json& notes = desc.contains("notes") ? desc["notes"] : empty;
  const json& views = desc.contains("views") ? desc["views"] : empty;
  if (!notes.is_array()) Fail("notes", "must be an array");
  if (!views.is_array()) Fail("views", "must be an array");
  // Explicit IDs first, so that default IDs step around them.
  std::set<NOTEID> used;
  for (size_t i = 0; i < notes.size(); ++i) {
    const std::string place = Index("notes", i);
    if (!notes[i].is_object()) Fail(place, "must be an object");
    if (notes[i].contains("id")) {
      const NOTEID id = ParseId(notes[i]["id"], Join(place, "id"));
      // A duplicate explicit ID fails at its second use.
      if (!used.insert(id).second) Fail(Join(place, "id"), "is used twice");
    }
  }
  NOTEID next = 4;
  // Hands out the lowest unused multiple of 4 and marks it used. With explicit IDs 4 and 12, the
  // defaults are 8, then 16, then 20. Views draw from the same sequence after all notes.
  auto next_free = [&]() {
    while (used.count(next)) next += 4;
    if (next > 0x7FFFFFFC) Fail("notes", "no note IDs left");
    used.insert(next);
    return next;
  };
  for (size_t i = 0; i < notes.size(); ++i) {
    const std::string place = Index("notes", i);
    const json& n = notes[i];
    AllowOnly(n, place, {"id", "class", "unid", "modified", "deleted", "items"});
    NoteToWrite note;
    NoteHeader& h = note.header;
    h.id = n.contains("id") ? ParseId(n["id"], Join(place, "id")) : next_free();
    // A note without "class" is a document, and one without "deleted" keeps the header's default.
    h.note_class = n.contains("class") ? WORD(Unsigned(n["class"], Join(place, "class"), 0xFFFF))
                                       : WORD(NOTE_CLASS_DOCUMENT);
    h.unid = n.contains("unid") ? ParseUnid(n["unid"], Join(place, "unid")) : DefaultUnid(h.id);
    if (n.contains("modified")) {
      h.modified = Time(n["modified"], Join(place, "modified"));
    } else {
      TIMEDATE base;
      MakeTime(2026, 1, 1, 0, 0, 0, 0, &base);
      h.modified = AddSeconds(base, h.id);
    }
    if (n.contains("deleted")) {
      if (!n["deleted"].is_boolean()) Fail(Join(place, "deleted"), "must be true or false");
      h.deleted = n["deleted"].get<bool>();
    }
    if (n.contains("items")) {
      const json& items = n["items"];
      if (!items.is_array()) Fail(Join(place, "items"), "must be an array");
      for (size_t k = 0; k < items.size(); ++k) {
        PendingObject object;
        note.items.push_back(
            EncodeItem(items[k], Index(Join(place, "items"), k), base_dir, h.modified, &object));
        note.objects.push_back(std::move(object));
      }
    }
    // Objects get their IDs as they are written; the item points at them.
    for (size_t k = 0; k < note.items.size(); ++k) {
      const PendingObject& object = note.objects[k];
      if (!object.present) continue;
      DWORD object_id;
      // Objects are stored before their note, because the note's item must carry the object ID the
      // writer assigns.
      if (writer->AddObject(object.type, object.object_class, object.content, &object_id) != kOk)
        Fail(Index(Join(place, "items"), k), "could not store the object");
      // Offset 4 skips the item's data type word and the object header's ObjectType word, landing
      // on the RRV that was left 0.
      StoreDword(&note.items[k].value[2 + 2], object_id);
    }
    if (writer->AddNote(h, EncodeItems(note.items)) != kOk) Fail(place, "could not store the note");
  }
  std::vector<NOTEID> view_ids;
  for (size_t i = 0; i < views.size(); ++i) {
    const std::string place = Index("views", i);
    ViewDesign design;
    std::string error_place, error;
    // The view's own error place is appended to "views[i]" so that messages point inside the view.
    if (!ViewDesignFromJson(views[i].dump(), &design, &error_place, &error))
      Fail(error_place.empty() ? place : place + "." + error_place, error);
    NoteHeader h;
    h.id = next_free();
    h.note_class = NOTE_CLASS_VIEW;
    h.unid = DefaultUnid(h.id);
    TIMEDATE base;
    MakeTime(2026, 1, 1, 0, 0, 0, 0, &base);
    h.modified = AddSeconds(base, h.id);
    if (writer->AddNote(h, EncodeItems(ViewDesignItems(design))) != kOk)
      Fail(place, "could not store the view");
    view_ids.push_back(h.id);
  }
  if (view_ids.empty()) return;
  // Views are indexed now, from the notes as stored, by the reader's own code.
  std::shared_ptr<Database> db;
  // The notes written so far are committed and reopened through the reading code. A new write
  // transaction then begins for the indexes, so ComputeViewIndex sees exactly what was stored.
  if (writer->Commit() != kOk || Database::Open(path, &db) != kOk || writer->Begin() != kOk)
    Fail("views", "could not index the views");
  for (size_t i = 0; i < view_ids.size(); ++i) {
    std::vector<CollectionEntry> entries;
    const STATUS status = ComputeViewIndex(db, view_ids[i], &entries);
    // Index failures are reported at the view's selection, using the status's error text.
    if (status != kOk) Fail(Join(Index("views", i), "selection"), ErrorText(status));
    if (writer->AddViewIndex(view_ids[i], entries) != kOk)
      Fail(Index("views", i), "could not store the view's index");
  }
}

}  // namespace

namespace {

// The error as one line: control characters of keys and values from the
// description (a key may hold a newline) are written as escapes.
std::string OneLine(const std::string& text) {
  std::string line;
  for (unsigned char c : text) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\t') {
      line += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      line += escape;
    } else {
      line.push_back(char(c));
    }
  }
  return line;
}

}  // namespace

bool BuildDatabase(const std::string& json_text, const std::string& base_dir,
                   const std::string& out_path, std::string* error) {
  json desc;
  try {
    // The catch also covers numbers the parser cannot represent, reporting them as invalid JSON.
    desc = json::parse(json_text);
  } catch (const json::exception& e) {  // parse errors, and numbers out of range
    *error = std::string("description: not valid JSON: ") + e.what();
    return false;
  }
  std::string title;
  // The title is taken before full validation, because the writer needs it to create the file
  // before Build runs.
  if (desc.is_object() && desc.contains("title") && desc["title"].is_string())
    title = desc["title"].get<std::string>();
  // The database is built under a per-process temporary name beside out_path, and any file left
  // there from an earlier run is removed first.
  const std::string temp = out_path + ".building-" + std::to_string(::getpid());
  std::remove(temp.c_str());
  bool ok = false;
  {
    // The writer lives only in this block, so it is destroyed before the file is flushed and
    // renamed.
    std::unique_ptr<DatabaseWriter> writer;
    std::string reason;
    if (DatabaseWriter::Create(temp, title, &writer, &reason) != kOk) {
      *error = out_path + ": cannot create the database file (" + reason + ")";
    } else {
      try {
        Build(desc, base_dir, temp, writer.get());
        ok = writer->Commit() == kOk;
        if (!ok) {
          *error = out_path + ": cannot write the database file (" + writer->FailureReason() + ")";
        }
      } catch (const Invalid& e) {
        *error = (e.place.empty() ? "description" : e.place) + ": " + e.message;
      } catch (const std::exception& e) {
        *error = std::string("description: ") + e.what();
      }
    }
  }
  if (ok) {
    std::string reason;
    // The file is flushed to disk before the rename, so out_path is either replaced by a complete
    // database or left as it was.
    if (DatabaseWriter::FlushToDisk(temp, &reason) != kOk) {
      *error = out_path + ": cannot write the database file (" + reason + ")";
      ok = false;
    } else if (std::rename(temp.c_str(), out_path.c_str()) != 0) {
      *error = out_path + ": cannot move the database into place (" +
               std::strerror(errno) + ")";
      ok = false;
    }
  }
  // On any failure, the error is made one line and the temporary file and its SQLite journal are
  // deleted.
  if (!ok) {
    *error = OneLine(*error);
    std::remove(temp.c_str());
    std::remove((temp + "-journal").c_str());
  }
  return ok;
}

}  // namespace notes
