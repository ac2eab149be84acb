/* File attachments: object items named "$FILE..." are written into the cache
 * directory and listed under "$FILE" as "file://./" references.
 *
 * The target path is the cache directory text (a plain prefix) followed by a
 * generated name, or, for host type 0x0700, the stored file name reduced to
 * its last path component, so nothing is written outside the cache
 * directory through a stored name. Every target name is used once in a run,
 * and each file is written beside its target and renamed into place, so a
 * symbolic link already at the target is replaced, never written through.
 *
 * "Beside" is a folder that the run makes next to its targets (mode 0700,
 * removed when the run ends): the library creates each file anew in it, at
 * a name nothing else can have taken. A file that the library opened over
 * one made beforehand would be a truncated file, which the file system
 * starts writing to the disk as soon as it is closed, and removing such a
 * file (a caller that keeps one copy of each content) then waits for the
 * disk. Where the folder cannot be made, each file is made beside its
 * target as an empty file first, so that no link can stand at its name.
 *
 * With digests asked for (exportDigests), each file is read back once the
 * library has written it, while its pages are fresh in memory, and the
 * reference carries its SHA-256: a caller that files attachments by content
 * need not read every file again. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "export/name_table.h"
#include "export/sha256.h"
#include "module/quendrilax.h"

#define HOST_GENERATED_E 0x0600 /* "e" and a number */
#define HOST_STORED_NAME 0x0700 /* the stored file name */
#define MAX_EXTENSION 10        /* the dot and at most 9 bytes */
#define DIGEST_READ_SIZE (1 << 20)

/* The target names (after the cache directory prefix) that this run has
 * used, and the names of the current note's items that start with "$file"
 * in any case, counted as the item lookup matches names, which gives each
 * item its rank among the items that a lookup under its name finds. */
static NameTable usedTargetNames = {0, 0, 0, NULL, NULL, NULL};
static NameTable lookupNames = {1, 0, 0, NULL, NULL, NULL};
/* The rank of the item that DumpOneItem counted last (0: not counted). */
static int lookupRank = 0;
/* The buffer that files are read back through for their digests: made at
 * the first digest of a run, freed when the run ends. */
static unsigned char *digestBuffer = NULL;
/* The run's folder for files being written ("DIR/.quendrilax-PID-N.d/"),
 * made at the first attachment, and the length of DIR/; writingFolderTried
 * is set once the run has tried to make it. */
static char *writingFolder = NULL;
static size_t writingFolderParent = 0;
static int writingFolderTried = 0;
static unsigned writingSequence = 0;

void BeginRunAttachments(void) {
  netAttachmentCount = 0;
  NameTableClear(&usedTargetNames);
  BeginNoteAttachments();
}

void EndRunAttachments(void) {
  free(digestBuffer);
  digestBuffer = NULL;
  if (writingFolder) rmdir(writingFolder);
  free(writingFolder);
  writingFolder = NULL;
  writingFolderTried = 0;
  NameTableClear(&usedTargetNames);
  NameTableClear(&lookupNames);
  lookupRank = 0;
}

void ForgetAttachmentRun(void) {
  memset(&usedTargetNames, 0, sizeof usedTargetNames);
  memset(&lookupNames, 0, sizeof lookupNames);
  lookupNames.foldCase = 1;
  lookupRank = 0;
  digestBuffer = NULL;
  writingFolder = NULL;
  writingFolderTried = 0;
}

void BeginNoteAttachments(void) {
  fileAttachmentCount = 0;
  if (lookupNames.used) NameTableClear(&lookupNames);
  lookupRank = 0;
}

void CountLookupName(const char *name, WORD nameLength) {
  lookupRank = 0;
  if (nameLength < 5 || name[0] != '$' || (name[1] | 0x20) != 'f' || (name[2] | 0x20) != 'i' ||
      (name[3] | 0x20) != 'l' || (name[4] | 0x20) != 'e')
    return;
  int rank = NameTableAdd(&lookupNames, name, nameLength);
  lookupRank = rank > 0 ? rank : 0;
}

