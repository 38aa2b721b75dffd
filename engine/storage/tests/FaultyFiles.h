#pragma once
// Disk files that fail on cue or lose what was never synced: installed as the file table's factory
// for a scope, they fail the N-th write, sync or rename of the process (with EIO as the OS error),
// and PowerCut puts every file back as the last sync left it, and every file deleted since its
// folder's last sync, as a machine that lost its power;
// with a seed, some page-sized pieces of the unsynced writes reach the disk after all, in any
// order, as disks and file systems reorder them.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/storage/BaseFile.h"
#include "engine/storage/PhysicalFile.h"
#include "engine/support/Files.h"
#include "engine/support/OSError.h"

namespace peldan::testing_faults {

inline constexpr int kKilledExit = 77;

// What the faulty files share; counts run over every file of the process.
struct TFaultPlan {
  int FailWriteAt = 0;  // 0: never
  int FailSyncAt = 0;
  int FailRenameAt = 0;
  // A power cut at the N-th write or sync (0: never): it and everything after never arrive.
  int CutAt = 0;
  int Operations = 0;
  int Writes = 0;
  int Syncs = 0;
  int Renames = 0;
  int Failures = 0;
  // Files whose name ends so are never failed (the lock file, whose failures are not the test's).
  std::string Spared = ".lck";
  // After a power cut nothing reaches the disk any more.
  bool Dead = false;
  // The process dies at the cut instead (exit code kKilledExit): a kill between two writes.
  bool ExitAtCut = false;

  // Each write since the file's last sync, in order: the old bytes of its region, so that they
  // can be put back, and what it wrote (nothing: it cut the file at Offset); and the size the
  // file had at that sync.
  struct TUndo {
    uint64_t Offset;
    std::vector<uint8_t> Bytes;
    std::vector<uint8_t> Written;
  };
  struct TJournal {
    uint64_t SyncedSize = 0;
    std::vector<TUndo> Undo;
  };
  std::map<std::string, TJournal> Journals;
  // Files made after the power cut, gone with it.
  std::vector<std::string> Unborn;
  // Files deleted since their folder's last sync, with their bytes then: a cut brings them back.
  std::map<std::string, std::vector<uint8_t>> Deleted;

  void FolderSynced(const std::string& Folder) {
    if (Dead) return;
    const auto Synced = std::filesystem::path(Folder).lexically_normal();
    std::erase_if(Deleted, [&](const auto& D) {
      return std::filesystem::path(D.first).lexically_normal().parent_path() == Synced;
    });
  }

  // Puts every file back as its last sync left it, from the files as the writes left them, so
  // that a run can be cut again with another seed. With a seed other than 0, a random subset of
  // the writes since, cut into pieces at page boundaries, reaches the disk anyway, in random
  // order (a piece past the end leaves zeros before it).
  void CutPower(uint32_t Seed) const {
    std::mt19937 Random(Seed);
    for (const std::string& Name : Unborn) ::unlink(Name.c_str());
    for (const auto& [Name, Bytes] : Deleted) {
      std::ofstream Back(Name, std::ios::binary | std::ios::trunc);
      Back.write(reinterpret_cast<const char*>(Bytes.data()), std::streamsize(Bytes.size()));
      if (!Back) ADD_FAILURE() << "cannot bring back " << Name;
    }
    for (const auto& [Name, J] : Journals) {
      const int Fd = ::open(Name.c_str(), O_RDWR);
      if (Fd < 0) continue;
      for (auto U = J.Undo.rbegin(); U != J.Undo.rend(); ++U)
        if (!U->Bytes.empty()) ::pwrite(Fd, U->Bytes.data(), U->Bytes.size(), off_t(U->Offset));
      if (::ftruncate(Fd, off_t(J.SyncedSize)) != 0) ADD_FAILURE() << "cannot cut " << Name;
      if (Seed != 0) {
        struct TPiece {
          uint64_t Offset;
          const uint8_t* Bytes;  // nullptr: the file cut at Offset
          size_t Count;
        };
        std::vector<TPiece> Pieces;
        for (const TUndo& U : J.Undo) {
          if (U.Written.empty()) {
            Pieces.push_back({U.Offset, nullptr, 0});
            continue;
          }
          for (size_t At = 0; At < U.Written.size();) {
            const uint64_t Pos = U.Offset + At;
            const size_t Count =
                size_t(std::min<uint64_t>(U.Written.size() - At, kPage - Pos % kPage));
            Pieces.push_back({Pos, U.Written.data() + At, Count});
            At += Count;
          }
        }
        std::shuffle(Pieces.begin(), Pieces.end(), Random);
        for (const TPiece& P : Pieces) {
          if (Random() % 2) continue;
          const bool Done =
              P.Bytes ? ::pwrite(Fd, P.Bytes, P.Count, off_t(P.Offset)) == ssize_t(P.Count)
                      : ::ftruncate(Fd, off_t(P.Offset)) == 0;
          if (!Done) ADD_FAILURE() << "cannot write " << Name;
        }
      }
      ::close(Fd);
    }
  }

