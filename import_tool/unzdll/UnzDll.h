/* The records exchanged with the unzip library "UnzDll.dll" (on Linux the
 * shared library libUnzDll.so), and its two entry points.
 *
 * The records keep the 32-bit layout's fields in its order, one field per
 * slot, but every slot is pointer-sized so that pointers fit on 64-bit
 * systems: the field at 32-bit offset N is slot N / 4. Booleans are -1 for
 * true and 0 for false; texts are zero-terminated Windows-1252 texts.
 *
 * Choices this library makes where the caller's contract leaves it free:
 *
 * - Slot 28 TestOnly: entries are read and their CRC checked; nothing is
 *   written; the result counts the entries that tested sound.
 * - Slot 40 Messages: when non-zero, action 4 reports every step as a text
 *   ("  extracting: NAME", "  skipped: NAME", ...).
 * - Slot 48 Update: every selected entry is extracted; an existing file is
 *   put to the caller with action 10 (flag bit 0 set when that file is older
 *   than the entry).
 * - Slot 52 Freshen: only entries whose file exists already; each is put to
 *   the caller with action 10 as under Update. The others count as skipped.
 * - Slot 56 Directories: entries keep their folders (created as needed);
 *   otherwise every file lands in the extraction folder itself.
 * - Slot 60 AllFiles: as Update (the caller answers action 10 itself).
 * - Slots 104 (3) and 144 (7) are fixed values of the caller; they are
 *   checked by nothing and mean nothing here.
 * - Version: GetUnzDllVersion answers 160; records of a lower Version are
 *   refused (result -1).
 * - Entry names whose general-purpose flag bit 11 is set are UTF-8, the
 *   others are in the OEM code page (CP850). "/" becomes "\".
 * - Refused, reported and counted as skipped: names holding a ".." segment,
 *   absolute names, names with a drive letter (any ":"), and symbolic-link
 *   entries. The total written is capped at UNZDLL_MAX_TOTAL_BYTES bytes
 *   (environment; default and upper bound 2147483647): an entry whose
 *   declared size would pass the cap is refused, and one whose data passes
 *   it while it is written is dropped.
 * - FileSpecs patterns are matched without regard to case, with "*" and
 *   "?", against the entry's full name and against its file name; no
 *   pattern selects every entry. Folder entries are never counted.
 * - Callback order: 5 (number of selected files), 6 (their total size);
 *   then per file 1 (name, size), 10 when the file exists (an answer of 0
 *   in Number skips it), 8 for an encrypted entry whose password is missing
 *   or wrong (Number counts the tries left: 3 first, then what the caller
 *   hands back, each answer tried once; Flag 0 or Number 0 skips the file),
 *   2 for each block written (Number = its bytes), 9 when the CRC does not
 *   match (Flag 1 keeps the file, else it is dropped), 11 for each skipped
 *   file, 4 for messages; at the end 3.
 * - A password the caller accepts is kept for the entries that follow.
 * - Files are written to a temporary name beside the target and renamed
 *   over it when complete, with the entry's time; an existing file is never
 *   left half written.
 * - Any callback answering non-zero stops the run at once; the result is
 *   the number of files extracted until then.
 * - A record that cannot be used (no archive name, no callback) or an
 *   archive that cannot be opened: a message (action 4) and result 0.
 */
#ifndef TAVRIK_UNZDLL_H
#define TAVRIK_UNZDLL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  UNZ_VERSION = 160,
  UNZ_ACTION_BEGIN_FILE = 1,
  UNZ_ACTION_PROGRESS = 2,
  UNZ_ACTION_END_BATCH = 3,
  UNZ_ACTION_MESSAGE = 4,
  UNZ_ACTION_TOTAL_FILES = 5,
  UNZ_ACTION_TOTAL_BYTES = 6,
  UNZ_ACTION_RESERVED = 7,
  UNZ_ACTION_PASSWORD = 8,
  UNZ_ACTION_CRC_ERROR = 9,
  UNZ_ACTION_FILE_EXISTS = 10,
  UNZ_ACTION_SKIPPED = 11,
  UNZ_TEXT_SIZE = 512
};

/* The callback record (32-bit offsets in the comments). */
typedef struct UnzCallbackRecord {
  intptr_t Reserved0;       /* 0 */
  void* Caller;             /* 4: the caller's object from UnzParams.Caller */
  intptr_t Reserved8;       /* 8 */
  intptr_t Reserved12;      /* 12 */
  intptr_t Action;          /* 16: action code */
  intptr_t Flag;            /* 20: flag in, answer out (actions 8, 9, 10) */
  intptr_t Number;          /* 24: size, count or kind in; answer out (actions 8, 10) */
  char Text[UNZ_TEXT_SIZE]; /* 28: file name or message; the password answer */
} UnzCallbackRecord;

typedef int32_t (*UnzCallbackFunc)(UnzCallbackRecord* record);

/* One FileSpecs pattern (72 bytes in the 32-bit layout). */
typedef struct UnzFileSpec {
  const char* Spec; /* 0 */
  intptr_t Reserved[17];
} UnzFileSpec;

/* The parameter record (148 bytes in the 32-bit layout). */
typedef struct UnzParams {
  intptr_t Reserved0;       /* 0 */
  void* Caller;             /* 4 */
  intptr_t Version;         /* 8: 160 */
  UnzCallbackFunc Callback; /* 12 */
  intptr_t Reserved16;      /* 16 */
  intptr_t Reserved20;      /* 20 */
  const char* Password;     /* 24 */
  intptr_t TestOnly;        /* 28 */
  intptr_t Reserved32;      /* 32 */
  intptr_t Reserved36;      /* 36 */
  intptr_t Messages;        /* 40: -1 */
  intptr_t Reserved44;      /* 44 */
  intptr_t Update;          /* 48 */
  intptr_t Freshen;         /* 52 */
  intptr_t Directories;     /* 56 */
  intptr_t AllFiles;        /* 60 */
  intptr_t SpecCount;       /* 64 */
  const char* ZipFileName;  /* 68 */
  UnzFileSpec* FileSpecs;   /* 72 */
  intptr_t Reserved76[7];   /* 76 .. 100 */
  intptr_t RecordKind;      /* 104: 3 */
  const char* ExtractDir;   /* 108: ends in "\" */
  intptr_t Reserved112[8];  /* 112 .. 140 */
  intptr_t Terminator;      /* 144: 7 */
} UnzParams;

/* Slot N of the record is the 32-bit layout's offset 4 * N. */
#ifdef __cplusplus
static_assert(sizeof(UnzParams) == 37 * sizeof(intptr_t), "one slot per 32-bit field");
static_assert(sizeof(UnzFileSpec) == 18 * sizeof(intptr_t), "one slot per 32-bit field");
static_assert(sizeof(UnzCallbackRecord) == 7 * sizeof(intptr_t) + UNZ_TEXT_SIZE, "seven slots and the text");
#endif

typedef uint32_t (*GetUnzDllVersionFunc)(void);
typedef int32_t (*UnzDllExecFunc)(UnzParams* params);

#ifdef __cplusplus
}
#endif

#endif