/* The length of `name` up to its first zero byte, at most `length`. */
static size_t TextLength(const char *name, size_t length) {
  const char *zero = (const char *)memchr(name, 0, length);
  return zero ? (size_t)(zero - name) : length;
}

/* The extension of a stored name to append after a generated number: from
 * its last '.', at most MAX_EXTENSION bytes, cut at a zero byte. Empty when
 * there is none, it is too long or it holds a path separator. */
static void Extension(const char *name, size_t length, const char **extension,
                      size_t *extensionLength) {
  *extension = name;
  *extensionLength = 0;
  for (size_t i = length; i-- > 0;) {
    if (name[i] != '.') continue;
    if (length - i > MAX_EXTENSION) return;
    size_t n = TextLength(name + i, length - i);
    if (memchr(name + i, '/', n) || memchr(name + i, '\\', n)) return;
    *extension = name + i;
    *extensionLength = n;
    return;
  }
}

/* Writes the generated name (number and extension) after `path`'s prefix. */
static void GeneratedName(char *at, size_t room, const char *stored, size_t storedLength) {
  const char *extension;
  size_t extensionLength;
  int written = snprintf(at, room, "%d", netAttachmentCount);
  netAttachmentCount++;
  Extension(stored, storedLength, &extension, &extensionLength);
  if (written > 0 && (size_t)written + extensionLength < room) {
    memcpy(at + written, extension, extensionLength);
    at[written + extensionLength] = '\0';
  }
}

/* The stored name's last path component, or NULL when that is empty, "."
 * or "..". */
static const char *SafeStoredName(const char *stored, size_t storedLength, size_t *length) {
  size_t n = TextLength(stored, storedLength), start = 0;
  for (size_t i = 0; i < n; i++)
    if (stored[i] == '/' || stored[i] == '\\') start = i + 1;
  *length = n - start;
  if (*length == 0 || (*length == 1 && stored[start] == '.') ||
      (*length == 2 && stored[start] == '.' && stored[start + 1] == '.'))
    return NULL;
  return stored + start;
}

/* Finds the item being converted: the item of rank `rank` among the note's
 * items that a lookup under its name finds. Returns the status of the last
 * lookup. */
static STATUS FindAttachmentItem(const char *name, WORD nameLength, int rank, BLOCKID *item) {
  WORD dataType;
  DWORD valueLength;
  STATUS status = NSFItemInfo(hNote, name, nameLength, item, &dataType, NULL, &valueLength);
  if (status != NOERROR) {
    PrintAPIError(status);
    return status;
  }
  for (int reached = 1; reached < rank;) {
    BLOCKID next;
    reached++;
    status = NSFItemInfoNext(hNote, *item, name, nameLength, &next, &dataType, NULL,
                             &valueLength);
    if (status == ERR_ITEM_NOT_FOUND) break;
    if (status == NOERROR) *item = next;
  }
  return status;
}

/* Reads the file at `path` (made by this run, never a link) and leaves its
 * SHA-256 in `hex`. Returns 0, or an errno value. The interpreter lock is
 * given up while it reads: no Python object is touched. Lock held. */
static int DigestOfFile(const char *path, char hex[SHA256_HEX_LENGTH + 1]) {
  if (!digestBuffer) digestBuffer = (unsigned char *)malloc(DIGEST_READ_SIZE);
  if (!digestBuffer) return ENOMEM;
  int error = 0;
  Py_BEGIN_ALLOW_THREADS
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
  } else {
    Sha256 sha;
    Sha256Begin(&sha);
    for (;;) {
      ssize_t got = read(fd, digestBuffer, DIGEST_READ_SIZE);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) error = errno;
      if (got <= 0) break;
      Sha256Add(&sha, digestBuffer, (size_t)got);
    }
    close(fd);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    Sha256End(&sha, digest);
    Sha256Hex(digest, hex);
  }
  Py_END_ALLOW_THREADS
  return error;
}

/* Makes the run's folder for files being written in the folder of `path`
 * (its first `directoryLength` bytes); leaves writingFolder NULL when it
 * cannot. Once per run. */
