/*
 * Copies the contents of an open engine file into another file, and restores or skips such copies.
 * An uncompressed copy is just the bytes; a compressed one starts with a 16-byte marker and a
 * level byte, followed by chunks, each a 4-byte length and its packed data. The public functions
 * lock the files and hand over to WriteCopy or ReadCopy, which report through TProgress, while
 * SkipCopy walks a copy without writing. File errors come back as negative codes, but compression
 * errors are raised by the engine, so cleanup has to rely on destructors.
 */
#include "engine/storage/FileCopy.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/storage/BaseFile.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/EngineErrors.h"
#include "engine/support/MD5.h"

namespace peldan {

namespace {

// Failure arrives as a raise, not as a negative code, so callers have no result to test; the same
// holds for Decompress.
std::vector<uint8_t> Compress(const uint8_t* In, size_t Count, int Level) {
  return GetEngine().CompressBuffer(In, uint32_t(Count), Level);
}

std::vector<uint8_t> Decompress(const uint8_t* In, size_t Count) {
  return GetEngine().DecompressBuffer(In, uint32_t(Count));
}

class TProgress {
 public:
  // A negative step counts as 0, which reports every change of the whole percentage.
  TProgress(TCopyProgress Callback, void* Data, const std::string& Name, int Step, uint64_t Total)
      : FCallback(Callback), FData(Data), FName(Name), FStep(std::max(Step, 0)), FTotal(Total) {}
  void Start() { Report(0); }
  void Update(uint64_t Done) {
    // An empty file has a total of 0 and must not reach the division.
    if (!FCallback || FTotal == 0) return;
    // Rounds to the nearest percent: 1 of 3 gives (100 + 1) / 3 = 33, and 2 of 3 gives (200 + 1) /
    // 3 = 67.
    int Percent = int((std::min(Done, FTotal) * 100 + FTotal / 2) / FTotal);
    // 100 is left to Finish, so 999 of 1000, which rounds to 100, is not announced early. With
    // step 10, after a report at 27 the next comes at 37 or later.
    if (Percent < 100 && Percent - FLast >= FStep && Percent > FLast) Report(Percent);
  }
  void Finish() { Report(100); }

