// Text lists (TYPE_TEXT_LIST), number and time lists (the *_RANGE types) and
// note-reference lists (TYPE_NOTEREF_LIST).
//
// A text list is a WORD entry count, a WORD length per entry, then the texts
// back to back. A number or time list is a WORD count of single entries, a
// WORD count of range pairs, the single entries (8 bytes each), then the
// pairs (16 bytes each: low, then high). A note-reference list is a WORD
// entry count, then one 16-byte UNID per entry.
#ifndef LIBNOTES_LISTS_H_
#define LIBNOTES_LISTS_H_

#include <string>
#include <vector>

#include "notes/types.h"

namespace notes {

// Data bytes (no data type word). False when a text is longer than 65,535
// bytes or there are more than 65,535 entries.
bool EncodeTextList(const std::vector<std::string>& texts, std::string* out);

// Entry `entry` of the text list whose data start at `data`. When `end` is
// not null, nothing at or past it is read. Returns kErrListEntry for an entry
// number out of range, kErrListDamaged when lengths run past the data.
STATUS TextListEntry(const unsigned char* data, const unsigned char* end, WORD entry,
                     const char** text, WORD* length);

// All entries; false when the list is damaged.
bool DecodeTextList(const unsigned char* data, size_t size, std::vector<std::string>* out);

// Number and time lists of single entries only (no range pairs).
void EncodeNumberList(const std::vector<double>& numbers, std::string* out);
void EncodeTimeList(const std::vector<TIMEDATE>& times, std::string* out);

// Every value of a number or time list: the single entries, then both ends
// of each range pair (low, then high). `pairs`, when not null, receives the
// number of range pairs. False when the counts do not match the size.
bool DecodeNumberList(const unsigned char* data, size_t size, std::vector<double>* out,
                      WORD* pairs = nullptr);
bool DecodeTimeList(const unsigned char* data, size_t size, std::vector<TIMEDATE>* out,
                    WORD* pairs = nullptr);

// False when there are more than 65,535 entries.
bool EncodeNoteRefs(const std::vector<UNID>& refs, std::string* out);
// False when the count does not match the size.
bool DecodeNoteRefs(const unsigned char* data, size_t size, std::vector<UNID>* out);

}  // namespace notes

#endif  // LIBNOTES_LISTS_H_
