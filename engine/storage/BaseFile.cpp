#include "engine/storage/BaseFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/storage/EngineErrors.h"
#include "engine/support/Files.h"
#include "engine/support/OS.h"

namespace peldan {

// ---------------------------------------------------------------------------------------------
// TBaseFile

// A file is mostly open once or twice in a process; every entry is used under the access lock,
// so a list that grows moves no entry anybody holds.
TBaseFile::TBaseFile(std::string FileName) : FFileName(std::move(FileName)) {
  FHandles.reserve(2);
}

TBaseFile::~TBaseFile() = default;

uint64_t TBaseFile::GetSize() {
  std::lock_guard Guard(FAccessLock);
  return FSize;
}

TBaseFile::THandleEntry* TBaseFile::FindHandle(uint32_t Handle) {
  for (auto& Entry : FHandles)
    if (Entry.Handle == Handle) return &Entry;
  return nullptr;
}

bool TBaseFile::HandleIsOpen(uint32_t Handle) const {
  for (const auto& Entry : FHandles)
    if (Entry.Handle == Handle) return true;
  return false;
}

int32_t TBaseFile::AddHandle() {
  // Handle numbers only grow; the 32-bit space outlasts any process.
  if (FLastHandle >= uint32_t(INT32_MAX) || FHandles.size() == UINT16_MAX) return -PELDAN_OSEACCES;
  ++FLastHandle;
  FHandles.push_back({FLastHandle, 0});
  return int32_t(FLastHandle);
}

int32_t TBaseFile::OpenFile() {
  std::lock_guard Guard(FAccessLock);
  return AddHandle();
}

int32_t TBaseFile::CreateFile() {
  std::lock_guard Guard(FAccessLock);
  int32_t Handle = AddHandle();
  if (Handle > 0) FSize = 0;
  return Handle;
}

int32_t TBaseFile::CloseFile(uint32_t Handle) {
  std::lock_guard Guard(FAccessLock);
  THandleEntry* Entry = FindHandle(Handle);
  if (!Entry) return -PELDAN_OSENOENT;
  FHandles.erase(FHandles.begin() + (Entry - FHandles.data()));
  return 0;
}

int32_t TBaseFile::RenameFile(const std::string& NewName) {
  std::lock_guard Guard(FAccessLock);
  FFileName = NewName;
  return 0;
}

int32_t TBaseFile::DeleteFile() {
  return 0;
}

int64_t TBaseFile::ReadAt(uint64_t Offset, void* Buffer, uint32_t Count) {
  std::lock_guard Guard(FAccessLock);
  // Through a handle of its own, whose position nobody else uses.
  const int32_t Handle = AddHandle();
  if (Handle < 0) return Handle;
  Seek(uint32_t(Handle), 0, int64_t(Offset));
  const int64_t Got = Read(uint32_t(Handle), Buffer, Count);
  TBaseFile::CloseFile(uint32_t(Handle));
  return Got;
}

int32_t TBaseFile::CreateNew() {
  const int32_t Handle = CreateFile();
  if (Handle < 0) return Handle;
  CloseFile(uint32_t(Handle));
  return 1;
}

uint64_t TBaseFile::Available(uint64_t Position, uint32_t Count) const {
  if (Position >= FSize) return 0;
  return std::min<uint64_t>(Count, FSize - Position);
}

int64_t TBaseFile::Read(uint32_t Handle, void*, uint32_t Count) {
  std::lock_guard Guard(FAccessLock);
  THandleEntry* Entry = FindHandle(Handle);
  if (!Entry) return 0;
  uint64_t N = Available(Entry->Position, Count);
  Entry->Position += N;
  return int64_t(N);
}

int64_t TBaseFile::Write(uint32_t Handle, const void*, uint32_t Count) {
  std::lock_guard Guard(FAccessLock);
  THandleEntry* Entry = FindHandle(Handle);
  if (!Entry) return 0;
  if (Count == 0) {
    FSize = Entry->Position;
    return 0;
  }
  Entry->Position += Count;
  FSize = std::max(FSize, Entry->Position);
  return Count;
}

bool TBaseFile::Flush() {
  return true;
}

uint64_t TBaseFile::Seek(uint32_t Handle, int Origin, int64_t Offset) {
  std::lock_guard Guard(FAccessLock);
  THandleEntry* Entry = FindHandle(Handle);
  if (!Entry) return 0;
  uint64_t Base = Origin == 0 ? 0 : Origin == 1 ? Entry->Position : GetSize();
  // A position before the start is refused, as the system refuses it: the position stays.
  if (Offset < 0 && uint64_t(-(Offset + 1)) + 1 > Base) return Entry->Position;
  Entry->Position = Base + uint64_t(Offset);
  return Entry->Position;
}

bool TBaseFile::LockRegion(uint64_t Offset, uint64_t Length) {
  if (Length == 0 || Offset > UINT64_MAX - (Length - 1)) return false;
  std::lock_guard Guard(FListLock);
  const uint64_t End = Offset + Length - 1;
  // Held regions never overlap: only the first one from Offset on and the one before can.
  auto It = FRegions.lower_bound(Offset);
  if (It != FRegions.end() && It->first <= End) return false;  // same start or overlap after
  if (It != FRegions.begin() && std::prev(It)->second >= Offset) return false;
  FRegions.emplace_hint(It, Offset, End);
  return true;
}

bool TBaseFile::UnlockRegion(uint64_t Offset, uint64_t) {
  std::lock_guard Guard(FListLock);
  auto It = FRegions.find(Offset);
  if (It == FRegions.end()) return false;
  FRegions.erase(It);
  return true;
}

// ---------------------------------------------------------------------------------------------
// TMemoryFile

int32_t TMemoryFile::CreateFile() {
  std::lock_guard Guard(FAccessLock);
  FChunks.clear();
  return TBaseFile::CreateFile();
}

size_t TMemoryFile::ChunkCount() const {
  size_t N = 0;
  for (const auto& C : FChunks)
    if (C.Bytes) ++N;
  return N;
}

void TMemoryFile::Cut(uint64_t NewSize) {
  FSize = NewSize;
  if (NewSize == 0) {
    FChunks.clear();
    return;
  }
  // Bytes past the end read as zero again when the file grows, never as stale data: the last
  // chunk kept holds content only up to the new end.
  size_t Keep = size_t((NewSize + kMemoryChunkSize - 1) / kMemoryChunkSize);
  if (FChunks.size() > Keep) FChunks.resize(Keep);
  const uint32_t Tail = uint32_t(NewSize % kMemoryChunkSize);
  if (Tail && Keep <= FChunks.size()) {
    TChunk& Last = FChunks[Keep - 1];
    Last.Filled = std::min(Last.Filled, Tail);
    Last.HoleTo = std::min(Last.HoleTo, Last.Filled);
    if (Last.HoleFrom >= Last.HoleTo) Last.HoleFrom = Last.HoleTo = 0;
  }
}

int64_t TMemoryFile::Read(uint32_t Handle, void* Buffer, uint32_t Count) {
  std::lock_guard Guard(FAccessLock);
  THandleEntry* Entry = FindHandle(Handle);
  if (!Entry) return 0;
  uint64_t N = Available(Entry->Position, Count);
  auto* Out = static_cast<uint8_t*>(Buffer);
  uint64_t Pos = Entry->Position;
  for (uint64_t Done = 0; Done < N;) {
    size_t Chunk = size_t(Pos / kMemoryChunkSize);
    uint32_t Offset = uint32_t(Pos % kMemoryChunkSize);
    uint32_t Part = uint32_t(std::min<uint64_t>(kMemoryChunkSize - Offset, N - Done));
    uint32_t Held = 0;
    if (Chunk < FChunks.size() && FChunks[Chunk].Bytes && FChunks[Chunk].Filled > Offset) {
      const TChunk& C = FChunks[Chunk];
      Held = std::min(Part, C.Filled - Offset);
      std::memcpy(Out + Done, C.Bytes.get() + Offset, Held);
      const uint32_t From = std::max(Offset, C.HoleFrom);
      const uint32_t To = std::min(Offset + Held, C.HoleTo);
      if (From < To) std::memset(Out + Done + (From - Offset), 0, To - From);
    }
    if (Held < Part) std::memset(Out + Done + Held, 0, Part - Held);
    Done += Part;
    Pos += Part;
  }
  Entry->Position = Pos;
  return int64_t(N);
}

int64_t TMemoryFile::Write(uint32_t Handle, const void* Buffer, uint32_t Count) {
  std::lock_guard Guard(FAccessLock);
  THandleEntry* Entry = FindHandle(Handle);
  if (!Entry) return 0;
  if (Count == 0) {
    Cut(Entry->Position);
    return 0;
  }
  uint64_t Pos = Entry->Position;
  if (Pos > UINT64_MAX - Count) return -PELDAN_WRITEERR;
  try {
    uint64_t End = Pos + Count;
    size_t Needed = size_t((End + kMemoryChunkSize - 1) / kMemoryChunkSize);
    if (FChunks.size() < Needed) FChunks.resize(Needed);
    const auto* In = static_cast<const uint8_t*>(Buffer);
    for (uint64_t Done = 0; Done < Count;) {
      size_t Chunk = size_t(Pos / kMemoryChunkSize);
      uint32_t Offset = uint32_t(Pos % kMemoryChunkSize);
      uint32_t Part = uint32_t(std::min<uint64_t>(kMemoryChunkSize - Offset, Count - Done));
      TChunk& C = FChunks[Chunk];
      if (!C.Bytes) {
        C.Bytes.reset(new uint8_t[kMemoryChunkSize]);
        C.Filled = 0;
        C.HoleFrom = C.HoleTo = 0;
      }
      // One hole a chunk: a write over all of it ends it, one over a part of it fills it first.
      const uint32_t End = Offset + Part;
      if (C.HoleTo > C.HoleFrom && Offset < C.HoleTo && End > C.HoleFrom) {
        if (Offset <= C.HoleFrom && End >= C.HoleTo)
          C.HoleFrom = C.HoleTo = 0;
        else
          C.FillHole();
      }
      // A write past the content leaves zeros before it, as a file does: a hole where the
      // chunk has none yet (or its hole reaches the content's end), else zeros written.
      if (Offset > C.Filled) {
        if (C.HoleTo == C.HoleFrom) {
          C.HoleFrom = C.Filled;
          C.HoleTo = Offset;
        } else if (C.HoleTo == C.Filled) {
          C.HoleTo = Offset;
        } else {
          std::memset(C.Bytes.get() + C.Filled, 0, Offset - C.Filled);
        }
      }
      std::memcpy(C.Bytes.get() + Offset, In + Done, Part);
      C.Filled = std::max(C.Filled, Offset + Part);
      Done += Part;
      Pos += Part;
    }
  } catch (const std::bad_alloc&) {
    return -PELDAN_OSENOMEM;
  } catch (const std::length_error&) {
    return -PELDAN_OSENOMEM;
  }
  Entry->Position = Pos;
  FSize = std::max(FSize, Pos);
  return Count;
}

// ---------------------------------------------------------------------------------------------
// TFileTable

TFileTable::TFileTable() : FDiskOwner(CurrentProcessId()) {}
TFileTable::~TFileTable() = default;

std::string TFileTable::ListName(const std::string& Name, bool InMemory) {
  // Disk names as they stand on disk (found in their folder ignoring ASCII case), so that two
  // spellings of one file share one object.
  return InMemory ? Name : ResolveFileNameCase(Name);
}

static unsigned char LowerAscii(unsigned char C) {
  return C >= 'A' && C <= 'Z' ? C + 32 : C;
}

int TFileTable::CompareNames(const std::string& A, const std::string& B, bool InMemory) {
  // Disk names compare as the file system does (exactly); the in-memory database keeps the
  // original's case-insensitive names.
  size_t N = std::min(A.size(), B.size());
  for (size_t I = 0; I < N; ++I) {
    unsigned char X = A[I], Y = B[I];
    if (InMemory) X = LowerAscii(X), Y = LowerAscii(Y);
    if (X != Y) return X < Y ? -1 : 1;
  }
  return A.size() == B.size() ? 0 : A.size() < B.size() ? -1 : 1;
}

size_t TFileTable::Find(TList& List, const std::string& Name, bool InMemory, bool& Found) {
  size_t Lo = 0, Hi = List.Files.size();
  while (Lo < Hi) {
    size_t Mid = (Lo + Hi) / 2;
    int C = CompareNames(List.Files[Mid]->FileName(), Name, InMemory);
    if (C == 0) {
      Found = true;
      return Mid;
    }
    if (C < 0)
      Lo = Mid + 1;
    else
      Hi = Mid;
  }
  Found = false;
  return Lo;
}

// A child made by fork inherits the parent's open descriptors with this list. Region locks
// belong to the open descriptor, so locks taken through the parent's would never keep child and
// parent apart: the child opens every disk file anew. The parent's objects are neither closed
// nor deleted here; a temporary file of the parent stays the parent's.
void TFileTable::LeaveInheritedFiles() {
  const uint32_t Pid = CurrentProcessId();
  if (Pid == FDiskOwner) return;
  FDiskOwner = Pid;
  for (auto& F : FDisk.Files) FInherited.push_back(std::move(F));
  FDisk.Files.clear();
  for (auto& F : FRetired) FInherited.push_back(std::move(F));
  FRetired.clear();
}

size_t TFileTable::FindCurrent(TList& List, const std::string& Name, bool InMemory, bool& Found) {
  const size_t Place = Find(List, Name, InMemory, Found);
  if (!Found || InMemory || !List.Files[Place]->Stale()) return Place;
  std::shared_ptr<TBaseFile> Old = std::move(List.Files[Place]);
  List.Files.erase(List.Files.begin() + std::ptrdiff_t(Place));
  if (Old->OpenCount() > 0) FRetired.push_back(std::move(Old));
  Found = false;
  return Place;
}

TFileTable::TOpened TFileTable::OpenFile(const std::string& GivenName, bool InMemory,
                                         bool Exclusive, bool& ReadOnly, bool Temporary,
                                         bool Hidden, uint32_t SeenMode) {
  // A name found as given is listed as given: its one look-up serves the open as well, where
  // the resolved name's and the open's own would be two more.
  if (!InMemory && !SeenMode) {
    struct stat St {};
    if (::stat(GivenName.c_str(), &St) == 0) SeenMode = uint32_t(St.st_mode);
  }
  const std::string Name = InMemory || !SeenMode ? ListName(GivenName, InMemory) : GivenName;
  TList& List = ListOf(InMemory);
  std::lock_guard Guard(List.Lock);
  if (!InMemory) LeaveInheritedFiles();
  bool Found;
  size_t Place = FindCurrent(List, Name, InMemory, Found);
  std::shared_ptr<TBaseFile> File;
  if (Found) {
    File = List.Files[Place];
    if (File->OpenCount() > 0 && (File->Exclusive || Exclusive)) return {nullptr, -PELDAN_OSEACCES};
  } else {
    if (InMemory) return {nullptr, -PELDAN_OSENOENT};
    File = MakeFile(Name, false);
    if (!File) return {nullptr, -PELDAN_OSUNKNOWN};
  }
  // The first opener decides how the shared object is opened.
  if (File->OpenCount() == 0) {
    File->Exclusive = Exclusive;
    File->ReadOnly = ReadOnly;
    File->Temporary = Temporary;
    File->Hidden = Hidden;
    File->SeenMode = InMemory ? 0 : SeenMode;
  }
  int32_t Handle = File->OpenFile();
  File->SeenMode = 0;
  if (Handle < 0) return {nullptr, Handle};
  ReadOnly = File->ReadOnly;
  if (!Found) List.Files.insert(List.Files.begin() + Place, File);
  return {File, Handle};
}

TFileTable::TOpened TFileTable::CreateFile(const std::string& GivenName, bool InMemory,
                                           bool Temporary, bool Hidden) {
  const std::string Name = ListName(GivenName, InMemory);
  TList& List = ListOf(InMemory);
  std::lock_guard Guard(List.Lock);
  if (!InMemory) LeaveInheritedFiles();
  bool Found;
  size_t Place = FindCurrent(List, Name, InMemory, Found);
  std::shared_ptr<TBaseFile> File;
  if (Found) {
    File = List.Files[Place];
    if (File->OpenCount() > 0) return {nullptr, -PELDAN_OSEACCES};
  } else {
    File = MakeFile(Name, InMemory);
    if (!File) return {nullptr, -PELDAN_OSUNKNOWN};
  }
  File->Exclusive = true;
  File->ReadOnly = false;
  File->ReadOnlyForced = false;
  File->Temporary = Temporary;
  File->Hidden = Hidden;
  int32_t Handle = File->CreateFile();
  if (Handle < 0) return {nullptr, Handle};
  if (!Found) List.Files.insert(List.Files.begin() + Place, File);
  return {File, Handle};
}

int32_t TFileTable::CreateNewFile(const std::string& GivenName, bool InMemory, bool Hidden) {
  const std::string Name = ListName(GivenName, InMemory);
  TList& List = ListOf(InMemory);
  std::lock_guard Guard(List.Lock);
  if (!InMemory) LeaveInheritedFiles();
  bool Found;
  const size_t Place = Find(List, Name, InMemory, Found);
  // A disk file open here may have gone from its folder meanwhile: the disk decides.
  if (Found && InMemory) return 0;
  std::shared_ptr<TBaseFile> File = MakeFile(Name, InMemory);
  if (!File) return -PELDAN_OSUNKNOWN;
  File->Hidden = Hidden;
  const int32_t Result = File->CreateNew();
  // An in-memory file exists only in the list; a disk file is found on disk when opened.
  if (Result > 0 && InMemory) List.Files.insert(List.Files.begin() + std::ptrdiff_t(Place), File);
  return Result;
}

int32_t TFileTable::CloseFile(TBaseFile* File, bool InMemory, uint32_t Handle) {
  TList& List = ListOf(InMemory);
  std::lock_guard Guard(List.Lock);
  if (!InMemory) LeaveInheritedFiles();
  auto It = std::find_if(List.Files.begin(), List.Files.end(),
                         [&](const std::shared_ptr<TBaseFile>& F) { return F.get() == File; });
  if (It == List.Files.end() && !InMemory) {
    const auto Retired =
        std::find_if(FRetired.begin(), FRetired.end(),
                     [&](const std::shared_ptr<TBaseFile>& F) { return F.get() == File; });
    if (Retired != FRetired.end()) {
      if (File->OpenCount() == 0) return -PELDAN_OSENOENT;
      const int32_t Result = File->CloseFile(Handle);
      if (File->OpenCount() == 0) FRetired.erase(Retired);
      return Result;
    }
  }
  if (It == List.Files.end() && !InMemory &&
      std::any_of(FInherited.begin(), FInherited.end(),
                  [&](const std::shared_ptr<TBaseFile>& F) { return F.get() == File; }))
    return File->OpenCount() == 0 ? -PELDAN_OSENOENT : File->CloseFile(Handle);
  if (It == List.Files.end() || File->OpenCount() == 0) return -PELDAN_OSENOENT;
  int32_t Result = File->CloseFile(Handle);
  if (Result < 0) return Result;
  if (File->OpenCount() == 0) {
    if (File->Temporary) {
      File->DeleteFile();
      List.Files.erase(It);
    } else if (!InMemory) {
      List.Files.erase(It);
    }
  }
  return 0;
}

int32_t TFileTable::RenameFile(const std::string& GivenOld, const std::string& NewName,
                               bool InMemory) {
  const std::string OldName = ListName(GivenOld, InMemory);
  TList& List = ListOf(InMemory);
  std::lock_guard Guard(List.Lock);
  if (!InMemory) LeaveInheritedFiles();
  bool Found;
  size_t Place = FindCurrent(List, OldName, InMemory, Found);
  bool NewFound;
  FindCurrent(List, NewName, InMemory, NewFound);
  if (Found) Place = Find(List, OldName, InMemory, Found);
  if (InMemory) {
    if (!Found) return -PELDAN_OSENOENT;
    if (List.Files[Place]->OpenCount() > 0 || NewFound) return -PELDAN_OSEACCES;
    std::shared_ptr<TBaseFile> File = List.Files[Place];
    File->RenameFile(NewName);
    List.Files.erase(List.Files.begin() + Place);
    size_t NewPlace = Find(List, NewName, InMemory, NewFound);
    List.Files.insert(List.Files.begin() + NewPlace, File);
    return 0;
  }
  if ((Found && List.Files[Place]->OpenCount() > 0) || NewFound) return -PELDAN_OSEACCES;
  std::shared_ptr<TBaseFile> File = MakeFile(OldName, false);
  if (!File) return -PELDAN_OSUNKNOWN;
  return File->RenameFile(NewName);
}

int32_t TFileTable::DeleteFile(const std::string& GivenName, bool InMemory) {
  const std::string Name = ListName(GivenName, InMemory);
  TList& List = ListOf(InMemory);
  std::lock_guard Guard(List.Lock);
  if (!InMemory) LeaveInheritedFiles();
  bool Found;
  size_t Place = FindCurrent(List, Name, InMemory, Found);
  if (InMemory) {
    if (!Found) return -PELDAN_OSENOENT;
    if (List.Files[Place]->OpenCount() > 0) return -PELDAN_OSEACCES;
    List.Files.erase(List.Files.begin() + Place);
    return 0;
  }
  if (Found && List.Files[Place]->OpenCount() > 0) return -PELDAN_OSEACCES;
  std::shared_ptr<TBaseFile> File = MakeFile(Name, false);
  if (!File) return -PELDAN_OSUNKNOWN;
  return File->DeleteFile();
}

bool TFileTable::FileExists(const std::string& GivenName, bool InMemory) {
  TList& List = ListOf(InMemory);
  {
    std::lock_guard Guard(List.Lock);
    if (!InMemory) LeaveInheritedFiles();
    bool Found;
    const size_t Place = Find(List, GivenName, InMemory, Found);
    // A stale object tells nothing of the name: the disk does.
    if (InMemory || (Found && !List.Files[Place]->Stale())) return Found;
  }
  // The name as given is one lookup; only a miss looks for it in another letter case (a file
  // listed under another spelling is on disk under it, so the list needs no resolved name).
  struct stat St {};
  if (::stat(GivenName.c_str(), &St) == 0 && !S_ISDIR(St.st_mode)) return true;
  return FileExistsOnDisk(GivenName);
}

std::vector<std::string> TFileTable::MemoryFileNames() {
  std::lock_guard Guard(FMemory.Lock);
  std::vector<std::string> Names;
  for (const auto& F : FMemory.Files) Names.push_back(F->FileName());
  return Names;
}

void TFileTable::Clear() {
  for (TList* List : {&FDisk, &FMemory}) {
    std::lock_guard Guard(List->Lock);
    List->Files.clear();
  }
  std::lock_guard Guard(FDisk.Lock);
  FRetired.clear();
}

TFileFactory* TFileTable::SetFactory(TFileFactory* Factory) {
  return FFactory.exchange(Factory ? Factory : &FBuiltIn);
}

std::shared_ptr<TBaseFile> TFileTable::MakeFile(const std::string& Name, bool InMemory) {
  return FFactory.load()->MakeFile(Name, InMemory);
}

TFileTable& GetFileTable() {
  static TFileTable Table;
  return Table;
}

}  // namespace peldan
