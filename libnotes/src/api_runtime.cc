// The C functions of the runtime, paths, databases, memory and error texts.
#include <cstdio>
#include <cstring>

#include "controls.h"
#include "notes/api.h"
#include "paths.h"
#include "runtime.h"

namespace notes {
namespace {

// Counts NotesInitExtended calls not yet matched by NotesTerm. Running is true while it is above
// zero, and the controls load only when it rises from zero.
int g_starts = 0;

// Writes one line per handle still open, then closes them all.
void CloseEverything() {
  // Pairs each handle kind with the word used for it in leak lines.
  struct {
    HandleKind kind;
    const char* what;
  } const kinds[] = {{HandleKind::kMemory, "memory"},
                     {HandleKind::kNote, "note"},
                     {HandleKind::kCollection, "collection"},
                     {HandleKind::kDatabase, "database"}};
  // The leak report runs before anything is removed, so every handle still open is listed.
  if (LeakCheck()) {
    for (const auto& k : kinds)
      Handles().ForEach(k.kind, [&](WORD h) {
        std::fprintf(stderr, "NOTES LEAK: %s %u\n", k.what, unsigned(h));
      });
    std::fflush(stderr);
  }
  // Memory blocks are released first and databases last, after the notes and collections opened
  // from them.
  for (const auto& k : kinds) Handles().RemoveAll(k.kind);
}

}  // namespace

bool Running() { return g_starts > 0; }

}  // namespace notes

using namespace notes;

extern "C" {

STATUS NotesInitExtended(int, char**) {
  return Guarded([&]() -> STATUS {
    if (g_starts == 0) {
      const STATUS status = LoadControls();
      if (status != kOk) return status;
    }
    // The fault is checked after the controls load, so a failed first start leaves the count at
    // zero and the next start loads them again.
    if (const STATUS s = InjectedFault(Fn::kNotesInitExtended)) return s;
    ++g_starts;
    return kOk;
  });
}

void NotesTerm(void) {
  // An unmatched NotesTerm does nothing, and handles are closed only by the call that brings the
  // count back to zero.
  if (g_starts == 0) return;
  if (--g_starts == 0) CloseEverything();
}

STATUS OSPathNetConstruct(const char*, const char* server, const char* file, char* ret_path) {
  return Guarded([&]() -> STATUS {
    if (!ret_path) return kErrBadArgument;
    // The path is cleared before any later check, so the caller sees an empty text on every
    // failure past the null check.
    ret_path[0] = '\0';
    if (const STATUS s = InjectedFault(Fn::kOSPathNetConstruct)) return s;
    std::string path;
    const STATUS status = ConstructNetPath(server, file, &path);
    if (status != kOk) return status;
    // Copies the path together with its terminating NUL.
    std::memcpy(ret_path, path.c_str(), path.size() + 1);
    return kOk;
  });
}

STATUS NSFDbOpen(const char* path, DBHANDLE* ret_db) {
  return Guarded([&]() -> STATUS {
    if (!ret_db || !path) return kErrBadArgument;
    *ret_db = NULLHANDLE;
    // The handle was already set to NULLHANDLE, so every failure from here on leaves the caller a
    // null handle.
    if (!Running()) return kErrNotInitialized;
    if (const STATUS s = InjectedFault(Fn::kNSFDbOpen)) return s;
    std::string local;
    STATUS status = ResolvePath(path, &local);
    if (status != kOk) return status;
    std::shared_ptr<Database> db;
    status = Database::Open(local, &db);
    if (status != kOk) return status;
    return Handles().Add(HandleKind::kDatabase, std::make_unique<OpenDatabase>(db), ret_db);
  });
}

// An injected failure of a close or free still releases the handle, so that
// fault tests leave nothing open behind them.
STATUS NSFDbClose(DBHANDLE db) {
  return Guarded([&]() -> STATUS {
    const STATUS fault = InjectedFault(Fn::kNSFDbClose);
    // The handle is removed even when a fault is injected. The fault status takes precedence over
    // kErrBadHandle.
    const bool closed = Handles().Remove(HandleKind::kDatabase, db);
    return fault ? fault : STATUS(closed ? kOk : kErrBadHandle);
  });
}

void* OSLockObject(HANDLE handle) {
  MemoryBlock* block = Handles().Get<MemoryBlock>(HandleKind::kMemory, handle);
  if (!block) return nullptr;
  // Locks nest, so each OSLockObject needs its own OSUnlockObject. An unknown handle gives nullptr
  // and changes nothing.
  ++block->locks;
  return block->data();
}

BOOL OSUnlockObject(HANDLE handle) {
  MemoryBlock* block = Handles().Get<MemoryBlock>(HandleKind::kMemory, handle);
  // Returns 0 for an unknown handle or one that is not locked, so extra unlocks never take the
  // count below zero.
  if (!block || block->locks == 0) return 0;
  --block->locks;
  return 1;
}

STATUS OSMemFree(HANDLE handle) {
  return Guarded([&]() -> STATUS {
    const STATUS fault = InjectedFault(Fn::kOSMemFree);
    const bool freed = Handles().Remove(HandleKind::kMemory, handle);
    return fault ? fault : STATUS(freed ? kOk : kErrBadHandle);
  });
}

WORD OSLoadString(HMODULE, STATUS status, char* ret_buffer, WORD buffer_length) {
  if (!ret_buffer || buffer_length == 0) return 0;
  std::string text;
  try {
    text = ErrorText(status);
  } catch (...) {
    text.clear();
  }
  // The text is cut to leave room for the NUL. With buffer_length 4 and text "abcdef", "abc" is
  // copied and 3 is returned. An ErrorText that throws yields an empty string.
  const size_t n = std::min(text.size(), size_t(buffer_length - 1));
  std::memcpy(ret_buffer, text.data(), n);
  ret_buffer[n] = '\0';
  return WORD(n);
}

}  // extern "C"
