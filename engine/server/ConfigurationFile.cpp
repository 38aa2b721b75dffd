// The configuration file: an 8-byte version, then (4.00 and later) the payload compressed and
// enciphered, or (older files, read only) the payload with each text scrambled.

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "engine/server/Configuration.h"
#include "engine/server/PasswordHash.h"
#include "engine/storage/DataEngine.h"
#include "engine/support/CodePage.h"
#include "engine/support/Keys.h"
#include "engine/support/Locales.h"

namespace peldan {

namespace {

// Far above any real configuration; a damaged stream never inflates past it.
constexpr uint32_t MaxPayloadSize = 64u * 1024 * 1024;

// Thrown by TConfigReader when a length or count does not fit the bytes left; LoadUnlocked catches
// it together with every other exception and reports the file as unusable.
struct EConfigDamaged : std::exception {
  const char* what() const noexcept override { return "damaged configuration data"; }
};

std::string ErrnoText(int Error) {
  return std::generic_category().message(Error);
}

}  // namespace

// Bounds-checked reads over a payload (or a legacy body, whose texts are scrambled).
class TConfigReader {
 public:
  // Data is borrowed, not copied, so the buffer must outlive the reader. Scrambled affects texts
  // only; numbers and flags are read plainly in both forms.
  TConfigReader(const uint8_t* Data, size_t Size, bool Scrambled = false)
      : FData(Data), FSize(Size), FScrambled(Scrambled) {}
  void Read(void* Out, size_t Count) {
    // FPos never passes FSize, so the subtraction cannot wrap, whereas FPos + Count could for a
    // huge Count. With 10 bytes in all and 8 read, a Count of 3 throws and nothing is copied.
    if (Count > FSize - FPos) throw EConfigDamaged();
    std::memcpy(Out, FData + FPos, Count);
    FPos += Count;
  }
  uint8_t U8() {
    uint8_t V;
    Read(&V, 1);
    return V;
  }
  uint16_t U16() {
    uint8_t B[2];
    Read(B, 2);
    // Low byte first whatever the machine's byte order: 2C 01 gives 0x012C = 300.
    return static_cast<uint16_t>(B[0] | B[1] << 8);
  }
  uint32_t U32() {
    uint8_t B[4];
    Read(B, 4);
    return uint32_t{B[0]} | uint32_t{B[1]} << 8 | uint32_t{B[2]} << 16 | uint32_t{B[3]} << 24;
  }
  bool Flag() { return U8() != 0; }
  double Double() {
    // The low half comes first, as TConfigWriter::Double writes it; the bits are then copied
    // unchanged, so a date survives a save and a load exactly.
    uint64_t Bits = U32();
    Bits |= uint64_t{U32()} << 32;
    double V;
    std::memcpy(&V, &Bits, 8);
    return V;
  }
  std::string Text() {
    uint32_t Length = U32();
    // ShortConfigText holds written texts to 255 bytes, so a larger length means damage. Checking
    // before the string is made also keeps a bad length from causing a huge allocation.
    if (Length > 255) throw EConfigDamaged();
    std::string S(Length, '\0');
    Read(S.data(), Length);
    if (FScrambled && Length)
      ScrambleBuffer(reinterpret_cast<uint8_t*>(S.data()), static_cast<uint16_t>(Length),
                     LegacyScrambleLow, LegacyScrambleHigh);
    return S;
  }
  // A count of entries each taking at least MinBytes cannot pass the bytes left.
  uint32_t Count(size_t MinBytes) {
    // Dividing the bytes left avoids overflow in N * MinBytes: with 100 bytes left and entries of
    // at least 17, a count of 5 passes and 6 throws. MinBytes must be the smallest size over all
    // versions read, or valid older files would be refused, and it must not be zero.
    uint32_t N = U32();
    if (N > (FSize - FPos) / MinBytes) throw EConfigDamaged();
    return N;
  }

