/* A table of byte strings, each with a count: the target names that an
 * export run has used, and the names of a note's items counted the way the
 * Notes item lookup matches them (without regard to ASCII case).
 *
 * Plain C over the C heap, usable without the interpreter lock. A table
 * that is all zeros is empty and ready; NameTableClear frees everything and
 * leaves it so again. */
#ifndef QUENDRILAX_NAME_TABLE_H
#define QUENDRILAX_NAME_TABLE_H

#include <stdlib.h>
#include <string.h>

typedef struct {
  int foldCase;     /* compare names without regard to ASCII case */
  size_t slots;     /* a power of two, or 0 before the first name */
  size_t used;
  char **keys;      /* copies of the names, NULL for a free slot */
  size_t *lengths;
  int *counts;
} NameTable;

static inline unsigned char NameTableFold(const NameTable *table, unsigned char c) {
  return table->foldCase && c >= 'A' && c <= 'Z' ? (unsigned char)(c + 32) : c;
}

static inline size_t NameTableHash(const NameTable *table, const char *name, size_t length) {
  size_t hash = 2166136261u; /* FNV-1a */
  for (size_t i = 0; i < length; i++)
    hash = (hash ^ NameTableFold(table, (unsigned char)name[i])) * 16777619u;
  return hash;
}

static inline int NameTableSame(const NameTable *table, size_t slot, const char *name,
                                size_t length) {
  if (table->lengths[slot] != length) return 0;
  if (!table->foldCase) return memcmp(table->keys[slot], name, length) == 0;
  for (size_t i = 0; i < length; i++)
    if (NameTableFold(table, (unsigned char)table->keys[slot][i]) !=
        NameTableFold(table, (unsigned char)name[i]))
      return 0;
  return 1;
}

/* The slot holding `name`, or the free slot where it would go. The table
 * has at least one free slot. */
static inline size_t NameTableSlot(const NameTable *table, const char *name, size_t length) {
  size_t slot = NameTableHash(table, name, length) & (table->slots - 1);
  while (table->keys[slot] && !NameTableSame(table, slot, name, length))
    slot = (slot + 1) & (table->slots - 1);
  return slot;
}

static inline void NameTableClear(NameTable *table) {
  for (size_t i = 0; i < table->slots; i++) free(table->keys[i]);
  free(table->keys);
  free(table->lengths);
  free(table->counts);
  int foldCase = table->foldCase;
  memset(table, 0, sizeof *table);
  table->foldCase = foldCase;
}

/* The count of `name`: 0 when it was never added. */
static inline int NameTableCount(const NameTable *table, const char *name, size_t length) {
  if (table->slots == 0) return 0;
  size_t slot = NameTableSlot(table, name, length);
  return table->keys[slot] ? table->counts[slot] : 0;
}

/* Doubles the table (or makes its first slots). Returns 0, or -1 when memory
 * runs out, leaving the table as it was. */
static inline int NameTableGrow(NameTable *table) {
  NameTable bigger = *table;
  bigger.slots = table->slots ? table->slots * 2 : 16;
  bigger.used = table->used;
  bigger.keys = (char **)calloc(bigger.slots, sizeof(char *));
  bigger.lengths = (size_t *)calloc(bigger.slots, sizeof(size_t));
  bigger.counts = (int *)calloc(bigger.slots, sizeof(int));
  if (!bigger.keys || !bigger.lengths || !bigger.counts) {
    free(bigger.keys);
    free(bigger.lengths);
    free(bigger.counts);
    return -1;
  }
  for (size_t i = 0; i < table->slots; i++) {
    if (!table->keys[i]) continue;
    size_t slot = NameTableSlot(&bigger, table->keys[i], table->lengths[i]);
    bigger.keys[slot] = table->keys[i];
    bigger.lengths[slot] = table->lengths[i];
    bigger.counts[slot] = table->counts[i];
  }
  free(table->keys);
  free(table->lengths);
  free(table->counts);
  *table = bigger;
  return 0;
}

/* Adds 1 to the count of `name` and returns the new count, or -1 when
 * memory runs out (the table is then unchanged). */
static inline int NameTableAdd(NameTable *table, const char *name, size_t length) {
  if ((table->used + 1) * 2 > table->slots && NameTableGrow(table) < 0) return -1;
  size_t slot = NameTableSlot(table, name, length);
  if (!table->keys[slot]) {
    char *copy = (char *)malloc(length ? length : 1);
    if (!copy) return -1;
    memcpy(copy, name, length);
    table->keys[slot] = copy;
    table->lengths[slot] = length;
    table->counts[slot] = 0;
    table->used++;
  }
  return ++table->counts[slot];
}

#endif /* QUENDRILAX_NAME_TABLE_H */
