#pragma once
// One fuzz input through the data port: a server on 127.0.0.1, a client that has logged in,
// opened "Memory" and a cursor on a table there (an integer and a BLOB field), and then the input's
// requests, each answered to the end (callbacks included). Shared by the fuzzer and the suite's
// bounded run.
//
// Input: frames, each u16 code, u8 parameter count, then per parameter a u8 length (255: a u16
// length follows) and its bytes. A 4-byte parameter 0xFFFFFF01, 02 or 03 stands for the
// database, the cursor or the session handle, so the fuzzer reaches live objects.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/tests/KeyPrimaryIndex.h"
#include "engine/server/DataServer.h"
#include "engine/server/Frame.h"
#include "engine/server/Socket.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataFile.h"

namespace peldan {

inline constexpr std::size_t RequestFuzzMaxInput = 64 * 1024;
inline constexpr int RequestFuzzFrames = 16;
inline constexpr int RequestFuzzTimeoutMs = 3000;

class TRequestFuzzHarness {
 public:
  TRequestFuzzHarness() : FFrame(GetEngine()) {
    TDataEngine& E = GetEngine();
    E.EngineType = TEngineType::Server;
    InstallDataDirectories();
    const char* Base = std::getenv("TESSARY_TEST_TMP");
    std::filesystem::path Root = Base && *Base ? Base : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(Root);
    std::string Template = (Root / "reqfuzz-XXXXXX").string();
    if (!::mkdtemp(Template.data())) std::abort();
    FFolder = Template;
    TServerSettings S;
    S.Name = "FuzzServer";
    S.MainAddress = "127.0.0.1";
    S.MainPort = 0;
    S.MainThreadCacheSize = 1;
    S.AdminAddress = "127.0.0.1";
    S.AdminPort = 0;
    S.EncryptionPassword = "fuzz-key";
    S.ConfigFileName = (FFolder / "server").string();
    S.PasswordHashIterations = 1;
    S.BackupFolder = (FFolder / "backup").string();
    std::filesystem::create_directories(S.BackupFolder);
    S.TransferFolder = (FFolder / "transfer").string();
    std::filesystem::create_directories(S.TransferFolder);
    TDataServerOptions O;
    O.StartTimers = false;
    O.ConnectionTimeoutMs = RequestFuzzTimeoutMs;
    FServer = std::make_unique<TDataServer>(E, S, O);
    FServer->Configuration().AddUser("fuzz", "pw", "", false, 1000);
    FServer->StartMainServer();
    FCipher = MakeFrameCipher(E, "fuzz-key");
  }
  ~TRequestFuzzHarness() {
    FServer.reset();
    std::error_code Ec;
    std::filesystem::remove_all(FFolder, Ec);
    GetEngine().EngineType = TEngineType::Local;
  }

  // Runs one input; false when the set-up before it failed (never expected).
  bool Run(const uint8_t* Data, std::size_t Size) {
    if (Size > RequestFuzzMaxInput) return true;
    FConnection = TSocketConnection();
    if (!FConnection.Connect("127.0.0.1", std::to_string(FServer->MainPort()), 2000)) return false;
    bool Ready = SetUp();
    if (Ready) {
      std::size_t Pos = 0;
      for (int N = 0; N < RequestFuzzFrames && Pos + 3 <= Size; ++N) {
        uint16_t Code;
        std::memcpy(&Code, Data + Pos, 2);
        const uint8_t Count = Data[Pos + 2];
        Pos += 3;
        FFrame.Begin(Code);
        for (uint8_t P = 0; P < Count && Pos < Size; ++P) {
          std::size_t Length = Data[Pos++];
          if (Length == 255) {
            if (Pos + 2 > Size) break;
            uint16_t Long;
            std::memcpy(&Long, Data + Pos, 2);
            Pos += 2;
            Length = Long;
          }
          Length = std::min(Length, Size - Pos);
          uint32_t Value = 0;
          if (Length == 4) std::memcpy(&Value, Data + Pos, 4);
          if (Value == 0xFFFFFF01u)
            Value = FDatabase;
          else if (Value == 0xFFFFFF02u)
            Value = FCursor;
          else if (Value == 0xFFFFFF03u)
            Value = FSession;
          if (Length == 4 && Value != 0)
            FFrame.AppendU32(Value);
          else
            FFrame.AppendParam(Data + Pos, static_cast<uint32_t>(Length));
          Pos += Length;
        }
        FFrame.Finish(0, 43000, nullptr);
        if (!SendFrame(FConnection, FFrame, RequestFuzzTimeoutMs)) break;
        // A ping gets no reply.
        if (Code != REQUEST_PING && Answer() < 0) break;
      }
      // Logging out frees the session and all it holds, ready for the next input.
      Exchange(REQUEST_LOGOUT, {});
    }
    FConnection.Close();
    // The session is gone with its connection's end once the server has seen it.
    for (int I = 0; I < 400 && FServer->GetConnectedCount() > 0; ++I) ::usleep(5000);
    FServer->RemoveDeadSessions();
    FServer->Configuration().SetUserPassword("fuzz", "pw");
    return Ready;
  }

  TDataServer& Server() { return *FServer; }
  // The record size of the cursor on "Fuzz", known after the first run.
  uint32_t RecordSize() const { return FRecordSize; }

