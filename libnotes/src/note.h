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
  // note (see CursorNote), else read from the store.
  static STATUS Open(const std::shared_ptr<Database>& db, NOTEID id,
                     std::unique_ptr<OpenNote>* out);

  // Makes the note of `header` from its stored items blob.
  static STATUS FromRow(const std::shared_ptr<Database>& db, const NoteHeader& header,
                        const unsigned char* items, size_t size, std::unique_ptr<OpenNote>* out);

  const NoteHeader& header() const { return header_; }
  const std::vector<ItemView>& items() const { return items_.items; }
  const std::shared_ptr<Database>& database() const { return db_; }

  // The index of the first item after `after` (-1: from the start) whose
  // name equals `name` without regard to case, or -1.
  int FindItem(const char* name, size_t length, int after) const;

  // Item scans running over this note; it cannot be closed meanwhile.
  int scans = 0;

 private:
  std::shared_ptr<Database> db_;
  NoteHeader header_;
  DecodedItems items_;
};

// A search's current row, offered to NSFNoteOpenExt while the action routine
// runs, so that each note is read (and decoded) once per search.
struct CursorNote {
  NoteHeader header;
  const unsigned char* items = nullptr;  // the row's blob: valid while the cursor stays
  size_t size = 0;
  std::unique_ptr<OpenNote> decoded;     // the note, when the filter has decoded it
};

// The end of the item value that `p` points into, when `p` lies inside an
// open note's item value; else null.
const unsigned char* ValueEnd(const void* p);

}  // namespace notes

#endif  // LIBNOTES_NOTE_H_
