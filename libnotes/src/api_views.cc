// The C functions of views and collections.
#include <cstring>

#include "collection.h"
#include "controls.h"
#include "notes/api.h"
#include "runtime.h"

using namespace notes;

extern "C" {

STATUS NIFFindDesignNoteExt(DBHANDLE hdb, const char* name, WORD note_class,
                            const char* flags_pattern, NOTEID* ret_note_id, DWORD) {
  return Guarded([&]() -> STATUS {
    // The checks run in order: initialized, injected fault, database handle, then arguments. A bad
    // handle is therefore reported ahead of null name or output pointers.
    if (!Running()) return kErrNotInitialized;
    if (const STATUS s = InjectedFault(Fn::kNIFFindDesignNoteExt)) return s;
    std::shared_ptr<Database> db = DatabaseOf(hdb);
    if (!db) return kErrBadHandle;
    if (!name || !ret_note_id) return kErrBadArgument;
    return FindDesignNote(db.get(), name, note_class, flags_pattern, ret_note_id);
  });
}

STATUS NIFOpenCollection(DBHANDLE view_db, DBHANDLE data_db, NOTEID view_note_id, WORD,
                         HANDLE, HCOLLECTION* ret_collection, NOTEHANDLE* ret_view_note,
                         UNID* ret_view_unid, HANDLE* ret_collapsed_list,
                         HANDLE* ret_selected_list) {
  return Guarded([&]() -> STATUS {
    // Every output is cleared before any other check, so each failure leaves null handles behind.
    if (!ret_collection) return kErrBadArgument;
    *ret_collection = NULLHANDLE;
    if (ret_view_note) *ret_view_note = NULLHANDLE;
    if (ret_collapsed_list) *ret_collapsed_list = NULLHANDLE;
    // The collapsed and selected lists are never filled; they stay NULLHANDLE even on success.
    if (ret_selected_list) *ret_selected_list = NULLHANDLE;
    if (!Running()) return kErrNotInitialized;
    if (const STATUS s = InjectedFault(Fn::kNIFOpenCollection)) return s;
    std::shared_ptr<Database> db = DatabaseOf(view_db);
    // One database holds both the view and its documents here.
    if (!db || DatabaseOf(data_db) != db) return kErrBadHandle;
    std::unique_ptr<Collection> collection;
    const STATUS status = Collection::Open(db, view_note_id, &collection);
    if (status != kOk) return status;
    // The view UNID is zeroed only once the collection has opened.
    if (ret_view_unid) std::memset(ret_view_unid, 0, sizeof *ret_view_unid);
    return Handles().Add(HandleKind::kCollection, std::move(collection), ret_collection);
  });
}

// The position record's first tumbler is the 1-based index of the entry
// last read (0: before the first); each read moves it to its last entry.
STATUS NIFReadEntries(HCOLLECTION h, COLLECTIONPOSITION* position, WORD skip_navigator,
                      DWORD skip_count, WORD return_navigator, DWORD return_count,
                      DWORD return_mask, HANDLE* ret_buffer, WORD* ret_buffer_length,
                      DWORD* ret_skipped, DWORD* ret_returned, WORD* ret_signal_flags) {
  return Guarded([&]() -> STATUS {
    // The outputs are zeroed first, so a failure never leaves stale counts or a buffer handle.
    if (ret_buffer) *ret_buffer = NULLHANDLE;
    if (ret_buffer_length) *ret_buffer_length = 0;
    if (ret_skipped) *ret_skipped = 0;
    if (ret_returned) *ret_returned = 0;
    if (ret_signal_flags) *ret_signal_flags = 0;
    bool no_buffer = false;
    // An injected fault may, instead of failing, set no_buffer. The call then succeeds and reports
    // counts but returns no buffer handle.
    if (const STATUS s = InjectedFault(Fn::kNIFReadEntries, &no_buffer)) return s;
    Collection* collection = Handles().Get<Collection>(HandleKind::kCollection, h);
    if (!collection) return kErrBadHandle;
    // Only forward navigation, for both skipping and returning, and only note IDs are supported;
    // anything else gives kErrBadArgument.
    if (!position || skip_navigator != NAVIGATE_NEXT || return_navigator != NAVIGATE_NEXT ||
        return_mask != READ_MASK_NOTEID)
      return kErrBadArgument;
    const uint64_t total = collection->size();
    const uint64_t start = position->Tumbler[0];
    // Skipping from the current entry; reading starts at the first entry at
    // the least.
    uint64_t first = std::max<uint64_t>(start + skip_count, 1);
    // For example, with total 5, tumbler 2, skip_count 1 and return_count 3, first = 3 and skipped
    // = 3 − 2 = 1. Nothing counts as skipped once first lies past total + 1.
    const uint64_t skipped = first <= total + 1 ? first - std::max<uint64_t>(start, 1) : 0;
    // The count is capped by the caller's count, by ReadMax and by the entries left from first.
    // Continuing the example, this is min(3, ReadMax, 5 − 3 + 1) = 3, and it is 0 when first is
    // past the end.
    uint64_t count = std::min<uint64_t>({return_count, ReadMax(),
                                         first <= total ? total - first + 1 : 0});
    // The entries go from the database file straight into the buffer.
    std::vector<unsigned char> bytes(size_t(count) * sizeof(NOTEID));
    if (count > 0) {
      const STATUS status =
          collection->Read(first - 1, count, reinterpret_cast<NOTEID*>(bytes.data()));
      if (status != kOk) return status;
    }
    if (count > 0) {
      position->Level = 0;
      // In the example, the tumbler becomes 3 + 3 − 1 = 5, and more is false because 5 is not
      // below 5.
      position->Tumbler[0] = DWORD(first + count - 1);
    } else if (start < total) {
      position->Tumbler[0] = DWORD(total);
    }
    const bool more = count > 0 && first + count - 1 < total;
    if (!no_buffer && ret_buffer) {
      HANDLE buffer;
      const STATUS status = NewMemory(std::move(bytes), &buffer);
      if (status != kOk) return status;
      *ret_buffer = buffer;
    }
    // The reported length is capped at 0xFFFF, the largest value a WORD can hold.
    if (ret_buffer_length) *ret_buffer_length = WORD(std::min<uint64_t>(count * 4, 0xFFFF));
    if (ret_skipped) *ret_skipped = DWORD(skipped);
    if (ret_returned) *ret_returned = DWORD(count);
    // SIGNAL_MORE_TO_DO is set only when at least one entry was read and entries remain after the
    // last one.
    if (ret_signal_flags) *ret_signal_flags = more ? SIGNAL_MORE_TO_DO : 0;
    return kOk;
  });
}

STATUS NIFCloseCollection(HCOLLECTION h) {
  return Guarded([&]() -> STATUS {
    const STATUS fault = InjectedFault(Fn::kNIFCloseCollection);
    // As with NSFDbClose, the handle is released even when a fault is injected.
    const bool closed = Handles().Remove(HandleKind::kCollection, h);
    return fault ? fault : static_cast<STATUS>(closed ? kOk : kErrBadHandle);
  });
}

}  // extern "C"
