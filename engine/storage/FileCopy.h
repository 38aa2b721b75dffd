#pragma once
// Copies of whole files in the engine's copy format: the bytes as they are (level 0), or the
// marker digest, the level and one compressed chunk per 65,536-byte piece (levels 1 to 9).
// Each routine returns 0 or minus an engine error code; compression failures raise.
#include <array>
#include <cstdint>
#include <string>

namespace peldan {

class TBaseFile;

// Progress of a copy: Percent is 0 first, then grows by at least the caller's step, 100 last.
using TCopyProgress = void (*)(void* Data, const std::string& FileName, int Percent);

inline constexpr uint32_t kCopyPieceSize = 65536;
inline constexpr uint32_t kCopyReadBufferSize = 131072;

// The copy marker text; only its digest is stored. Every build sharing backup files must agree.
inline constexpr char kCopyMarkerText[] = "PELDAN-COPY";
// The 16 bytes that open a compressed copy: the MD5 digest of kCopyMarkerText.
const std::array<uint8_t, 16>& CopyMarkerDigest();

int32_t CopyToFile(TBaseFile& Source, uint32_t SourceHandle, const std::string& TargetName,
                   bool TargetInMemory, int Level, int Step, TCopyProgress Callback, void* Data);
int32_t CopyFromFile(TBaseFile& Target, uint32_t TargetHandle, const std::string& SourceName,
                     bool SourceInMemory, int Step, TCopyProgress Callback, void* Data);
// Appends a copy of the whole source at the target's position.
int32_t WriteCopyTo(TBaseFile& Source, uint32_t SourceHandle, TBaseFile& Target,
                    uint32_t TargetHandle, int Level, int Step, TCopyProgress Callback, void* Data);
// Reads the copy of a file of Size bytes at the source's position into the target.
int32_t ReadCopyFrom(TBaseFile& Target, uint32_t TargetHandle, TBaseFile& Source,
                     uint32_t SourceHandle, uint64_t Size, int Step, TCopyProgress Callback,
                     void* Data);
// Moves the source's position past the copy of a file of Size bytes.
int32_t SkipCopy(TBaseFile& Source, uint32_t SourceHandle, uint64_t Size);

}  // namespace peldan
