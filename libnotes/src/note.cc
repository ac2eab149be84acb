#include "note.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>

#include "item_values.h"
#include "status.h"

namespace notes {
namespace {

bool SameHeader(const NoteHeader& a, const NoteHeader& b) {
  return a.id == b.id && a.note_class == b.note_class && a.deleted == b.deleted &&
         std::memcmp(&a.unid, &b.unid, sizeof a.unid) == 0 &&
         std::memcmp(&a.modified, &b.modified, sizeof a.modified) == 0;
}

// Open notes by the address of their arena, so that a pointer into a value
// can be bounded by the value's end.
// Never destroyed: notes still open at exit are destroyed with the handle
// table, after static objects of this file would be gone.
std::map<const unsigned char*, const OpenNote*>& Arenas() {
  static auto* arenas = new std::map<const unsigned char*, const OpenNote*>;
  return *arenas;
}

}  // namespace

// A note opens when its header reads: items that are damaged fail when they
// are first asked for (NSFItemScan, NSFItemInfo), wherever the note was read
// from. So a caller that reads headers alone gets every note alike, and one
// that reads items gets the same failure for every damaged note.
std::unique_ptr<OpenNote> OpenNote::FromHeader(const std::shared_ptr<Database>& db,
                                               const NoteHeader& header) {
  std::unique_ptr<OpenNote> note(new OpenNote);
  note->header_ = header;
  note->db_ = db;
  note->decoded_ = false;
  note->fetch_ = true;
  return note;
}

STATUS OpenNote::Open(const std::shared_ptr<Database>& db, NOTEID id,
                      std::unique_ptr<OpenNote>* out) {
  if (CursorNote* row = db->cursor_note; row && row->header.id == id) {
    if (row->header_only || !ValidItems(row->items, row->size)) {
      // The row is read again when the items are asked for; a damaged one
      // fails then.
      *out = FromHeader(db, row->header);
      return kOk;
    }
    if (row->decoded) {
      *out = std::move(row->decoded);
      return kOk;
    }
    if (row->borrower) return FromRow(db, row->header, row->items, row->size, out);
    // Decoded when its items are first asked for.
    std::unique_ptr<OpenNote> note(new OpenNote);
    note->header_ = row->header;
    note->db_ = db;
    note->decoded_ = false;
    note->blob_ = row->items;
    note->blob_size_ = row->size;
    note->lender_ = row;
    row->borrower = note.get();
    *out = std::move(note);
    return kOk;
  }
  NoteHeader header;
  const unsigned char* blob;
  size_t size;
  bool items_damaged = false;
  const STATUS status = db->ReadNote(id, &header, &blob, &size, &items_damaged);
  if (status != kOk) return status;
  if (items_damaged || !ValidItems(blob, size)) {
    *out = FromHeader(db, header);
    return kOk;
  }
  return FromRow(db, header, blob, size, out);
}

STATUS OpenNote::FromRow(const std::shared_ptr<Database>& db, const NoteHeader& header,
                         const unsigned char* items, size_t size,
                         std::unique_ptr<OpenNote>* out) {
  std::unique_ptr<OpenNote> note(new OpenNote);
  note->header_ = header;
  ++db->item_reads;
  if (!DecodeItems(items, size, &note->items_)) return kErrDamagedData;
  note->db_ = db;
  Arenas()[note->items_.arena.get()] = note.get();
  *out = std::move(note);
  return kOk;
}

OpenNote::~OpenNote() {
  if (lender_) lender_->borrower = nullptr;
  if (items_.arena) Arenas().erase(items_.arena.get());
}

void OpenNote::Decode() const {
  DecodedItems items;
  ++db_->item_reads;
  if (fetch_) {
    NoteHeader stored;
    const unsigned char* blob;
    size_t size;
    STATUS status = db_->ReadNote(header_.id, &stored, &blob, &size);
    // The header came from an index of the same rows: a row that is gone,
    // deleted or different is damage, not another note.
    if (status == kErrNoSuchNote || status == kErrNoteDeleted ||
        (status == kOk && !SameHeader(stored, header_)))
      status = kErrDamagedData;
    if (status == kOk && !DecodeItems(blob, size, &items)) status = kErrDamagedData;
    if (status != kOk) throw StatusError{status};
  } else if (!DecodeItems(blob_, blob_size_, &items)) {
    // The blob was checked when the note was opened (a damaged one is read
    // again instead, above), and a blob lost for want of memory is null:
    // only memory can fail.
    throw std::bad_alloc();
  }
  fetch_ = false;
  items_ = std::move(items);
  decoded_ = true;
  Arenas()[items_.arena.get()] = this;
  if (lender_) lender_->borrower = nullptr;
  lender_ = nullptr;
  blob_ = nullptr;
  blob_size_ = 0;
  kept_.reset();
}

void OpenNote::KeepBlob() {
  lender_ = nullptr;
  kept_.reset(new (std::nothrow) unsigned char[blob_size_ ? blob_size_ : 1]);
  if (kept_) {
    std::memcpy(kept_.get(), blob_, blob_size_);
    blob_ = kept_.get();
  } else {
    // Without memory for the copy, the items fail at their first use (no
    // memory) rather than being read from a row that has gone.
    blob_ = nullptr;
    blob_size_ = 0;
  }
}

CursorNote::~CursorNote() {
  if (borrower) borrower->KeepBlob();
}

int OpenNote::FindItem(const char* name, size_t length, int after) const {
  const auto& items = this->items();
  for (size_t i = size_t(after + 1); i < items.size(); ++i)
    if (items[i].name_length == length && EqualNoCase(items[i].name, name, length))
      return int(i);
  return -1;
}

const unsigned char* ValueEnd(const void* p) {
  const unsigned char* at = static_cast<const unsigned char*>(p);
  auto& arenas = Arenas();
  auto it = arenas.upper_bound(at);
  if (it == arenas.begin()) return nullptr;
  --it;
  // Values lie in the arena in item order: the last one starting at or
  // before `at` is the only one that can hold it.
  const auto& items = it->second->items();
  auto item = std::upper_bound(items.begin(), items.end(), at,
                               [](const unsigned char* p, const ItemView& v) { return p < v.value; });
  if (item == items.begin()) return nullptr;
  --item;
  return at < item->value + item->value_length ? item->value + item->value_length : nullptr;
}

}  // namespace notes
