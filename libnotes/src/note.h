// Open notes: a note's header and items in memory while its handle is open.
#ifndef LIBNOTES_NOTE_H_
#define LIBNOTES_NOTE_H_

#include <memory>

#include "handles.h"
#include "item_codec.h"
#include "store.h"

namespace notes {

class OpenNote : public HandleObject {
 public:
  ~OpenNote() override;
  // Opens note `id` of `db`: from the row a search stands on when it is that
  // note (see CursorNote), else read from the store. A note whose header
  // reads opens; damaged items fail when they are first asked for.
  static STATUS Open(const std::shared_ptr<Database>& db, NOTEID id,
                     std::unique_ptr<OpenNote>* out);

  // Makes the note of `header` with its items unread: they are read from
  // the store when first asked for, and fail then when they are damaged.
  static std::unique_ptr<OpenNote> FromHeader(const std::shared_ptr<Database>& db,
                                              const NoteHeader& header);

  // Makes the note of `header` from its stored items blob.
  static STATUS FromRow(const std::shared_ptr<Database>& db, const NoteHeader& header,
                        const unsigned char* items, size_t size, std::unique_ptr<OpenNote>* out);

  const NoteHeader& header() const { return header_; }
  // The items, decoded on first use (a note opened for its header alone
  // never copies them). Throws std::bad_alloc when memory runs out.
  const std::vector<ItemView>& items() const {
    if (!decoded_) Decode();
    return items_.items;
  }
  const std::shared_ptr<Database>& database() const { return db_; }

  // The index of the first item after `after` (-1: from the start) whose
  // name equals `name` without regard to case, or -1.
  int FindItem(const char* name, size_t length, int after) const;

  // Item scans running over this note; it cannot be closed meanwhile.
  int scans = 0;

 private:
  friend struct CursorNote;
  OpenNote() = default;
  // Makes the items from the stored blob: from the search's row while the
  // note borrows it, else from the copy kept when the row moved on, or read
  // from the store now for a note opened from a header alone. Throws
  // StatusError when that row cannot be read or is damaged.
  void Decode() const;
  // The search's row is about to move on: the blob it lends is copied.
  void KeepBlob();

  std::shared_ptr<Database> db_;
  NoteHeader header_;
  mutable DecodedItems items_;
  mutable bool decoded_ = true;
  // While not decoded: the blob, lent by `lender_` or owned in `kept_`.
  mutable const unsigned char* blob_ = nullptr;
  mutable size_t blob_size_ = 0;
  mutable CursorNote* lender_ = nullptr;
  mutable std::unique_ptr<unsigned char[]> kept_;
  // Opened from a search's header alone: the row is read at first use.
  mutable bool fetch_ = false;
};

// A search's current row, offered to NSFNoteOpenExt while the action routine
// runs, so that each note is read (and decoded) once per search.
struct CursorNote {
  CursorNote() = default;
  CursorNote(const CursorNote&) = delete;
  CursorNote& operator=(const CursorNote&) = delete;
  // A note still open that borrows the blob keeps a copy of it.
  ~CursorNote();

  NoteHeader header;
  // The items are not in hand (the search read the header alone): a note
  // opened from it reads its row when its items are first asked for.
  bool header_only = false;
  const unsigned char* items = nullptr;  // the row's blob: valid while the cursor stays
  size_t size = 0;
  std::unique_ptr<OpenNote> decoded;     // the note, when the filter has decoded it
  OpenNote* borrower = nullptr;          // an open note whose items are still the blob
};

// The end of the item value that `p` points into, when `p` lies inside an
// open note's item value; else null.
const unsigned char* ValueEnd(const void* p);

}  // namespace notes

#endif  // LIBNOTES_NOTE_H_
