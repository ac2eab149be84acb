/*
 * Encodes and decodes the data bytes of text, number, time and note-reference list values; each
 * decoder checks the counts against the buffer size before it reads. A text entry is found by
 * adding up the lengths of the entries before it, and DecodeTextList fetches every entry that way.
 * Number and time lists share one exact-size check and read their single entries and range ends as
 * one run of 8-byte values. Encoders append to the caller's string and never clear it.
 */
#include "lists.h"

#include "bytes.h"
#include "ods.h"
#include "status.h"

namespace notes {

bool EncodeTextList(const std::vector<std::string>& texts, std::string* out) {
  if (texts.size() > 0xFFFF) return false;
  PutWord(out, WORD(texts.size()));
  for (const auto& t : texts) {
    if (t.size() > 0xFFFF) return false;
    PutWord(out, WORD(t.size()));
  }
  // The texts follow the whole length table, so an entry's offset depends only on that table.
  for (const auto& t : texts) *out += t;
  return true;
}

STATUS TextListEntry(const unsigned char* data, const unsigned char* end, WORD entry,
                     const char** text, WORD* length) {
  // When end is null, none of the bounds checks here are made, so the caller must know the list is
  // whole.
  if (end && end - data < 2) return kErrListDamaged;
  const WORD count = LoadWord(data);
  if (entry >= count) return kErrListEntry;
  const unsigned char* lengths = data + 2;
  if (end && size_t(end - lengths) < size_t(count) * 2) return kErrListDamaged;
  size_t offset = 2 + size_t(count) * 2;
  // With count 3 and lengths 3, 5, 4, entry 2 starts at 2 + 6 + 3 + 5 = 16.
  for (WORD i = 0; i < entry; ++i) offset += LoadWord(lengths + 2 * i);
  const WORD n = LoadWord(lengths + 2 * entry);
  // The sum is taken in size_t, so a large offset plus n cannot wrap around as a WORD would.
  if (end && size_t(end - data) < offset + n) return kErrListDamaged;
  *text = reinterpret_cast<const char*>(data + offset);
  *length = n;
  return kOk;
}

bool DecodeTextList(const unsigned char* data, size_t size, std::vector<std::string>* out) {
  if (size < 2) return false;
  const WORD count = LoadWord(data);
  out->clear();
  for (WORD i = 0; i < count; ++i) {
    const char* text;
    WORD length;
    // Each call adds up the lengths from the start again, so the total work grows with the square
    // of the count.
    if (TextListEntry(data, data + size, i, &text, &length) != kOk) return false;
    out->emplace_back(text, length);
  }
  return true;
}

void EncodeNumberList(const std::vector<double>& numbers, std::string* out) {
  PutWord(out, WORD(numbers.size()));
  PutWord(out, 0);
  for (double d : numbers) PutDouble(out, d);
}

void EncodeTimeList(const std::vector<TIMEDATE>& times, std::string* out) {
  PutWord(out, WORD(times.size()));
  PutWord(out, 0);
  for (const auto& t : times) PutTimedate(out, t);
}

namespace {

// The counts of a number or time list whose size matches them exactly.
bool RangeCounts(const unsigned char* data, size_t size, WORD* count, WORD* pairs) {
  if (size < 4) return false;
  *count = LoadWord(data);
  *pairs = LoadWord(data + 2);
  // For example, count 2 and pairs 1 need exactly 4 + 16 + 16 = 36 bytes; any extra or missing
  // byte fails.
  return size == 4 + size_t(*count) * 8 + size_t(*pairs) * 16;
}

TIMEDATE LoadTimedate(const unsigned char* p) {
  TIMEDATE t;
  t.Innards[0] = LoadDword(p);
  t.Innards[1] = LoadDword(p + 4);
  return t;
}

}  // namespace

// Single entries and the ends of the pairs are laid out back to back, 8
// bytes each, so one walk over count + 2 * pairs values reads them all.
bool DecodeNumberList(const unsigned char* data, size_t size, std::vector<double>* out,
                      WORD* pairs) {
  WORD count, range_pairs;
  if (!RangeCounts(data, size, &count, &range_pairs)) return false;
  out->clear();
  const size_t values = size_t(count) + 2 * size_t(range_pairs);
  // With count 2 and pairs 1, values 2 and 3 are the low and high ends of the pair.
  for (size_t i = 0; i < values; ++i) out->push_back(LoadDouble(data + 4 + 8 * i));
  if (pairs) *pairs = range_pairs;
  return true;
}

bool DecodeTimeList(const unsigned char* data, size_t size, std::vector<TIMEDATE>* out,
                    WORD* pairs) {
  WORD count, range_pairs;
  if (!RangeCounts(data, size, &count, &range_pairs)) return false;
  out->clear();
  const size_t values = size_t(count) + 2 * size_t(range_pairs);
  for (size_t i = 0; i < values; ++i) out->push_back(LoadTimedate(data + 4 + 8 * i));
  if (pairs) *pairs = range_pairs;
  return true;
}

bool EncodeNoteRefs(const std::vector<UNID>& refs, std::string* out) {
  if (refs.size() > 0xFFFF) return false;
  PutWord(out, WORD(refs.size()));
  for (const UNID& u : refs) {
    PutTimedate(out, u.File);
    PutTimedate(out, u.Note);
  }
  return true;
}

bool DecodeNoteRefs(const unsigned char* data, size_t size, std::vector<UNID>* out) {
  if (size < 2) return false;
  const WORD count = LoadWord(data);
  // Any trailing bytes are rejected as well as short data.
  if (size != 2 + size_t(count) * 16) return false;
  out->clear();
  for (WORD i = 0; i < count; ++i) {
    UNID u;
    u.File = LoadTimedate(data + 2 + 16 * size_t(i));
    // The Note part sits 8 bytes into each 16-byte entry, after File.
    u.Note = LoadTimedate(data + 10 + 16 * size_t(i));
    out->push_back(u);
  }
  return true;
}

}  // namespace notes
