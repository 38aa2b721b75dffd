#pragma once
/* The calling interface that both archiver libraries export, "libunlha32.so" under the
 * prefix "Unlha" and "libcab32.so" under the prefix "Cab". The main entry is named by
 * the prefix alone ("Unlha", "Cab"); every other entry is the prefix followed by the
 * entry name ("UnlhaOpenArchive", "CabFindFirst", ...).
 *
 * Texts are UTF-8 and "/" separates folders. A window is an opaque pointer that the
 * library only hands back to the progress callback. File times are 64-bit counts of
 * 100 ns since 1 January 1601 (UTC).
 *
 * Command lines follow the rule of ArchiverCommandLine.h; no other splitting is allowed,
 * so that a file name can never be read as a switch.
 */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Listing handle; 0 is no archive. The library hands out ids from a table of its own and
 * checks each one on use, so a stale or forged handle fails instead of crashing. */
typedef uint32_t ArcHandle;

/* Per-entry record filled by FindFirst and FindNext (558 bytes). Bytes not named here are
 * zero. */
#pragma pack(push, 1)
typedef struct ArcEntryInfo {
  uint32_t OriginalSize;   /* 0 */
  uint32_t CompressedSize; /* 4 */
  uint8_t Reserved1[14];   /* 8 */
  uint16_t DosDate;        /* 22: bits 15-9 year - 1980, 8-5 month, 4-0 day */
  uint16_t DosTime;        /* 24: bits 15-11 hours, 10-5 minutes, 4-0 seconds / 2 */
  char FileName[513];      /* 26: zero-terminated, at most 512 bytes */
  uint8_t Reserved2[8];    /* 539 */
  char Method[8];          /* 547: "-lh5-", "-lh0-", "MSZIP", zero-terminated */
  uint8_t Reserved3[3];    /* 555 */
} ArcEntryInfo;

/* The record followed by the caller's 40-byte extension; the binding fills the extension
 * (from the Get...Ex entries, or from the record when an entry is missing). */
typedef struct ArcEntryInfoEx {
  ArcEntryInfo Info;
  uint64_t WriteTime;        /* 558 */
  uint64_t AccessTime;       /* 566 */
  uint64_t CreateTime;       /* 574 */
  uint64_t OriginalSize64;   /* 582 */
  uint64_t CompressedSize64; /* 590 */
} ArcEntryInfoEx;

/* Progress notice handed to the progress callback (1,074 bytes). */
typedef struct ArcExtractingInfoEx {
  uint32_t FileSize;        /* 0 */
  uint32_t WriteSize;       /* 4 */
  char SourceFileName[513]; /* 8: zero-terminated, at most 512 bytes */
  uint8_t Reserved1[3];     /* 521 */
  char DestFileName[513];   /* 524 */
  uint8_t Reserved2[3];     /* 1037 */
  uint32_t CompressedSize;  /* 1040 */
  uint32_t Crc;             /* 1044 */
  uint32_t OsType;          /* 1048 */
  uint16_t Ratio;           /* 1052 */
  uint16_t DosDate;         /* 1054 */
  uint16_t DosTime;         /* 1056 */
  char Attribute[8];        /* 1058 */
  char Method[8];           /* 1066 */
} ArcExtractingInfoEx;
#pragma pack(pop)

/* States passed to the progress callback. */
enum {
  ARCHIVER_STATE_BEGIN = 0,
  ARCHIVER_STATE_INPROCESS = 1,
  ARCHIVER_STATE_END = 2,
  ARCHIVER_STATE_OPEN = 3,
  ARCHIVER_STATE_COPY = 4,
  /* Sent by the program itself for each file it lists before packing. */
  ARCHIVER_STATE_FILE_FOUND = 2053
};

/* Results of every entry that runs a command (the main entry, ExtractMem). The output
 * buffer then holds a line naming the entry or switch at fault. */
enum {
  ARCHIVER_OK = 0,
  ARCHIVER_ERROR_COMMAND_LINE = 0x8001, /* unknown command or switch, missing archive */
  ARCHIVER_ERROR_DAMAGED = 0x8002,      /* a header, size, block or check value is wrong */
  ARCHIVER_ERROR_IO = 0x8003,           /* a file could not be read or written */
  ARCHIVER_ERROR_UNSAFE_ENTRY = 0x8004, /* an entry that would land outside the destination,
                                           that is not a regular file, or whose name holds a
                                           control character or is not valid in its encoding */
  ARCHIVER_ERROR_TOO_LARGE = 0x8005,    /* what an extraction would write passes the ceiling
                                           (SetExtractLimit) or the destination's free space */
  ARCHIVER_ERROR_USER_CANCEL = 0x8020   /* 32800: stopped by the progress callback */
};

/* Marks the entries a library exports; everything else in it stays hidden. */
#define ARCHIVER_EXPORT __attribute__((visibility("default")))

/* Progress callback registered with SetOwnerWindowEx; non-zero stops the command, which
 * then returns ARCHIVER_ERROR_USER_CANCEL. */
typedef int (*ArchiverProgressProc)(void* window, unsigned state, ArcExtractingInfoEx* info);

/* Entry-point types; the binding looks each up by name. */
typedef int (*ArcCommandProc)(void* window, const char* commandLine, char* output,
                              uint32_t outputSize);
typedef ArcHandle (*ArcOpenArchiveProc)(void* window, const char* fileName, uint32_t mode);
typedef int (*ArcCloseArchiveProc)(ArcHandle archive);
typedef int (*ArcFindFirstProc)(ArcHandle archive, const char* wildName, ArcEntryInfo* info);
typedef int (*ArcFindNextProc)(ArcHandle archive, ArcEntryInfo* info);
typedef int (*ArcExtractMemProc)(void* window, const char* commandLine, uint8_t* buffer,
                                 uint32_t size, uint64_t* fileTime, uint16_t* attributes,
                                 uint32_t* writtenSize);
typedef int (*ArcCheckArchiveProc)(const char* fileName, int mode);
typedef int (*ArcSetOwnerWindowExProc)(void* window, ArchiverProgressProc callback);
typedef int (*ArcKillOwnerWindowExProc)(void* window);
typedef int (*ArcGetFileTimeExProc)(ArcHandle archive, uint64_t* fileTime);
typedef int (*ArcGetSizeExProc)(ArcHandle archive, int64_t* size);
typedef int (*ArcGetArchiveTypeProc)(const char* fileName);
/* Sets the most bytes one extraction may write in all (4 GiB until set); an archive whose
 * entries declare more is refused before anything is written. Returns the previous value. */
typedef uint64_t (*ArcSetExtractLimitProc)(uint64_t bytes);

#ifdef __cplusplus
}

static_assert(sizeof(ArcEntryInfo) == 558);
static_assert(offsetof(ArcEntryInfo, DosDate) == 22);
static_assert(offsetof(ArcEntryInfo, DosTime) == 24);
static_assert(offsetof(ArcEntryInfo, FileName) == 26);
static_assert(offsetof(ArcEntryInfo, Method) == 547);
static_assert(sizeof(ArcEntryInfoEx) == 598);
static_assert(offsetof(ArcEntryInfoEx, WriteTime) == 558);
static_assert(offsetof(ArcEntryInfoEx, CompressedSize64) == 590);
static_assert(sizeof(ArcExtractingInfoEx) == 1074);
static_assert(offsetof(ArcExtractingInfoEx, SourceFileName) == 8);
#endif