 private:
  // Receives until the final reply, answering each waiting callback with zeros; the final
  // result code, or -1 when the connection failed.
  int Answer() {
    for (int Frames = 0; Frames < 10000; ++Frames) {
      TReceiveOptions O;
      O.TimeoutMs = RequestFuzzTimeoutMs;
      if (ReceiveFrame(FConnection, FFrame, O) != ReceiveComplete) return -1;
      if (FFrame.Code() != PELDAN_REMOTECALLBACK) return FFrame.Code();
      uint16_t Kind = 0;
      try {
        Kind = FFrame.ReadU16();
      } catch (const EPELDANEngineError&) {
        return -1;
      }
      if (Kind == 2 || Kind == 4 || Kind == 5) continue;
      FFrame.Begin(780);
      FFrame.AppendU8(0);
      FFrame.AppendU8(0);
      FFrame.Finish(0, 43000, nullptr);
      if (!SendFrame(FConnection, FFrame, RequestFuzzTimeoutMs)) return -1;
    }
    return -1;
  }

  int Exchange(uint16_t Code, const std::vector<std::vector<uint8_t>>& Params) {
    FFrame.Begin(Code);
    for (const auto& P : Params) FFrame.AppendParam(P.data(), static_cast<uint32_t>(P.size()));
    FFrame.Finish(0, 43000, nullptr);
    if (!SendFrame(FConnection, FFrame, RequestFuzzTimeoutMs)) return -1;
    return Answer();
  }
  static std::vector<uint8_t> U32(uint32_t V) {
    std::vector<uint8_t> B(4);
    std::memcpy(B.data(), &V, 4);
    return B;
  }
  static std::vector<uint8_t> Bytes(std::string_view S) { return {S.begin(), S.end()}; }

  bool SetUp() {
    int64_t Version = 43000;
    std::vector<uint8_t> V(8);
    std::memcpy(V.data(), &Version, 8);
    if (Exchange(REQUEST_CONNECTPARAMS, {V, {0}, Bytes("fuzzhost"), U32(77)}) != 0) return false;
    FSession = FFrame.ReadU32();
    std::vector<uint8_t> Block{4, 'f', 'u', 'z', 'z', 2, 'p', 'w'};
    GetEngine().EncryptBuffer(FCipher, Block.data(), static_cast<uint32_t>(Block.size()));
    if (Exchange(REQUEST_LOGIN, {U32(8), Block}) != 0) return false;
    if (Exchange(REQUEST_OPENDATADIR, {Bytes("Memory"), {0}}) != 0) return false;
    FDatabase = FFrame.ReadU32();
    auto* D = TSafeObject::FromHandle<TDataDirectory>(FDatabase);
    if (!D) return false;
    if (!D->TableExists("Fuzz", false, false)) {
      // An integer and a BLOB field, and a few records to move over.
      TTableCreation C;
      uint16_t Offset = RecordHeaderSize;
      for (const auto& [Name, Type] : {std::pair<const char*, uint8_t>{"N", 6}, {"M", 3}}) {
        TFieldDefinition F = EmptyFieldDefinition();
        F.FieldNo = static_cast<uint16_t>(C.Fields.size() + 1);
        F.Name.Set(Name);
        F.DataType = Type;
        F.PhysicalSize = static_cast<uint16_t>(FieldPhysicalSize(F));
        F.Offset = Offset;
        Offset = static_cast<uint16_t>(Offset + F.PhysicalSize + 1);
        C.Fields.push_back(F);
      }
      C.Settings.IndexPageSize = 1024;
      C.Settings.BlobBlockSize = 512;
      TDataTable* T = D->CreateTable("Fuzz", false, C);
      for (int32_t V = 1; V <= 3; ++V) {
        TRecord* R = T->GetRecordBuffer(nullptr, T->GetPhysicalRecordCount() + 1);
        if (!R) return false;
        R->SetStatus(0);
        R->SetRecordID(T->NextRecordID());
        R->Data()[RecordHeaderSize] = 1;
        std::memcpy(R->Data() + RecordHeaderSize + 1, &V, 4);
        R->MarkDirty();
        T->IncRecordCount();
        T->ReleaseRecordBuffer(R);
      }
      D->CloseTable(T, true, false, false, false);
      // Their primary keys, as an append through a cursor adds them.
      cursortest::KeyPrimaryIndex(*D, "Fuzz");
    }
    if (Exchange(REQUEST_CREATECURSOR, {U32(FDatabase)}) != 0) return false;
    FCursor = FFrame.ReadU32();
    if (Exchange(REQUEST_OPENCURSOR, {U32(FCursor), Bytes("Fuzz"), {0}, {0}}) != 0) return false;
    if (auto* C = TSafeObject::FromHandle<TDataCursor>(FCursor)) FRecordSize = C->GetRecordSize();
    return true;
  }

  std::filesystem::path FFolder;
  std::unique_ptr<TDataServer> FServer;
  TCryptoContext FCipher;
  TSocketConnection FConnection;
  TFrameBuffer FFrame;
  uint32_t FSession = 0, FDatabase = 0, FCursor = 0, FRecordSize = 0;
};

}  // namespace peldan