 private:
  const uint8_t* FData;
  size_t FSize;
  size_t FPos = 0;
  bool FScrambled;
};

// The counterpart of TConfigReader: the same low-byte-first numbers and length-prefixed texts, in
// a buffer that grows. It has no scrambled form, because the older layout is only read.
class TConfigWriter {
 public:
  std::vector<uint8_t> Bytes;
  void Write(const void* Data, size_t Count) {
    auto P = static_cast<const uint8_t*>(Data);
    Bytes.insert(Bytes.end(), P, P + Count);
  }
  void U8(uint8_t V) { Bytes.push_back(V); }
  void U16(uint16_t V) {
    U8(static_cast<uint8_t>(V));
    U8(static_cast<uint8_t>(V >> 8));
  }
  void U32(uint32_t V) {
    U16(static_cast<uint16_t>(V));
    U16(static_cast<uint16_t>(V >> 16));
  }
  void Flag(bool V) { U8(V ? 1 : 0); }
  void Double(double V) {
    uint64_t Bits;
    std::memcpy(&Bits, &V, 8);
    U32(static_cast<uint32_t>(Bits));
    U32(static_cast<uint32_t>(Bits >> 32));
  }
  void Text(std::string_view S) {
    // The text is cut before its length is taken, so the stored length matches the bytes that
    // follow and stays within the limit TConfigReader::Text accepts.
    std::string T = ShortConfigText(S);
    U32(static_cast<uint32_t>(T.size()));
    Write(T.data(), T.size());
  }
};

// ---- entry records

void TConfigUser::ReadFromBuffer(TConfigReader& Reader, int64_t Version) {
  // Fields carry no tags, so the order here must match WriteToBuffer exactly; one field out of
  // step shifts everything after it.
  DisplayName = Reader.Text();
  Password = Reader.Text();
  Description = Reader.Text();
  IsAdmin = Reader.Flag();
  // Files before 40900 hold no connection limit. Reading one anyway would take two bytes of the
  // next entry, so the default of 100 is set instead.
  MaxUserConnections = Version >= 40900 ? Reader.U16() : 100;
  // The count of open connections belongs to the running server and is not stored, so each load
  // starts it at zero.
  ActiveConnections = 0;
}

void TConfigUser::WriteToBuffer(TConfigWriter& Writer, int64_t Version) const {
  Writer.Text(DisplayName);
  Writer.Text(Password);
  Writer.Text(Description);
  Writer.Flag(IsAdmin);
  if (Version >= 40900) Writer.U16(MaxUserConnections);
}

void TConfigUser::ReadLegacy(TConfigReader& Reader) {
  DisplayName = Reader.Text();
  // Text() has already undone the scrambling, so this may be a readable password; LoadUnlocked
  // hashes it before the state is taken.
  Password = Reader.Text();
  Description = Reader.Text();
  IsAdmin = Reader.Flag();
  MaxUserConnections = 100;
}

void TConfigDatabaseUser::ReadFromBuffer(TConfigReader& Reader) {
  Rights = Reader.U32();
}

void TConfigDatabaseUser::WriteToBuffer(TConfigWriter& Writer) const {
  Writer.U32(Rights);
}

void TConfigDatabaseUser::ReadLegacy(TConfigReader& Reader) {
  // Older files hold the rights in one byte, so only bits 0 to 7 can be set, Read up to Rename.
  // Maintain, Backup and Restore, bits 8 to 10, are absent after such a load.
  Rights = Reader.U8();
}

void TConfigProcedureUser::ReadFromBuffer(TConfigReader& Reader) {
  Rights = Reader.U32();
}

void TConfigProcedureUser::WriteToBuffer(TConfigWriter& Writer) const {
  Writer.U32(Rights);
}

namespace {

// Turns "C:\data\shop" into "C:/data/shop". The loop steps by character, not by byte, because in
// code pages such as Shift-JIS the second byte of a character can equal "\".
std::string DirectoryFromFile(std::string Text) {
  // Files written on Windows hold "\"; only whole single-byte characters are turned.
  for (size_t I = 0; I < Text.size(); I = NextCharOffset(Text, I))
    if (Text[I] == '\\' && CharLengthAt(Text, I) == 1) Text[I] = '/';
  return Text;
}

}  // namespace

void TConfigDatabase::ReadFromBuffer(TConfigReader& Reader, int64_t Version) {
  Description = Version >= 42200 ? Reader.Text() : std::string();
  Directory = DirectoryFromFile(Reader.Text());
  // The smallest rights entry is 8 bytes: a 4-byte length for an empty pattern and 4 bytes of
  // rights.
  uint32_t N = Reader.Count(8);
  for (uint32_t I = 0; I < N; ++I) {
    std::string Pattern = Reader.Text();
    TConfigDatabaseUser Entry;
    Entry.ReadFromBuffer(Reader);
    // Add refuses a pattern that is equal ignoring case, so the first of two duplicates stays and
    // the second is dropped without failing the load.
    Rights.Add(Pattern, Entry);
  }
}

void TConfigDatabase::WriteToBuffer(TConfigWriter& Writer, int64_t Version) const {
  if (Version >= 42200) Writer.Text(Description);
  Writer.Text(Directory);
  Writer.U32(static_cast<uint32_t>(Rights.Items().size()));
  for (const auto& [Pattern, Entry] : Rights.Items()) {
    Writer.Text(Pattern);
    Entry.WriteToBuffer(Writer);
  }
}

void TConfigDatabase::ReadLegacy(TConfigReader& Reader) {
  Directory = DirectoryFromFile(Reader.Text());
  // Here an entry takes at least 5 bytes, as the rights are a single byte; the 8 used for newer
  // files would reject valid lists.
  uint32_t N = Reader.Count(5);
  for (uint32_t I = 0; I < N; ++I) {
    std::string Pattern = Reader.Text();
    TConfigDatabaseUser Entry;
    Entry.ReadLegacy(Reader);
    Rights.Add(Pattern, Entry);
  }
}

void TConfigProcedure::ReadFromBuffer(TConfigReader& Reader, int64_t Version) {
  // Procedure descriptions start with 42300, database descriptions with 42200, so each record
  // tests its own version.
  Description = Version >= 42300 ? Reader.Text() : std::string();
  uint32_t N = Reader.Count(8);
  for (uint32_t I = 0; I < N; ++I) {
    std::string Pattern = Reader.Text();
    TConfigProcedureUser Entry;
    Entry.ReadFromBuffer(Reader);
    Rights.Add(Pattern, Entry);
  }
}

void TConfigProcedure::WriteToBuffer(TConfigWriter& Writer, int64_t Version) const {
  if (Version >= 42300) Writer.Text(Description);
  Writer.U32(static_cast<uint32_t>(Rights.Items().size()));
  for (const auto& [Pattern, Entry] : Rights.Items()) {
    Writer.Text(Pattern);
    Entry.WriteToBuffer(Writer);
  }
}

void TConfigEvent::ReadFromBuffer(TConfigReader& Reader) {
  Description = Reader.Text();
  RunKind = Reader.U8();
  StartDate = Reader.Double();
  EndDate = Reader.Double();
  StartTime = Reader.Double();
  EndTime = Reader.Double();
  Interval = Reader.U16();
  Reader.U16();  // copies of two weekday flags, kept for older readers
  for (bool& Day : WeekDays) Day = Reader.Flag();
  MonthDay = Reader.U8();
  OrdinalWeekDay = Reader.U8();
  for (bool& Month : Months) Month = Reader.Flag();
  LastRun = Reader.Double();
  // Running and RunStart are not stored: an event that was running when the file was saved loads
  // as idle, while LastRun is kept.
  Running = false;
  RunStart = 0;
}

void TConfigEvent::WriteToBuffer(TConfigWriter& Writer) const {
  Writer.Text(Description);
  Writer.U8(RunKind);
  Writer.Double(StartDate);
  Writer.Double(EndDate);
  Writer.Double(StartTime);
  Writer.Double(EndTime);
  Writer.U16(Interval);
  // These two flags fill the two bytes that ReadFromBuffer skips as one U16. They must stay, or
  // every later field would be read two bytes early.
  Writer.Flag(WeekDays[0]);
  Writer.Flag(WeekDays[1]);
  for (bool Day : WeekDays) Writer.Flag(Day);
  Writer.U8(MonthDay);
  Writer.U8(OrdinalWeekDay);
  for (bool Month : Months) Writer.Flag(Month);
  Writer.Double(LastRun);
}

// ---- payload

namespace {

// Addresses are appended in file order with no check for duplicates; the smallest entry is the
// 4-byte length of an empty text.
void ReadAddresses(TConfigReader& Reader, std::vector<std::string>& List) {
  uint32_t N = Reader.Count(4);
  for (uint32_t I = 0; I < N; ++I) List.push_back(Reader.Text());
}

void ReadSettings(TConfigReader& Reader, TConfigState& State) {
  ReadAddresses(Reader, State.AllowedAddresses);
  ReadAddresses(Reader, State.BlockedAddresses);
  State.LoginsDenied = Reader.Flag();
  State.MaxConnections = Reader.U16();
  State.ConnectionTimeout = Reader.U16();
  State.DeadSessionSweepPeriod = Reader.U16();
  State.DeadSessionExpiry = Reader.U16();
  State.MaxDeadSessions = Reader.U16();
  State.TempFolder = Reader.Text();
}

// Entries come in file order; a name equal to one already read is dropped.
template <typename T, typename TRead>
void ReadSection(TConfigReader& Reader, size_t MinBytes, TConfigList<T>& List, TRead ReadEntry) {
  // MinBytes counts the entry's name as well as its body, since both are read for each entry.
  uint32_t N = Reader.Count(MinBytes);
  for (uint32_t I = 0; I < N; ++I) {
    std::string Name = Reader.Text();
    T Entry;
    ReadEntry(Entry);
    List.Add(Name, std::move(Entry));
  }
}

// The older layout ends after the databases, so procedures and events stay as CreateState left
// them.
void ReadLegacyPayload(TConfigReader& Reader, TConfigState& State) {
  ReadSettings(Reader, State);
  ReadSection(Reader, 17, State.Users, [&](TConfigUser& U) { U.ReadLegacy(Reader); });
  ReadSection(Reader, 12, State.Databases, [&](TConfigDatabase& D) { D.ReadLegacy(Reader); });
}

}  // namespace

void TConfiguration::ReadPayload(const uint8_t* Data, size_t Size, int64_t Version,
                                 TConfigState& State) {
  TConfigReader Reader(Data, Size);
  ReadSettings(Reader, State);
  // 17 is four empty texts of 4 bytes (name, display name, password, description) plus the admin
  // flag. The later connection limit is left out because older files lack it.
  ReadSection(Reader, 17, State.Users, [&](TConfigUser& U) { U.ReadFromBuffer(Reader, Version); });
  // 12 is the name, the directory and the count of rights, 4 bytes each; the description is not
  // counted, as files before 42200 have none.
  ReadSection(Reader, 12, State.Databases,
              [&](TConfigDatabase& D) { D.ReadFromBuffer(Reader, Version); });
  // Files up to 40400 have no procedure section at all, not even a zero count, so the events
  // follow the databases directly.
  if (Version > 40400)
    ReadSection(Reader, 8, State.Procedures,
                [&](TConfigProcedure& P) { P.ReadFromBuffer(Reader, Version); });
  // 74 is two texts (8), the run kind (1), four dates and times (32), the interval (2), the two
  // copied flags (2), seven weekdays (7), two day numbers (2), twelve months (12) and the last run
  // (8).
  ReadSection(Reader, 74, State.Events, [&](TConfigEvent& E) { E.ReadFromBuffer(Reader); });
}

std::vector<uint8_t> TConfiguration::WritePayload() const {
  // SaveToFile calls this with the lock already held, which works only because FLock is recursive.
  std::lock_guard Guard(FLock);
  TConfigWriter W;
  // The section order here is the file layout: ReadPayload must read in the same order, and a new
  // field needs a higher ConfigFileVersion and a version test in the reader.
  for (const auto* List : {&FState.AllowedAddresses, &FState.BlockedAddresses}) {
    W.U32(static_cast<uint32_t>(List->size()));
    for (const auto& A : *List) W.Text(A);
  }
  W.Flag(FState.LoginsDenied);
  W.U16(FState.MaxConnections);
  W.U16(FState.ConnectionTimeout);
  W.U16(FState.DeadSessionSweepPeriod);
  W.U16(FState.DeadSessionExpiry);
  W.U16(FState.MaxDeadSessions);
  W.Text(FState.TempFolder);
  auto Section = [&W](const auto& List, auto WriteEntry) {
    W.U32(static_cast<uint32_t>(List.Items().size()));
    for (const auto& [Name, Entry] : List.Items()) {
      W.Text(Name);
      WriteEntry(Entry);
    }
  };
  Section(FState.Users, [&](const TConfigUser& U) { U.WriteToBuffer(W, ConfigFileVersion); });
  Section(FState.Databases,
          [&](const TConfigDatabase& D) { D.WriteToBuffer(W, ConfigFileVersion); });
  Section(FState.Procedures,
          [&](const TConfigProcedure& P) { P.WriteToBuffer(W, ConfigFileVersion); });
  Section(FState.Events, [&](const TConfigEvent& E) { E.WriteToBuffer(W); });
  // Bytes is a member of W, not a local variable, so without the move the whole payload would be
  // copied.
  return std::move(W.Bytes);
}

// ---- load and save

bool TConfiguration::LoadUnlocked(std::string& Why) {
  std::vector<uint8_t> Data;
  if (!FFileOps->ReadAll(FFileName, Data)) {
    Why = ErrnoText(errno);
    return false;
  }
  // Shorter than the version number itself, so there is nothing to interpret; an empty file ends
  // here too.
  if (Data.size() < 8) return false;
  int64_t Version = 0;
  for (int I = 7; I >= 0; --I)
    Version = static_cast<int64_t>(static_cast<uint64_t>(Version) << 8 | Data[I]);
  // Everything is read into a separate state, so a failure halfway leaves FState untouched.
  TConfigState State = CreateState();
  try {
    if (Version < 40000) {
      // The older body is neither compressed nor enciphered, so it is read straight from the
      // file's bytes after the version.
      TConfigReader Reader(Data.data() + 8, Data.size() - 8, true);
      ReadLegacyPayload(Reader, State);
    } else {
      // The engine calls take a 32-bit length; without this test a larger size would be cut
      // silently by the cast.
      if (Data.size() - 8 > UINT32_MAX) return false;
      uint32_t Length = static_cast<uint32_t>(Data.size() - 8);
      GetEngine().DecryptBuffer(FCrypto, Data.data() + 8, Length);
      std::vector<uint8_t> Payload =
          GetEngine().DecompressBuffer(Data.data() + 8, Length, MaxPayloadSize);
      // Decryption worked in place, so Data holds the deciphered content; it is wiped as soon as
      // the payload has been unpacked.
      OPENSSL_cleanse(Data.data(), Data.size());
      try {
        ReadPayload(Payload.data(), Payload.size(), Version, State);
      } catch (...) {
        // The payload holds password hashes and perhaps readable passwords, so it is wiped on this
        // path too before the outer handler turns the exception into False.
        OPENSSL_cleanse(Payload.data(), Payload.size());
        throw;
      }
      OPENSSL_cleanse(Payload.data(), Payload.size());
    }
  } catch (...) {
    return false;
  }
  // A password not yet in hash form (an older or foreign file) is hashed now, and the file is
  // rewritten at the server's first save so it stops holding it.
  bool Rehashed = false;
  for (auto& [Name, User] : State.Users.Items())
    if (!User.Password.empty() && !IsPasswordHash(User.Password)) {
      std::string Clear = std::move(User.Password);
      User.Password = NewHash(Clear);
      OPENSSL_cleanse(Clear.data(), Clear.size());
      Rehashed = true;
    }
  FState = std::move(State);
  // A freshly loaded state matches its file and needs no save, unless a password was hashed above.
  FModified = Rehashed;
  return true;
}

bool TConfiguration::LoadFromFile() {
  std::lock_guard Guard(FLock);
  // A missing file is a normal first start. FModified stays False, so the defaults alone do not
  // cause a file to be written.
  if (!FFileOps->Exists(FFileName)) {
    FState = CreateState();
    ApplyDefaults(FState);
    FModified = false;
    return true;
  }
  std::string Why;
  if (LoadUnlocked(Why)) return true;
  // Starting on the defaults would bring back the default login and overwrite the real
  // configuration at the first change: the server refuses to start instead.
  FState = CreateState();
  // With FModified False, SaveToFile returns at once and cannot replace the unusable file with
  // this empty state.
  FModified = false;
  Log("Configuration file corrupted or invalid, server not started");
  return false;
}

namespace {

// "server.scf" gives "server.scb"; any other name keeps its extension, so "server.cfg" gives
// "server.cfg.scb".
std::string BackupName(const std::string& FileName) {
  std::filesystem::path P(FileName);
  if (SameText(P.extension().string(), ".scf")) return P.replace_extension(".scb").string();
  return FileName + ".scb";
}

std::string FolderOf(const std::string& FileName) {
  // A bare file name has an empty parent path, which cannot be opened as a folder, so the current
  // folder stands in for it.
  std::filesystem::path Parent = std::filesystem::path(FileName).parent_path();
  return Parent.empty() ? std::string(".") : Parent.string();
}

// Creates Path and writes Data to disk; errno tells the failure.
bool WriteWhole(TConfigFileOps& Ops, const std::string& Path, const std::vector<uint8_t>& Data) {
  int Fd = Ops.Create(Path);
  if (Fd < 0) return false;
  bool Ok = Ops.Write(Fd, Data.data(), Data.size()) && Ops.Sync(Fd);
  // Close may change errno, so the reason for a failed write or sync is kept and put back. If only
  // Close fails, its own errno remains.
  int Saved = errno;
  bool Closed = Ops.Close(Fd);
  if (!Ok) errno = Saved;
  return Ok && Closed;
}

}  // namespace

bool TConfiguration::SaveToFile() {
  std::lock_guard Guard(FLock);
  // Only a change, or a load that hashed a password, leads to a write, so calling this repeatedly
  // costs nothing.
  if (!FModified) return true;
  // Without a file name the configuration lives in memory only (and stays marked changed).
  if (FFileName.empty()) return false;
  std::string Error;
  std::vector<uint8_t> Out;
  try {
    std::vector<uint8_t> Payload = WritePayload();
    std::vector<uint8_t> Packed =
        GetEngine().CompressBuffer(Payload.data(), static_cast<uint32_t>(Payload.size()), 9);
    // The payload is needed only until it is compressed, so its readable bytes are wiped here.
    OPENSSL_cleanse(Payload.data(), Payload.size());
    GetEngine().EncryptBuffer(FCrypto, Packed.data(), static_cast<uint32_t>(Packed.size()));
    // The version stays outside the enciphered part, because a load must know it before choosing
    // how to read the rest. 43000 is 0xA7F8, so the file starts F8 A7 and six zero bytes.
    Out.resize(8);
    for (int I = 0; I < 8; ++I)
      Out[I] = static_cast<uint8_t>(static_cast<uint64_t>(ConfigFileVersion) >> (8 * I));
    Out.insert(Out.end(), Packed.begin(), Packed.end());
  } catch (const std::exception& E) {
    Error = E.what();
  }
  if (Error.empty()) {
    // The previous file goes to the backup first; the new one replaces it only once it is whole
    // on disk, so a crash at any point leaves a file that loads.
    std::string Temp = FFileName + ".tmp";
    // The backup is a byte-for-byte copy of the old file, still in its own layout. If it cannot be
    // read or copied, the save stops and the current file is not touched.
    std::vector<uint8_t> Previous;
    bool Ok = true;
    if (FFileOps->Exists(FFileName))
      Ok = FFileOps->ReadAll(FFileName, Previous) &&
           WriteWhole(*FFileOps, BackupName(FFileName), Previous);
    if (Ok) {
      Ok = WriteWhole(*FFileOps, Temp, Out);
      // Temp lies in the same folder as the target, so the rename stays within one file system and
      // replaces the old file in a single step.
      if (Ok) Ok = FFileOps->Rename(Temp, FFileName);
      if (!Ok) {
        // Removing the temporary file may change errno, which must still describe the first
        // failure when the log text is made below.
        int Saved = errno;
        FFileOps->Remove(Temp);
        errno = Saved;
      }
      // Syncing the file does not secure its new name; the folder must be synced for the rename to
      // survive a power loss. If this fails, the new file is already in place but the save counts
      // as failed.
      if (Ok) Ok = FFileOps->SyncFolder(FolderOf(FFileName));
    }
    if (!Ok) Error = ErrnoText(errno);
  }
  // FModified stays True on failure, so the next save tries again.
  if (!Error.empty()) {
    Log("Server could not save configuration file to disk - " + Error);
    return false;
  }
  FModified = false;
  return true;
}

// ---- file operations

bool TConfigFileOps::Exists(const std::string& Path) {
  struct stat St;
  // Anything but a plain "not there" counts as present, so loading fails closed on it.
  return ::stat(Path.c_str(), &St) == 0 || errno != ENOENT;
}

bool TConfigFileOps::ReadAll(const std::string& Path, std::vector<uint8_t>& Data) {
  int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return false;
  Data.clear();
  uint8_t Chunk[65536];
  for (;;) {
    ssize_t N = ::read(Fd, Chunk, sizeof Chunk);
    // A signal may interrupt the read before any data arrives; that is no error, and the read is
    // repeated.
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) {
      int Saved = errno;
      ::close(Fd);
      errno = Saved;
      return false;
    }
    if (N == 0) break;
    Data.insert(Data.end(), Chunk, Chunk + N);
    // Sizes are handed to the engine as 32-bit numbers, so a larger file is refused while reading,
    // with EFBIG set by hand because no system call failed.
    if (Data.size() > UINT32_MAX) {
      ::close(Fd);
      errno = EFBIG;
      return false;
    }
  }
  ::close(Fd);
  return true;
}

