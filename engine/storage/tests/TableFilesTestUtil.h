#pragma once
// Fixtures of the table-file tests: a fresh folder, an open table standing in for the real one,
// field definitions as table creation lays them out, and the engine error a call raises.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/storage/DataFile.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/EngineErrors.h"
#include "engine/storage/EngineFile.h"
#include "engine/storage/tests/FilesTestUtil.h"
#include "engine/support/tests/OSTestSupport.h"

namespace peldan::tabletest {

// Table files of the tests live on disk in one fresh folder, each test under names of its own.
inline constexpr bool TestFilesInMemory = false;

inline std::string FreshName(const std::string& Extension) {
  static ostest::TTempDir Folder;
  static int Serial = 0;
  return Folder / ("tablefiles-" + std::to_string(++Serial) + Extension);
}

inline std::vector<uint8_t> ReadAll(const std::string& Name) {
  TEngineFile F(TestFilesInMemory);
  F.FileName = Name;
  F.OpenFile();
  std::vector<uint8_t> Bytes(F.GetSize());
  F.Seek(0, 0);
  if (!Bytes.empty()) F.ReadBuffer(Bytes.data(), uint32_t(Bytes.size()));
  F.CloseFile();
  return Bytes;
}

inline void WriteAll(const std::string& Name, const std::vector<uint8_t>& Bytes) {
  TEngineFile F(TestFilesInMemory);
  F.FileName = Name;
  F.CreateFile();
  if (!Bytes.empty()) F.WriteBuffer(Bytes.data(), uint32_t(Bytes.size()));
  F.CloseFile();
}

inline void DeleteIfExists(const std::string& Name) {
  TEngineFile F(TestFilesInMemory);
  F.FileName = Name;
  if (F.FileExists()) F.DeleteFile();
}

// The open table as the files see it; passwords come from a session of its own.
struct TStubOwner : TTableFileOwner {
  explicit TStubOwner(std::string Name = "Cases") : Name(std::move(Name)), Session(GetEngine()) {}
  bool InTransaction() override { return false; }
  bool ForceBufferFlush() override { return Session.ForceBufferFlush(); }
  bool StrictChangeDetection() override { return true; }
  bool ReadLockForBuffer(TDataCursor*) override { return true; }
  void MarkWritten() override { ++Written; }
  std::string TableName() override { return Name; }
  TCryptoContext* Cipher() override { return Password ? Password->Context() : nullptr; }
  void ResolvePassword(const uint8_t (&Digest)[16]) override {
    Password = Session.FindPasswordByDigest(Digest);
    if (!Password) GetEngine().RaiseError(PELDAN_NOTSUFFTABLERIGHTS, TErrorArgs{.Table = Name});
  }

  std::string Name;
  TDataSession Session;
  TDataPassword* Password = nullptr;
  int Written = 0;
};

using testing_files::ErrorCodeOf;

// A definition with its physical size; offsets are laid out by Layout.
inline TFieldDefinition Field(const std::string& Name, uint8_t Type, uint16_t Size = 0,
                              uint8_t SubType = 0) {
  TFieldDefinition D = EmptyFieldDefinition();
  D.Name.Set(Name);
  D.DataType = Type;
  D.SubType = SubType;
  D.Size = Size;
  D.PhysicalSize = uint16_t(FieldPhysicalSize(D));
  return D;
}

// Numbers and offsets as table creation gives them.
inline std::vector<TFieldDefinition> Layout(std::vector<TFieldDefinition> Fields) {
  uint32_t Offset = RecordHeaderSize;
  for (size_t I = 0; I < Fields.size(); ++I) {
    Fields[I].FieldNo = uint16_t(I + 1);
    Fields[I].Offset = uint16_t(Offset);
    Offset += Fields[I].PhysicalSize + 1u;
  }
  return Fields;
}

}  // namespace peldan::tabletest
