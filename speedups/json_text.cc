#include "speedups/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

const char kHex[] = "0123456789abcdef";

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

// Non-zero when some byte of v is zero / below n (n <= 128); exact for "some".
inline uint64_t HasZero(uint64_t v) { return (v - kOnes) & ~v & kHigh; }
inline uint64_t HasLess(uint64_t v, uint64_t n) { return (v - kOnes * n) & ~v & kHigh; }

// What each ASCII byte becomes inside a JSON string: 0 copied as it is, 'u'
// for \u00XX, otherwise the letter after the backslash.
struct EscapeTable {
  char code[128];
  constexpr EscapeTable() : code() {
    for (int c = 0; c < 0x20; c++) code[c] = 'u';
    code['\b'] = 'b';
    code['\t'] = 't';
    code['\n'] = 'n';
    code['\f'] = 'f';
    code['\r'] = 'r';
    code['"'] = '"';
    code['\\'] = '\\';
  }
};
constexpr EscapeTable kEscapes;

// The length of the valid UTF-8 sequence that starts at `p` (a byte >= 0x80),
// or 0 when it is not one.
size_t SequenceLength(const unsigned char* p, const unsigned char* end) {
  unsigned char lead = p[0];
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0)
      low = 0xA0;  // overlong
    else if (lead == 0xED)
      high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0)
      low = 0x90;  // overlong
    else if (lead == 0xF4)
      high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) < length) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; i++) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

bool AppendJsonString(std::string& out, const char* data, size_t size) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  const unsigned char* end = p + size;
  const unsigned char* run = p;  // the start of bytes not yet copied
  out.push_back('"');
  while (p < end) {
    // Sixteen, then eight bytes at a time while none needs a look (an escape
    // or UTF-8).
#ifdef __SSE2__
    while (end - p >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // Signed compares: bytes >= 0x80 are negative, so they count as below 0x20.
      __m128i special = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                  _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
      if (_mm_movemask_epi8(special) != 0) break;
      p += 16;
    }
#endif
    while (end - p >= 8) {
      uint64_t v;
      memcpy(&v, p, 8);
      if ((v & kHigh) | HasLess(v, 0x20) | HasZero(v ^ (kOnes * '"')) | HasZero(v ^ (kOnes * '\\')))
        break;
      p += 8;
    }
    if (p == end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      char code = kEscapes.code[c];
      if (code == 0) {
        p++;
        continue;
      }
      out.append(reinterpret_cast<const char*>(run), p - run);
      out.push_back('\\');
      out.push_back(code);
      if (code == 'u') {
        out.append("00", 2);
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
      run = ++p;
      continue;
    }
    size_t length = SequenceLength(p, end);
    if (length == 0) return false;
    p += length;
  }
  out.append(reinterpret_cast<const char*>(run), p - run);
  out.push_back('"');
  return true;
}

bool AppendJsonFloat(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  // The shortest digits that read back as `value`, as d.ddde[+-]x.
  char scientific[40];
  auto written = std::to_chars(scientific, scientific + sizeof scientific, value,
                               std::chars_format::scientific);
  if (written.ec != std::errc()) return false;
  const char* p = scientific;
  const char* end = written.ptr;
  if (*p == '-') {
    out.push_back('-');
    p++;
  }
  char digits[20];
  int count = 0;
  for (; p < end && *p != 'e'; p++) {
    if (*p != '.' && count < static_cast<int>(sizeof digits)) digits[count++] = *p;
  }
  int exponent = 0;
  if (p < end) std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exponent);
  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      int whole = exponent + 1;
      if (count <= whole) {
        out.append(digits, count);
        out.append(whole - count, '0');
        out.append(".0", 2);
      } else {
        out.append(digits, whole);
        out.push_back('.');
        out.append(digits + whole, count - whole);
      }
    } else {
      out.append("0.", 2);
      out.append(-exponent - 1, '0');
      out.append(digits, count);
    }
    return true;
  }
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out.append(digits + 1, count - 1);
  }
  out.push_back('e');
  if (exponent > 0) out.push_back('+');
  char number[12];
  auto exponent_text = std::to_chars(number, number + sizeof number, exponent);
  out.append(number, exponent_text.ptr - number);
  return true;
}

void AppendJsonInt(std::string& out, long long value) {
  char number[24];
  auto written = std::to_chars(number, number + sizeof number, value);
  out.append(number, written.ptr - number);
}