  // The seeds a crash test cuts with: 0 (nothing unsynced survives) and a few random subsets;
  // TESSARY_POWER_CUT_SEEDS asks for more. The first eight are chosen: among them, each sync the
  // crash-order rules ask for, left out, fails a test (20 the commit's, for the records' sync).
  static std::vector<uint32_t> CutSeeds() {
    const char* Count = std::getenv("TESSARY_POWER_CUT_SEEDS");
    const uint32_t N =
        std::max<uint32_t>(Count ? uint32_t(std::strtoul(Count, nullptr, 10)) : 8, 1);
    std::vector<uint32_t> Seeds{0, 1, 2, 3, 4, 5, 6, 20};
    Seeds.resize(std::min<size_t>(Seeds.size(), N));
    for (uint32_t S = 7; Seeds.size() < N; ++S)
      if (S != 20) Seeds.push_back(S);
    return Seeds;
  }

  static constexpr uint64_t kPage = 4096;

  bool CutNow() {
    if (CutAt == 0 || ++Operations != CutAt) return false;
    if (ExitAtCut) _exit(kKilledExit);
    Dead = true;
    return true;
  }
  bool Hit(int& Count, int At) {
    if (At == 0 || ++Count != At) return false;
    ++Failures;
    return true;
  }
};

// After a run that ended with the power gone: for each cut seed, the folder as the run left it,
// cut with that seed, then Check; stops at the first failure.
inline void ForEachPowerCut(const TFaultPlan& Run, const std::string& Folder,
                            const std::function<void()>& Check) {
  std::map<std::string, std::string> Left;
  for (const auto& E : std::filesystem::directory_iterator(Folder)) {
    std::ifstream In(E.path(), std::ios::binary);
    Left[E.path().string()].assign(std::istreambuf_iterator<char>(In), {});
  }
  for (const uint32_t Seed : TFaultPlan::CutSeeds()) {
    SCOPED_TRACE("seed " + std::to_string(Seed));
    std::filesystem::remove_all(Folder);
    std::filesystem::create_directories(Folder);
    for (const auto& [Name, Bytes] : Left) std::ofstream(Name, std::ios::binary) << Bytes;
    Run.CutPower(Seed);
    Check();
    if (::testing::Test::HasFailure()) return;
  }
}

inline int32_t FailWithEIO() {
  SetLastOSErrorFromErrno(EIO);
  return -int32_t(OSErrorToEngineError());
}

class TFaultyFile : public TPhysicalFile {
 public:
  TFaultyFile(const std::string& Name, TFaultPlan& Plan) : TPhysicalFile(Name), FPlan(Plan) {}

