#pragma once
// A stream over a disk file, opened through the engine's file layer (so its share rules apply).

#include <cstdint>
#include <string>

#include "engine/components/Stream.h"
#include "engine/support/Files.h"

namespace peldan {

inline constexpr uint16_t fmCreate = 0xFFFF;
inline constexpr uint16_t fmOpenRead = 0x0000;
inline constexpr uint16_t fmOpenWrite = 0x0001;
inline constexpr uint16_t fmOpenReadWrite = 0x0002;
inline constexpr uint16_t fmShareExclusive = 0x0010;
inline constexpr uint16_t fmShareDenyWrite = 0x0020;
inline constexpr uint16_t fmShareDenyNone = 0x0040;

class EFCreateError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

class TFileStream : public TStream {
 public:
  // fmCreate makes (or empties) the file; otherwise an access mode and a share mode. Raises
  // EFCreateError / EFOpenError naming the file.
  TFileStream(const std::string& FileName, uint16_t Mode);
  ~TFileStream() override;

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(int64_t NewSize) override;

  const std::string& FileName() const { return FFileName; }

 private:
  std::string FFileName;
  TFileHandle FHandle = kInvalidFileHandle;
  bool FReadOnly = false;
};

}  // namespace peldan
