#pragma once
// Tables for the folder, open-table and backup tests: field lists, records written through the
// open table, and a small stand-in index file kind (a header with a change counter and 512-byte
// pages) so that tables have the files of every kind.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/tests/SharingTestUtil.h"

namespace peldan::testing_sharing {

inline constexpr uint8_t IntegerType = 6;
inline constexpr uint8_t StringType = 1;

inline TFieldDefinition Field(const std::string& Name, uint8_t Type, uint16_t Size = 0) {
  TFieldDefinition D = EmptyFieldDefinition();
  D.Name.Set(Name);
  D.DataType = Type;
  D.Size = Size;
  D.PhysicalSize = uint16_t(FieldPhysicalSize(D));
  return D;
}

inline std::vector<TFieldDefinition> Layout(std::vector<TFieldDefinition> Fields) {
  uint32_t Offset = RecordHeaderSize;
  for (size_t I = 0; I < Fields.size(); ++I) {
    Fields[I].FieldNo = uint16_t(I + 1);
    Fields[I].Offset = uint16_t(Offset);
    Offset += Fields[I].PhysicalSize + 1u;
  }
  return Fields;
}

// One Integer field "N".
inline TTableCreation IntegerTable() {
  TTableCreation C;
  C.Fields = Layout({Field("N", IntegerType)});
  return C;
}

// Appends a record holding V in its Integer field through the table's record buffers.
inline void AppendInteger(TDataTable& T, int32_t V) {
  TRecord* R = T.GetRecordBuffer(nullptr, T.GetPhysicalRecordCount() + 1);
  if (!R) throw std::runtime_error("no record buffer");
  R->SetStatus(0);
  R->SetRecordID(T.NextRecordID());
  R->Data()[25] = 1;
  std::memcpy(R->Data() + 26, &V, 4);
  R->Dirty = true;
  T.IncRecordCount();
  T.ReleaseRecordBuffer(R);
}

inline int32_t ReadInteger(TDataTable& T, uint32_t N) {
  TRecord* R = T.GetRecordBuffer(nullptr, N);
  if (!R) throw std::runtime_error("no record buffer");
  int32_t V;
  std::memcpy(&V, R->Data() + 26, 4);
  T.ReleaseRecordBuffer(R);
  return V;
}

// The stand-in index file: bytes 0-3 change counter, 4-7 page count; pages of 512 bytes.
class TStubIndexFile : public TBufferedFile {
 public:
  TStubIndexFile(TBufferedFileTable* Table, bool InMemory) : TBufferedFile(Table, InMemory) {}
  void OpenFile() override {
    TBufferedFile::OpenFile();
    if (GetSize() < 512) {
      CloseFile();
      GetEngine().RaiseError(PELDAN_READERR, TErrorArgs{.Table = FileName});
    }
    ReadHeader();
    ResetBuffers();
  }
  void CreateFile() override {
    TBufferedFile::CreateFile();
    std::memset(FHead, 0, sizeof FHead);
    FChanged = true;
    ResetBuffers();
  }
  std::unique_ptr<TBuffer> NewBuffer() override {
    auto B = std::make_unique<TBuffer>(this);
    B->SetSize(512);
    return B;
  }
  [[noreturn]] void RaiseCorrupt() override {
    GetEngine().RaiseError(PELDAN_INDEXCORRUPT, TErrorArgs{.Table = FileName});
  }
  void CheckMaxSize() override {}
  void IncBlockCount() override {
    ++FHead[1];
    FChanged = true;
  }
  int32_t MaxBufferCount() override { return 64; }
  uint32_t BufferSize() override { return 512; }
  uint32_t BufferDataSize() override { return 512; }
  uint64_t DataOffset() override { return 512; }
  int32_t LastBufferNo() override { return int32_t(FHead[1]); }
  uint32_t GetChangeCount() override { return FHead[0]; }
  int32_t CacheSearchDepth() override { return 4; }
  int32_t CacheGrowthStep() override { return 8; }
  void ReadHeader() override {
    uint8_t Bytes[512];
    TFileAccess Access(*this);
    Seek(0, 0);
    ReadBuffer(Bytes, 512);
    std::memcpy(FHead, Bytes, sizeof FHead);
    FChanged = false;
  }
  void WriteHeader(bool Force) override {
    if (!Force && !FChanged) return;
    ++FHead[0];
    uint8_t Bytes[512] = {};
    std::memcpy(Bytes, FHead, sizeof FHead);
    TFileAccess Access(*this);
    Seek(0, 0);
    WriteBuffer(Bytes, 512);
    FChanged = false;
  }
  void MarkChanged() override {
    ++FHead[0];
    FChanged = true;
  }

 private:
  uint32_t FHead[2] = {};
  bool FChanged = false;
};

// Installs the stand-in index kind for a test's duration.
class TStubIndexKind {
 public:
  TStubIndexKind() {
    TTableFileKinds K;
    K.MakeIndexFile = [](TDataTable& T, bool InMemory) -> std::unique_ptr<TBufferedFile> {
      return std::make_unique<TStubIndexFile>(&T, InMemory);
    };
    FOld = SetTableFileKinds(K);
  }
  ~TStubIndexKind() { SetTableFileKinds(FOld); }

 private:
  TTableFileKinds FOld;
};

}  // namespace peldan::testing_sharing