static void MakeWritingFolder(const char *path, size_t directoryLength) {
  writingFolderTried = 1;
  size_t room = directoryLength + 64;
  char *folder = (char *)malloc(room);
  if (!folder) return;
  for (int attempt = 0; attempt < 100; attempt++) {
    memcpy(folder, path, directoryLength);
    snprintf(folder + directoryLength, room - directoryLength, ".quendrilax-%ld-%u.d/",
             (long)getpid(), writingSequence++);
    if (mkdir(folder, 0700) == 0) {
      writingFolder = folder;
      writingFolderParent = directoryLength;
      writingSequence = 0;
      return;
    }
    if (errno != EEXIST) break;
  }
  free(folder);
}

/* Writes the attachment `item` to `path` without following a symbolic link
 * at its last component: into a new file in the run's writing folder (or,
 * without one, beside the target, created here first, so no link can stand
 * at that name), then renamed over the target, which replaces
 * a file of an earlier run or a link alike. With digests asked for, the
 * file is read back before it is renamed, and `hex` gets its SHA-256; a file
 * that cannot be read back fails like one that cannot be written. Reports a
 * failure with the design's lines and returns 0; returns 1 when the file is
 * in place. */
static int WriteAttachment(BLOCKID item, const char *path, char hex[SHA256_HEX_LENGTH + 1]) {
  static unsigned sequence = 0;
  const char *slash = strrchr(path, '/');
  size_t directoryLength = slash ? (size_t)(slash - path) + 1 : 0;
  if (!writingFolderTried) MakeWritingFolder(path, directoryLength);
  int inOwnFolder = writingFolder && writingFolderParent == directoryLength &&
                memcmp(writingFolder, path, directoryLength) == 0;
  char *temporary = (char *)malloc((inOwnFolder ? strlen(writingFolder) : directoryLength) + 64);
  if (!temporary) return 0;
  int created = 0, createError = EEXIST;
  if (inOwnFolder) {
    /* A new name in the run's own folder: the library creates the file. */
    snprintf(temporary, strlen(writingFolder) + 64, "%s%u", writingFolder, writingSequence++);
    created = 1;
  }
  for (int attempt = 0; attempt < 100 && !created && createError == EEXIST; attempt++) {
    memcpy(temporary, path, directoryLength);
    snprintf(temporary + directoryLength, 64, ".quendrilax-%ld-%u.part", (long)getpid(),
             sequence++);
    int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      close(fd);
      created = 1;
    } else {
      createError = errno;
    }
  }
  int written = 0;
  if (!created && createError == EEXIST) {
    /* Never hand over a name that exists: it may be a link. */
    printf("FAILED to extract attachment '%s'\n", path);
    PrintLine("ERROR: Quendrilax: no free temporary name beside '%s'\n", path);
  } else {
    /* Without a file created here (a missing or read-only folder) the
     * library meets the same folder and reports why it cannot write. */
    STATUS status = NSFNoteExtractFile(hNote, item, temporary, NULL);
    int digestError = 0;
    if (status != NOERROR) {
      printf("FAILED to extract attachment '%s'\n", path);
      PrintAPIError(status);
    } else if (exportDigests && (digestError = DigestOfFile(temporary, hex)) != 0) {
      printf("FAILED to extract attachment '%s'\n", path);
      PrintLine("ERROR: Quendrilax: unable to read the attachment back for its digest: %s\n",
                strerror(digestError));
    } else if (rename(temporary, path) != 0) {
      int renameError = errno;
      printf("FAILED to extract attachment '%s'\n", path);
      PrintLine("ERROR: Quendrilax: unable to move the attachment into place: %s\n",
                strerror(renameError));
    } else {
      written = 1;
    }
  }
  if (created && !written) unlink(temporary);
  free(temporary);
  return written;
}

/* Appends the reference to `path`, carrying the stored name, the file
 * object's size and the digest (or NULL), to the list under "$FILE" (or a new one) and returns that
 * list, or NULL. */