 private:
  void Report(int Percent) {
    FLast = Percent;
    if (FCallback) FCallback(FData, FName, Percent);
  }
  TCopyProgress FCallback;
  void* FData;
  std::string FName;
  int FStep;
  uint64_t FTotal;
  int FLast = 0;
};

int32_t WriteAll(TBaseFile& Target, uint32_t Handle, const void* Buffer, uint32_t Count) {
  int64_t R = Target.Write(Handle, Buffer, Count);
  if (R < 0) return int32_t(R);
  // A short write counts as an error, so 0 means that all bytes went out.
  return R == Count ? 0 : -PELDAN_WRITEERR;
}

// Reads exactly Count bytes; a short read is a damaged copy.
int32_t ReadAll(TBaseFile& Source, uint32_t Handle, void* Buffer, uint32_t Count) {
  int64_t R = Source.Read(Handle, Buffer, Count);
  if (R < 0) return int32_t(R);
  return R == Count ? 0 : -PELDAN_READERR;
}

uint64_t Remaining(TBaseFile& File, uint32_t Handle) {
  // Seeking by 0 from the current position only asks where the handle stands. A position past the
  // end gives 0 below instead of wrapping around.
  uint64_t Pos = File.Seek(Handle, 1, 0);
  uint64_t Size = File.GetSize();
  return Size > Pos ? Size - Pos : 0;
}

int32_t WriteCopy(TBaseFile& Source, uint32_t SourceHandle, TBaseFile& Target,
                  uint32_t TargetHandle, int Level, TProgress& Progress) {
  // Checked here too, since WriteCopyTo passes its level on untested.
  if (Level < 0 || Level > 9) return -PELDAN_COMPRESS;
  Progress.Start();
  // Level 0 writes no header at all, so such a copy carries neither marker nor length.
  if (Level > 0) {
    uint8_t Head[17];
    std::memcpy(Head, CopyMarkerDigest().data(), 16);
    Head[16] = uint8_t(Level);
    if (int32_t R = WriteAll(Target, TargetHandle, Head, sizeof Head)) return R;
  }
  // The source is read from its beginning, while the target is written from where its handle
  // stands, so a copy can follow other data.
  Source.Seek(SourceHandle, 0, 0);
  std::vector<uint8_t> Work(kCopyPieceSize);
  uint64_t Done = 0;
  for (;;) {
    int64_t Got = Source.Read(SourceHandle, Work.data(), kCopyPieceSize);
    if (Got < 0) return int32_t(Got);
    if (Got > 0) {
      if (Level > 0) {
        std::vector<uint8_t> Packed = Compress(Work.data(), size_t(Got), Level);
        uint8_t Len[4];
        uint32_t C = uint32_t(Packed.size());
        // Lowest byte first, whatever the machine's byte order: a length of 300 is stored as 2C 01
        // 00 00. ReadChunkLength puts it together the same way.
        for (int I = 0; I < 4; ++I) Len[I] = uint8_t(C >> (8 * I));
        if (int32_t R = WriteAll(Target, TargetHandle, Len, 4)) return R;
        if (int32_t R = WriteAll(Target, TargetHandle, Packed.data(), C)) return R;
      } else if (int32_t R = WriteAll(Target, TargetHandle, Work.data(), uint32_t(Got))) {
        return R;
      }
      Done += uint64_t(Got);
      Progress.Update(Done);
    }
    // A short read marks the end. A file that fills its last piece exactly takes one more read,
    // which returns 0 and writes nothing.
    if (Got < kCopyPieceSize) break;
  }
  // Reached only on success, so a failed copy never reports 100.
  Progress.Finish();
  return 0;
}

// Tells the two forms apart at the source's position. Answers 1 for a compressed copy (the
// position after the level byte), 0 for an uncompressed one (position unchanged), or an error.
int32_t ReadForm(TBaseFile& Source, uint32_t Handle) {
  uint8_t Head[16];
  int64_t Got = Source.Read(Handle, Head, 16);
  if (Got < 0) return int32_t(Got);
  if (Got == 16 && std::memcmp(Head, CopyMarkerDigest().data(), 16) == 0) {
    // Read only to move past it; unpacking does not need the level.
    uint8_t Level;
    int64_t R = Source.Read(Handle, &Level, 1);
    if (R < 0) return int32_t(R);
    return R == 1 ? 1 : -PELDAN_READERR;
  }
  // Steps back by what was really read, so a raw copy of 5 bytes is rewound by 5 and loses
  // nothing.
  if (Got > 0) Source.Seek(Handle, 1, -Got);
  return 0;
}

// Reads the next chunk's length: 0 at the end of the copy, else the length, or an error.
int64_t ReadChunkLength(TBaseFile& Source, uint32_t Handle) {
  // The 64-bit result keeps a large unsigned length apart from the negative error codes.
  uint8_t Len[4];
  int64_t Got = Source.Read(Handle, Len, 4);
  if (Got < 0) return Got;
  // Fewer than 4 bytes left counts as the end, and so does a stored length of 0, which callers
  // cannot tell apart.
  if (Got < 4) return 0;
  uint32_t C = 0;
  for (int I = 0; I < 4; ++I) C |= uint32_t(Len[I]) << (8 * I);
  // A length past the end of the file is a damaged copy; never allocate it.
  if (C > Remaining(Source, Handle)) return -PELDAN_READERR;
  return C;
}

// Limited to Size bytes when HaveSize; a copy holding fewer bytes than that is damaged.
int32_t ReadCopy(TBaseFile& Target, uint32_t TargetHandle, TBaseFile& Source, uint32_t SourceHandle,
                 bool HaveSize, uint64_t Size, TProgress& Progress) {
  Progress.Start();
  int32_t Form = ReadForm(Source, SourceHandle);
  if (Form < 0) return Form;
  uint64_t Written = 0;
  // Taken after ReadForm, so the header of a compressed copy does not count towards progress.
  uint64_t CopyStart = Source.Seek(SourceHandle, 1, 0);
  uint64_t CopyEnd = Source.GetSize();
  auto Report = [&] {
    // With a known size, progress counts bytes written. Otherwise it is already a percentage
    // against a total of 100: with the data running from 17 to 1017, position 517 gives 50.
    if (HaveSize)
      Progress.Update(Written);
    else if (CopyEnd > CopyStart)
      Progress.Update((Source.Seek(SourceHandle, 1, 0) - CopyStart) * 100 / (CopyEnd - CopyStart));
  };
  // The raw branch reads up to kCopyPieceSize bytes into this buffer without growing it, so
  // kCopyReadBufferSize must not be the smaller of the two.
  std::vector<uint8_t> Work(kCopyReadBufferSize);
  if (Form == 1) {
    // With a size, the loop stops once that many bytes are written and leaves the source at
    // whatever follows the copy. The condition also keeps Size - Written below from wrapping.
    while (!HaveSize || Written < Size) {
      int64_t C = ReadChunkLength(Source, SourceHandle);
      if (C < 0) return int32_t(C);
      if (C == 0) break;
      if (size_t(C) > Work.size()) Work.resize(size_t(C));
      if (int32_t R = ReadAll(Source, SourceHandle, Work.data(), uint32_t(C))) return R;
      std::vector<uint8_t> Piece = Decompress(Work.data(), size_t(C));
      // No piece is larger than the writer's; nor may the copy hold more than the file had.
      if (Piece.size() > kCopyPieceSize || (HaveSize && Piece.size() > Size - Written))
        GetEngine().RaiseError(PELDAN_UNCOMPRESS);
      if (!Piece.empty())
        if (int32_t R = WriteAll(Target, TargetHandle, Piece.data(), uint32_t(Piece.size())))
          return R;
      Written += Piece.size();
      Report();
    }
  } else {
    for (;;) {
      uint32_t Want = kCopyPieceSize;
      // Never asks for more than the copy still owes, so bytes of a following section stay unread.
      if (HaveSize) Want = uint32_t(std::min<uint64_t>(Want, Size - Written));
      if (Want == 0) break;
      int64_t Got = Source.Read(SourceHandle, Work.data(), Want);
      if (Got < 0) return int32_t(Got);
      if (Got > 0)
        if (int32_t R = WriteAll(Target, TargetHandle, Work.data(), uint32_t(Got))) return R;
      Written += uint64_t(Got);
      Report();
      if (Got < Want) break;
    }
  }
  // Both branches leave their loops quietly when the source ends early; here that becomes an error
  // if the size was known.
  if (HaveSize && Written < Size) return -PELDAN_READERR;
  Progress.Finish();
  return 0;
}

// Closes a handle of the file table when it goes out of scope, also when a raise passes.
struct TTableHandle {
  TFileTable::TOpened Opened;
  bool InMemory;
  ~TTableHandle() {
    // The file must be closed with the same InMemory flag it was opened with; without a file there
    // is nothing to close.
    if (Opened.File) GetFileTable().CloseFile(Opened.File.get(), InMemory, Opened.Handle);
  }
};

}  // namespace

const std::array<uint8_t, 16>& CopyMarkerDigest() {
  // Computed on first use and then shared; the language makes this initialisation safe between
  // threads.
  static const TMD5Digest Digest = [] {
    TMD5Digest D;
    MD5OfString(kCopyMarkerText, D);
    return D;
  }();
  return Digest;
}

int32_t CopyToFile(TBaseFile& Source, uint32_t SourceHandle, const std::string& TargetName,
                   bool TargetInMemory, int Level, int Step, TCopyProgress Callback, void* Data) {
  // Tested before the target is created, so a bad level leaves no new file behind.
  if (Level < 0 || Level > 9) return -PELDAN_COMPRESS;
  TTableHandle Target{GetFileTable().CreateFile(TargetName, TargetInMemory, false, false),
                      TargetInMemory};
  if (Target.Opened.Handle < 0) return Target.Opened.Handle;
  // Takes both locks without risk of deadlock when another copy locks the same two files in the
  // opposite order. Being declared after Target, the locks are released before the handle is
  // closed.
  std::scoped_lock Locks(Source.AccessLock(), Target.Opened.File->AccessLock());
  TProgress Progress(Callback, Data, Source.FileName(), Step, Source.GetSize());
  return WriteCopy(Source, SourceHandle, *Target.Opened.File, uint32_t(Target.Opened.Handle), Level,
                   Progress);
}

int32_t CopyFromFile(TBaseFile& Target, uint32_t TargetHandle, const std::string& SourceName,
                     bool SourceInMemory, int Step, TCopyProgress Callback, void* Data) {
  bool ReadOnly = true;
  TTableHandle Source{
      GetFileTable().OpenFile(SourceName, SourceInMemory, false, ReadOnly, false, false),
      SourceInMemory};
  if (Source.Opened.Handle < 0) return Source.Opened.Handle;
  std::scoped_lock Locks(Target.AccessLock(), Source.Opened.File->AccessLock());
  // Without a known file size, progress follows the bytes of the copy consumed.
  TProgress Progress(Callback, Data, Target.FileName(), Step, 100);
  // No size is known here, so the end of the source ends the copy.
  return ReadCopy(Target, TargetHandle, *Source.Opened.File, uint32_t(Source.Opened.Handle), false,
                  0, Progress);
}

// Writes at the target's current position. A reader needs the source's size to find the end of a
// copy inside a larger file, so the caller has to keep it for ReadCopyFrom or SkipCopy.
int32_t WriteCopyTo(TBaseFile& Source, uint32_t SourceHandle, TBaseFile& Target,
                    uint32_t TargetHandle, int Level, int Step, TCopyProgress Callback,
                    void* Data) {
  std::scoped_lock Locks(Source.AccessLock(), Target.AccessLock());
  TProgress Progress(Callback, Data, Source.FileName(), Step, Source.GetSize());
  return WriteCopy(Source, SourceHandle, Target, TargetHandle, Level, Progress);
}

// Size must be the length of the original file, not of the stored copy, which may be packed.
int32_t ReadCopyFrom(TBaseFile& Target, uint32_t TargetHandle, TBaseFile& Source,
                     uint32_t SourceHandle, uint64_t Size, int Step, TCopyProgress Callback,
                     void* Data) {
  std::scoped_lock Locks(Target.AccessLock(), Source.AccessLock());
  TProgress Progress(Callback, Data, Target.FileName(), Step, Size);
  return ReadCopy(Target, TargetHandle, Source, SourceHandle, true, Size, Progress);
}

int32_t SkipCopy(TBaseFile& Source, uint32_t SourceHandle, uint64_t Size) {
  std::lock_guard Lock(Source.AccessLock());
  int32_t Form = ReadForm(Source, SourceHandle);
  if (Form < 0) return Form;
  if (Form == 1) {
    std::vector<uint8_t> Work(kCopyReadBufferSize);
    uint64_t Passed = 0;
    while (Passed < Size) {
      int64_t C = ReadChunkLength(Source, SourceHandle);
      if (C < 0) return int32_t(C);
      if (C == 0) break;
      if (size_t(C) > Work.size()) Work.resize(size_t(C));
      if (int32_t R = ReadAll(Source, SourceHandle, Work.data(), uint32_t(C))) return R;
      // A chunk records only its packed length, so it has to be unpacked to learn how many of the
      // Size bytes it covers.
      Passed += Decompress(Work.data(), size_t(C)).size();
    }
    return Passed >= Size ? 0 : -PELDAN_READERR;
  }
  // The copy is exactly Size bytes: stop at its end, so the next section starts where it should.
  uint64_t Left = Remaining(Source, SourceHandle);
  // Moves no further than the end of the file, and the next line reports a copy that was too
  // short.
  Source.Seek(SourceHandle, 1, int64_t(std::min(Size, Left)));
  return Size <= Left ? 0 : -PELDAN_READERR;
}

}  // namespace peldan