  int64_t Write(uint32_t Handle, const void* Buffer, uint32_t Count) override {
    std::lock_guard Guard(FAccessLock);
    if (FPlan.Dead || FPlan.CutNow()) return Count;
    if (!Spared() && FPlan.Hit(FPlan.Writes, FPlan.FailWriteAt)) return FailWithEIO();
    Remember(Seek(Handle, 1, 0), Buffer, Count);
    return TPhysicalFile::Write(Handle, Buffer, Count);
  }
  bool Flush() override {
    std::lock_guard Guard(FAccessLock);
    if (FPlan.Dead || FPlan.CutNow()) return true;
    if (!Spared() && FPlan.Hit(FPlan.Syncs, FPlan.FailSyncAt)) {
      SetLastOSErrorFromErrno(EIO);
      return false;
    }
    if (!TPhysicalFile::Flush()) return false;
    TFaultPlan::TJournal& J = FPlan.Journals[FileName()];
    J.Undo.clear();
    J.SyncedSize = TPhysicalFile::GetSize();
    return true;
  }
  int32_t CreateFile() override {
    // A file made after the power went never reaches the disk.
    if (FPlan.Dead && ::access(FileName().c_str(), F_OK) != 0) FPlan.Unborn.push_back(FileName());
    return TPhysicalFile::CreateFile();
  }
  int32_t DeleteFile() override {
    if (FPlan.Dead) return 0;
    std::ifstream In(FileName(), std::ios::binary);
    std::vector<uint8_t> Bytes{std::istreambuf_iterator<char>(In), {}};
    const int32_t Result = TPhysicalFile::DeleteFile();
    if (Result == 0) FPlan.Deleted[FileName()] = std::move(Bytes);
    return Result;
  }
  int32_t RenameFile(const std::string& NewName) override {
    if (FPlan.Dead) return 0;
    if (!Spared() && FPlan.Hit(FPlan.Renames, FPlan.FailRenameAt)) return FailWithEIO();
    return TPhysicalFile::RenameFile(NewName);
  }

 private:
  bool Spared() const {
    const std::string& N = FileName();
    return !FPlan.Spared.empty() && N.size() >= FPlan.Spared.size() &&
           N.compare(N.size() - FPlan.Spared.size(), FPlan.Spared.size(), FPlan.Spared) == 0;
  }
  // Keeps the bytes a write at Offset (Count 0: a cut there) replaces, and what it writes.
  void Remember(uint64_t Offset, const void* Buffer, uint32_t Count) {
    const uint64_t Size = TPhysicalFile::GetSize();
    auto [It, New] = FPlan.Journals.try_emplace(FileName());
    if (New) It->second.SyncedSize = Size;
    const uint64_t End = Count == 0 ? Size : std::min<uint64_t>(Size, Offset + Count);
    TFaultPlan::TUndo U{Offset, {}, {}};
    if (Count)
      U.Written.assign(static_cast<const uint8_t*>(Buffer),
                       static_cast<const uint8_t*>(Buffer) + Count);
    if (End > Offset) {
      U.Bytes.resize(size_t(End - Offset));
      ReadDiskFileAt(OSHandle(), U.Bytes.data(), U.Bytes.size(), Offset);
    }
    It->second.Undo.push_back(std::move(U));
  }

  TFaultPlan& FPlan;
};

// Installs faulty disk files for its lifetime.
class TFaultyFiles : public TFileFactory {
 public:
  TFaultyFiles() {
    FPrevious = GetFileTable().SetFactory(this);
    FOuter = Active;
    Active = &Plan;
    SetFolderSyncHook([](const std::string& Folder) {
      if (Active) Active->FolderSynced(Folder);
    });
  }
  ~TFaultyFiles() override {
    Active = FOuter;
    if (!Active) SetFolderSyncHook(nullptr);
    GetFileTable().SetFactory(FPrevious);
  }
  TFaultyFiles(const TFaultyFiles&) = delete;
  TFaultyFiles& operator=(const TFaultyFiles&) = delete;

  std::shared_ptr<TBaseFile> MakeFile(const std::string& Name, bool InMemory) override {
    if (InMemory) return TFileFactory::MakeFile(Name, InMemory);
    return std::make_shared<TFaultyFile>(Name, Plan);
  }

  // Every byte written since its file's last sync is lost; nothing written later arrives.
  void PowerCut(uint32_t Seed = 0) {
    Plan.Dead = true;
    Plan.CutPower(Seed);
    Plan.Journals.clear();
    Plan.Deleted.clear();
  }

  TFaultPlan Plan;

 private:
  static inline TFaultPlan* Active = nullptr;  // of the innermost faulty files
  TFaultPlan* FOuter = nullptr;
  TFileFactory* FPrevious = nullptr;
};

}  // namespace peldan::testing_faults