static PyObject *AddReference(const char *path, const char *stored, size_t storedLength,
                              DWORD size, const char *sha256) {
  size_t length = strlen(path);
  char *reference = (char *)malloc(length + 10);
  if (!reference) return NULL;
  memcpy(reference, "file://./", 9);
  memcpy(reference + 9, path, length + 1);
  PyObject *plain = PyUnicode_DecodeFSDefault(reference);
  free(reference);
  if (!plain) return NULL;
  PyObject *text = NewAttachmentReference(plain, stored, storedLength, size, sha256);
  Py_DECREF(plain);
  if (!text) return NULL;
  PyObject *list = PyDict_GetItemString(pyDoc, "$FILE");
  if (list && PyList_Check(list)) {
    Py_INCREF(list);
  } else {
    list = PyList_New(0);
  }
  if (!list || PyList_Append(list, text) < 0) {
    Py_XDECREF(list);
    list = NULL;
  }
  Py_DECREF(text);
  return list;
}

PyObject *ExtractAttachment(const char *name, WORD nameLength, const unsigned char *data,
                            DWORD dataLength) {
  if (!cacheDirName || nameLength < 5 || memcmp(name, "$FILE", 5) != 0) return NULL;
  fileAttachmentCount++;
  const int rank = lookupRank;

  OBJECT_DESCRIPTOR descriptor;
  void *position = (void *)data;
  if (dataLength < ODSLength(_OBJECT_DESCRIPTOR)) return NULL;
  ODSReadMemory(&position, _OBJECT_DESCRIPTOR, &descriptor, 1);
  if (descriptor.ObjectType != OBJECT_FILE) return NULL;

  DWORD size;
  WORD objectClass, privileges;
  STATUS status = NSFDbGetObjectSize(hDB, descriptor.RRV, OBJECT_FILE, &size, &objectClass,
                                     &privileges);
  if (status != NOERROR) {
    PrintAPIError(status);
    return NULL;
  }
  if (!(objectClass & NOTE_CLASS_DOCUMENT)) return NULL;

  FILEOBJECT file;
  WORD fixed = ODSLength(_FILEOBJECT);
  if (dataLength < fixed) return NULL;
  position = (void *)data;
  ODSReadMemory(&position, _FILEOBJECT, &file, 1);
  const char *stored = (const char *)data + fixed;
  size_t storedLength = file.FileNameLength;
  if (storedLength > dataLength - fixed) storedLength = dataLength - fixed;
  WORD host = file.HostType & HOST_MASK;

  size_t prefixLength = strlen(cacheDirName);
  size_t room = storedLength + 22;
  char *path = (char *)malloc(prefixLength + room);
  if (!path) return NULL;
  memcpy(path, cacheDirName, prefixLength + 1);
  char *at = path + prefixLength;
  size_t safeLength;
  const char *safeName;
  if (host == HOST_STORED_NAME &&
      (safeName = SafeStoredName(stored, storedLength, &safeLength)) != NULL &&
      !NameTableCount(&usedTargetNames, safeName, safeLength)) {
    memcpy(at, safeName, safeLength);
    at[safeLength] = '\0';
  } else {
    /* A generated name, or a stored name that the run has already used:
     * the next number whose name the run has not used. */
    do {
      if (host == HOST_GENERATED_E) {
        snprintf(at, room, "e%d", netAttachmentCount);
        netAttachmentCount++;
      } else {
        GeneratedName(at, room, stored, storedLength);
      }
    } while (NameTableCount(&usedTargetNames, at, strlen(at)) && netAttachmentCount < INT_MAX);
  }
  if (NameTableAdd(&usedTargetNames, at, strlen(at)) < 0) {
    free(path);
    return NULL;
  }

  PyObject *list = NULL;
  BLOCKID item;
  char hex[SHA256_HEX_LENGTH + 1];
  if (rank > 0 && FindAttachmentItem(name, nameLength, rank, &item) == NOERROR &&
      WriteAttachment(item, path, hex))
    list = AddReference(path, stored, storedLength, file.FileSize, exportDigests ? hex : NULL);
  free(path);
  return list;
}
