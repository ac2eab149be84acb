// The hash of a document's shape, one scheme for every writer that looks a
// shape up among those it was given: the keys in order (BatchRowsWriter), or
// the keys and the exact types of their values (JsonLinesWriter). A shape
// given to a writer is hashed with the same steps, key by key and type by
// type, as the document that should find it. Hashes may collide: a writer
// checks the shape it finds against the document.
#ifndef SPEEDUPS_SHAPE_HASH_H_
#define SPEEDUPS_SHAPE_HASH_H_

#include "speedups/speedups.h"

// The hash of a shape before any key is mixed in.
constexpr Py_uhash_t kShapeHashSeed = static_cast<Py_uhash_t>(0xcbf29ce484222325ULL);

// The one mixing step: `part` into `hash`.
inline Py_uhash_t MixShapeHash(Py_uhash_t hash, Py_uhash_t part) {
  return (hash ^ part) * static_cast<Py_uhash_t>(0x100000001b3ULL) + (hash >> 29);
}

// A key into the hash, by the key's own hash.
inline Py_uhash_t MixKeyHash(Py_uhash_t hash, Py_hash_t key_hash) {
  return MixShapeHash(hash, static_cast<Py_uhash_t>(key_hash));
}

// The exact type of a key's value into the hash.
inline Py_uhash_t MixValueType(Py_uhash_t hash, PyTypeObject* type) {
  return MixShapeHash(hash, reinterpret_cast<Py_uhash_t>(type));
}

// The hash of a document's keys in order, with kWithTypes also of the exact
// types of their values, into *hash. False when a key is no exact str: no
// shape has such a key. An exact str's hash never fails, and a str keeps it
// once computed, so this costs a few multiplications per key.
template <bool kWithTypes>
bool DocumentShapeHash(PyObject* document, Py_uhash_t* hash) {
  Py_uhash_t mixed = kShapeHashSeed;
  Py_ssize_t position = 0;
  PyObject *key, *value;
  while (PyDict_Next(document, &position, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return false;
    mixed = MixKeyHash(mixed, PyObject_Hash(key));
    if (kWithTypes) mixed = MixValueType(mixed, Py_TYPE(value));
  }
  *hash = mixed;
  return true;
}

inline bool KeysHash(PyObject* document, Py_uhash_t* hash) {
  return DocumentShapeHash<false>(document, hash);
}

inline bool KeysAndTypesHash(PyObject* document, Py_uhash_t* hash) {
  return DocumentShapeHash<true>(document, hash);
}

#endif  // SPEEDUPS_SHAPE_HASH_H_
