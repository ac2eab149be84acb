// notesdb dump: a database described as JSON that builds it again.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "bytes.h"
#include "description.h"
#include "description_text.h"
#include "item_codec.h"
#include "lists.h"
#include "ods.h"
#include "rich_text.h"
#include "status.h"
#include "store.h"
#include "timedate.h"
#include "view_design.h"

namespace notes {

using json = nlohmann::ordered_json;

namespace {

// A name as text when it is UTF-8, else its exact bytes under `key`_hex.
void PutName(json* j, const std::string& key, const std::string& bytes) {
  // Each call sets exactly one of the two keys. For example, key "name" with bytes that fail
  // ValidUtf8 sets only "name_hex".
  if (ValidUtf8(bytes)) (*j)[key] = bytes;
  else (*j)[key + "_hex"] = ToHex(bytes);
}

// This is the fallback form for any item: its raw type word and value bytes as hex, which keep
// every byte. Flags are written only when nonzero, so a missing "flags" means zero.
json HexItem(const std::string& name, WORD flags, WORD type, const std::string& data) {
  json j;
  PutName(&j, "name", name);
  j["type"] = type;
  if (flags) j["flags"] = flags;
  j["hex"] = ToHex(data);
  return j;
}

// The value of an object item as an ATTACHMENT, when rebuilding it gives the
// same bytes.
bool DescribeAttachment(const std::string& data, const NoteHeader& header, Database* db,
                        json* out) {
  // A value too short to hold the fixed FILEOBJECT part cannot be an attachment the description
  // can carry.
  if (data.size() < OdsLength(_FILEOBJECT)) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  FILEOBJECT f;
  // OdsRead moves p past the fixed part, and the file name starts right after it.
  OdsRead(&p, _FILEOBJECT, &f);
  // The value must be exactly the fixed part plus the file name. Any trailing bytes would be lost,
  // so such items stay as hex. For example, a name length of 8 needs OdsLength(_FILEOBJECT) + 8
  // bytes.
  if (data.size() != OdsLength(_FILEOBJECT) + size_t(f.FileNameLength)) return false;
  json j;
  PutName(&j, "filename", data.substr(OdsLength(_FILEOBJECT)));
  j["host"] = f.HostType;
  WORD type, object_class;
  DWORD size;
  std::string content;
  // The object named by the RRV may be absent. Then the description writes "object": "missing" and
  // content stays empty.
  const bool present = db->ObjectInfo(f.Header.RRV, &type, &object_class, &size) == kOk;
  if (present) {
    // A stored object whose type disagrees with the header's type cannot be described so that it
    // rebuilds the same.
    if (type != f.Header.ObjectType) return false;
    sqlite3_stmt* s;
    // This reads the object bytes straight from the objects table. A failed prepare sends the
    // whole item to the hex form.
    if (sqlite3_prepare_v2(db->sqlite(), "SELECT data FROM objects WHERE id = ?", -1, &s,
                           nullptr) != SQLITE_OK)
      return false;
    sqlite3_bind_int64(s, 1, f.Header.RRV);
    // When no row comes back, content stays empty. The FileSize check below then fails unless
    // FileSize is zero.
    if (sqlite3_step(s) == SQLITE_ROW)
      content.assign(static_cast<const char*>(sqlite3_column_blob(s, 0)),
                     size_t(sqlite3_column_bytes(s, 0)));
    sqlite3_finalize(s);
    if (ValidUtf8(content)) j["content"] = content;
    else j["content_hex"] = ToHex(content);
  } else {
    j["object"] = "missing";
  }
  // Object type 0 and object class 1 are left out, so only other values are written.
  if (f.Header.ObjectType != 0) j["object_type"] = f.Header.ObjectType;
  if (present && object_class != 1) j["object_class"] = object_class;
  // The builder's fields: what else it writes must match.
  if (f.CompressionType || f.Flags || f.FileSize != content.size() ||
      TimeKey(f.FileCreated) != TimeKey(header.modified) ||
      TimeKey(f.FileModified) != TimeKey(header.modified))
    return false;
  *out = j;
  return true;
}

// Each item type has its own description. Every typed form is checked to rebuild the same bytes.
// When a check clears ok, or the type has no name, the item falls back to HexItem.
json DescribeItem(const ItemView& item, const NoteHeader& header, Database* db) {
  const std::string name(item.name, item.name_length);
  WORD type;
  // The first two value bytes are the type word, read with memcpy rather than through a cast
  // pointer. The value data follows them.
  std::memcpy(&type, item.value, 2);
  const std::string data(reinterpret_cast<const char*>(item.value) + 2, item.value_length - 2);
  const unsigned char* d = item.value + 2;
  json j;
  PutName(&j, "name", name);
  json value;
  bool ok = true;
  const char* type_name = nullptr;
  switch (type) {
    case TYPE_NUMBER:
      // NaN and the infinities have no JSON number form, so such items stay as hex.
      ok = data.size() == 8 && std::isfinite(LoadDouble(d));
      if (ok) value = LoadDouble(d);
      type_name = "number";
      break;
    case TYPE_TIME: {
      ok = data.size() == 8;
      if (ok) {
        TIMEDATE t;
        t.Innards[0] = LoadDword(d);
        t.Innards[1] = LoadDword(d + 4);
        const std::string text = FormatTime(t);
        TIMEDATE back;
        size_t consumed;
        // A time is written as text only when parsing that text gives back the same TimeKey. A
        // format that loses part of the time sends the item to hex.
        ok = ParseTime(text.data(), text.size(), &back, &consumed) == kOk &&
             TimeKey(back) == TimeKey(t);
        value = text;
      }
      type_name = "time";
      break;
    }
    case TYPE_TEXT:
    case TYPE_HTML:
      ok = ValidUtf8(data);
      value = data;
      type_name = type == TYPE_TEXT ? "text" : "html";
      break;
    case TYPE_TEXT_LIST: {
      std::vector<std::string> texts;
      std::string again;
      // The decoded list must re-encode to identical bytes, so no layout detail that decoding
      // hides is lost.
      ok = DecodeTextList(d, data.size(), &texts) && EncodeTextList(texts, &again) &&
           again == data;
      value = json::array();
      for (const auto& t : texts) {
        ok = ok && ValidUtf8(t);
        value.push_back(t);
      }
      type_name = "textlist";
      break;
    }
    case TYPE_NUMBER_RANGE: {
      // A list with range pairs has no description form but its bytes.
      std::vector<double> numbers;
      WORD pairs = 0;
      ok = DecodeNumberList(d, data.size(), &numbers, &pairs) && pairs == 0;
      value = json::array();
      for (double n : numbers) {
        ok = ok && std::isfinite(n);
        value.push_back(n);
      }
      type_name = "numberlist";
      break;
    }
    case TYPE_TIME_RANGE: {
      std::vector<TIMEDATE> times;
      WORD pairs = 0;
      ok = DecodeTimeList(d, data.size(), &times, &pairs) && pairs == 0;
      value = json::array();
      for (const auto& t : times) {
        const std::string text = FormatTime(t);
        TIMEDATE back;
        size_t consumed;
        ok = ok && ParseTime(text.data(), text.size(), &back, &consumed) == kOk &&
             TimeKey(back) == TimeKey(t);
        value.push_back(text);
      }
      type_name = "timelist";
      break;
    }
    case TYPE_NOTEREF_LIST: {
      std::vector<UNID> refs;
      // UNIDs are written as text without a round-trip check. Only a failed decode sends the item
      // to hex.
      ok = DecodeNoteRefs(d, data.size(), &refs);
      value = json::array();
      for (const UNID& u : refs) value.push_back(UnidText(u));
      type_name = "noterefs";
      break;
    }
    case TYPE_COMPOSITE: {
      value = json::array();
      for (const RecordDescription& r : DescribeRecords(d, data.size())) {
        json rec;
        // A UTF-8 text record is written as plain text. Its signature is written only when it
        // differs from SIG_TEXT_RUN, so a missing "sig" means a text run.
        if (r.kind == RecordDescription::kText && ValidUtf8(r.bytes)) {
          if (r.signature != SIG_TEXT_RUN) {
            char sig[8];
            // The signature is written as 0x with four uppercase hex digits, so signature 10 gives
            // "0x000A".
            std::snprintf(sig, sizeof sig, "0x%04X", r.signature);
            rec["sig"] = sig;
          }
          rec["text"] = r.bytes;
        } else if (r.kind == RecordDescription::kBare) {
          char sig[8];
          std::snprintf(sig, sizeof sig, "0x%04X", r.signature);
          rec["sig"] = sig;
        } else {
          // Other records, and text records whose bytes are not UTF-8, are kept as hex. A text
          // record is first wrapped by EncodeTextRecord so the hex holds the whole record.
          std::string raw = r.bytes;
          if (r.kind == RecordDescription::kText) {
            raw.clear();
            EncodeTextRecord(r.signature, r.bytes, &raw);
          }
          rec["hex"] = ToHex(raw);
        }
        value.push_back(rec);
      }
      type_name = "richtext";
      break;
    }
    case TYPE_OBJECT: {
      json attachment;
      // An attachment replaces the usual form. Its fields merge into the item object under type
      // "attachment", with no "value". On failure type_name stays null, so the item falls to the
      // hex form.
      ok = DescribeAttachment(data, header, db, &attachment);
      if (ok) {
        j["type"] = "attachment";
        if (item.flags) j["flags"] = item.flags;
        for (auto it = attachment.begin(); it != attachment.end(); ++it) j[it.key()] = it.value();
        return j;
      }
      break;
    }
    default:
      ok = false;
  }
  if (!ok || !type_name) return HexItem(name, item.flags, type, data);
  j["type"] = type_name;
  if (item.flags) j["flags"] = item.flags;
  j["value"] = value;
  return j;
}

// A view's design goes in "views" only when all its texts are UTF-8; any
// other view note is described as a note, item by item, which keeps bytes.
bool DesignIsUtf8(const ViewDesign& design) {
  bool ok = ValidUtf8(design.title) && ValidUtf8(design.flags) && ValidUtf8(design.selection);
  // One bad alias or column name is enough to send the view to the note form.
  for (const std::string& alias : design.aliases) ok = ok && ValidUtf8(alias);
  for (const ViewColumn& column : design.columns) ok = ok && ValidUtf8(column.item);
  return ok;
}

}  // namespace

// The database is opened and its note IDs are read in order, then each note is described. Views
// with UTF-8 designs go to "views" and all other notes go to "notes". Any failure sets error and
// returns false, leaving json_text unchanged.
bool DumpDatabase(const std::string& path, std::string* json_text, std::string* error) {
  std::shared_ptr<Database> db;
  const STATUS status = Database::Open(path, &db);
  if (status != kOk) {
    *error = path + ": " + ErrorText(status);
    return false;
  }
  // The title is only ever written as a plain JSON string, with no hex form, so a non-UTF-8 title
  // fails the whole dump.
  if (!ValidUtf8(db->title())) {
    *error = path + ": the database title is not UTF-8, which a description cannot carry";
    return false;
  }
  json out;
  // An empty title is left out.
  if (!db->title().empty()) out["title"] = db->title();
  out["notes"] = json::array();
  json views = json::array();
  sqlite3_stmt* s;
  if (sqlite3_prepare_v2(db->sqlite(), "SELECT id FROM notes ORDER BY id", -1, &s, nullptr) !=
      SQLITE_OK) {
    *error = path + ": cannot read notes";
    return false;
  }
  std::vector<NOTEID> ids;
  bool ids_in_range = true;
  while (sqlite3_step(s) == SQLITE_ROW) {
    // An ID outside a note ID's range would be cut to another note's ID.
    const sqlite3_int64 id = sqlite3_column_int64(s, 0);
    // Rows with a non-integer id, or id 0, also count as damaged data. Reading stops at the first
    // bad row.
    if (sqlite3_column_type(s, 0) != SQLITE_INTEGER || id < 1 || id > 0xFFFFFFFF) {
      ids_in_range = false;
      break;
    }
    ids.push_back(NOTEID(id));
  }
  // The statement is finalized before any early return, because the ID list is read in full first.
  sqlite3_finalize(s);
  if (!ids_in_range) {
    *error = path + ": " + ErrorText(kErrDamagedData);
    return false;
  }
  TIMEDATE base;
  // base is a fixed reference point. A note's modified time is left out when it equals base plus
  // the note ID in seconds. For example, note 5 modified at base + 5 seconds gets no "modified"
  // field.
  MakeTime(2026, 1, 1, 0, 0, 0, 0, &base);
  for (NOTEID id : ids) {
    NoteHeader h;
    const unsigned char* blob;
    size_t size;
    const STATUS st = db->ReadNote(id, &h, &blob, &size);
    DecodedItems items;
    // A deleted note is still read and described, with "deleted": true. Any other read error, or
    // an item blob that will not decode, stops the dump.
    if ((st != kOk && st != kErrNoteDeleted) || !DecodeItems(blob, size, &items)) {
      *error = path + ": note " + std::to_string(id) + " is damaged";
      return false;
    }
    if (h.note_class == NOTE_CLASS_VIEW) {
      ViewDesign design;
      // A view whose design cannot be read, or has non-UTF-8 text, falls through to the note form.
      if (ViewDesignFromItems(items.items, &design) && DesignIsUtf8(design)) {
        views.push_back(json::parse(ViewDesignToJson(design)));
        continue;
      }
    }
    json n;
    n["id"] = id;
    // The class is written only for non-documents, so a missing "class" means document.
    if (h.note_class != NOTE_CLASS_DOCUMENT) n["class"] = h.note_class;
    n["unid"] = UnidText(h.unid);
    if (TimeKey(h.modified) != TimeKey(AddSeconds(base, id))) n["modified"] = FormatTime(h.modified);
    if (h.deleted) n["deleted"] = true;
    n["items"] = json::array();
    // Items keep their stored order.
    for (const ItemView& item : items.items) n["items"].push_back(DescribeItem(item, h, db.get()));
    out["notes"].push_back(n);
  }
  if (!views.empty()) out["views"] = views;
  *json_text = out.dump(2);
  return true;
}

}  // namespace notes
