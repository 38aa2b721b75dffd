#pragma once
// Byte streams: reading and writing at a position, seeking from the start, the position or the
// end, and a size that can be set.

#include <cstdint>
#include <stdexcept>

namespace peldan {

enum class TSeekOrigin : uint16_t { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class EStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EReadError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

class TStream {
 public:
  virtual ~TStream() = default;

  // Bytes read or written; fewer (or 0) at the end or on failure.
  virtual int64_t Read(void* Buffer, int64_t Count) = 0;
  virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
  // The new position. An unknown origin leaves the position.
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
  virtual int64_t Size();
  virtual void SetSize(int64_t NewSize) = 0;

  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t Value) { Seek(Value, TSeekOrigin::soBeginning); }

  // All or raise "ストリームの読み込みエラー" / "ストリームの書き込みエラー".
  void ReadBuffer(void* Buffer, int64_t Count);
  void WriteBuffer(const void* Buffer, int64_t Count);
  // Count bytes from Source's position (0: the whole of Source from its start); the number
  // copied.
  int64_t CopyFrom(TStream& Source, int64_t Count);
};

}  // namespace peldan
