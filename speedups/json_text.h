// JSON text as the Python side's encoder (orjson) writes it, byte for byte:
// strings with the same escapes, floats in the same layout. Each function
// appends to `out` and reports whether it could write the value at all; a
// caller that gets false takes back what it appended and declines the value.
#ifndef SPEEDUPS_JSON_TEXT_H_
#define SPEEDUPS_JSON_TEXT_H_

#include <cstddef>
#include <string>

// A JSON string of UTF-8 bytes, quotes included; false when the bytes are not
// valid UTF-8 as Python's strict decoder takes it (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool AppendJsonString(std::string& out, const char* data, size_t size);

// A finite float in the shortest form that reads back as the same double,
// always as a float (a ".0" or an exponent); false for NaN and infinities.
bool AppendJsonFloat(std::string& out, double value);

void AppendJsonInt(std::string& out, long long value);

#endif  // SPEEDUPS_JSON_TEXT_H_