int TConfigFileOps::Create(const std::string& Path) {
  int Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // An existing file keeps its mode under O_CREAT; the configuration is for the owner only.
  if (Fd >= 0 && ::fchmod(Fd, 0600) != 0) {
    // The caller gets -1 and no descriptor to close, so it is closed here, with the errno of
    // fchmod kept.
    int Saved = errno;
    ::close(Fd);
    errno = Saved;
    return -1;
  }
  return Fd;
}

bool TConfigFileOps::Write(int Fd, const uint8_t* Data, size_t Size) {
  while (Size > 0) {
    ssize_t N = ::write(Fd, Data, Size);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) {
      // A zero result sets no errno and would otherwise loop forever, so it is reported as an
      // input/output error.
      if (N == 0) errno = EIO;
      return false;
    }
    // A write may take only part of the data: with 100 bytes asked and 60 written, the next round
    // sends the other 40.
    Data += N;
    Size -= static_cast<size_t>(N);
  }
  return true;
}

bool TConfigFileOps::Sync(int Fd) {
  return ::fsync(Fd) == 0;
}

bool TConfigFileOps::Close(int Fd) {
  return ::close(Fd) == 0;
}

bool TConfigFileOps::Rename(const std::string& From, const std::string& To) {
  return ::rename(From.c_str(), To.c_str()) == 0;
}

bool TConfigFileOps::SyncFolder(const std::string& Folder) {
  // A folder can be opened only for reading, which is enough for fsync to flush its entries.
  int Fd = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Fd < 0) return false;
  bool Ok = ::fsync(Fd) == 0;
  int Saved = errno;
  ::close(Fd);
  errno = Saved;
  return Ok;
}

// Clean-up only: the result is ignored, and a file that is not there is no problem.
void TConfigFileOps::Remove(const std::string& Path) {
  ::unlink(Path.c_str());
}

}  // namespace peldan
