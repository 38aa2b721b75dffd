// The speed bar of the database server against PostgreSQL 15 on the same machine.
//
// It starts pldsrvr and a throw-away PostgreSQL cluster (initdb into a temporary folder, scram-
// sha-256 password logins, listening on 127.0.0.1 on a free port, its socket folder inside the
// temporary folder; under root both run as the "postgres" system user), both holding the same
// 100,000-record table: an integer primary key and about 100 bytes of other columns. Every client
// is a thread with its own connection. Measured, each figure the median of the runs:
//   - the p50 and p99 round trip of a primary-key fetch of one record at random keys (PELDAN:
//     FIND with the record wanted; PostgreSQL: a prepared SELECT by key), at 1, 8 and 32 clients;
//   - connects with login per second (PELDAN: connect, login, logout; PostgreSQL: a connection
//     with its password, closed), at 1 and 8 clients; both hash with PBKDF2-SHA256 at 4,096
//     iterations;
//   - the 100,000 records read in key order in blocks of 1,000 (PELDAN: READNEXTRECORDBLOCK;
//     PostgreSQL: FETCH 1000 from a cursor), records per second.
// Both sides run without encryption and compression; PELDAN-only rows add the block read at
// compression 1 and 6 and enciphered. Bars: PELDAN/PostgreSQL at most 1.0 for round trips, at
// least 1.0 for connects and for the block read's records per second.
//
//   bench_ServerVsPostgresBench [runs, default 3] [--quick] [--profile=WHAT]
//
// --quick is a smoke run: a tenth of the fetches and connects, one run. --profile runs one PELDAN
// measure alone (see Profile). Pin it for figures that
// mean something, e.g. `taskset -c 0-3 build/bench/bench_ServerVsPostgresBench`: the servers
// inherit the pinning. PLDSRVR_PROGRAM in the environment names another pldsrvr.
// Without the PostgreSQL 15 server programs it prints "skipped: PostgreSQL 15 server not found"
// and exits 0. Exit status 1 when a bar is missed, 2 on a failure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchClock.h"
#include "engine/cursor/DataCursor.h"
#include "engine/cursor/tests/DefinitionTestUtil.h"
#include "engine/server/ClientServer.h"
#include "engine/server/Configuration.h"
#include "engine/server/pldsrvr/tests/ProcessUtil.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataSession.h"

namespace {

using namespace peldan;
using benchclock::Clock;
using benchclock::Median;
using benchclock::Since;
using testing_pldsrvr::ReadPorts;
using testing_pldsrvr::TProcess;
using testing_pldsrvr::WriteFile;

constexpr int Records = 100000;
constexpr uint32_t BlockSize = 1000;
constexpr const char* UserName = "bench";
constexpr const char* PgTable = "bench";
// Field numbers of the PELDAN table.
constexpr uint16_t FId = 1, FName = 2, FNote = 3, FAmount = 4, FRate = 5;

void Require(bool Condition, const std::string& What) {
  if (!Condition) throw std::runtime_error(What);
}

// The other columns of record Id: 38 + 50 characters, an integer and a double, 100 bytes.
std::string NameOf(int Id) {
  char T[40];
  std::snprintf(T, sizeof T, "Borrower %029d", Id);
  return T;
}
std::string NoteOf(int Id) {
  char T[56];
  std::snprintf(T, sizeof T, "Repayment schedule of contract %019d", Id * 7);
  return T;
}
int32_t AmountOf(int Id) {
  return Id * 13 % 1000000;
}
double RateOf(int Id) {
  return 15.0 + Id % 140 / 10.0;
}

// Hex of bytes from the system's random source: the passwords of one run, never fixed ones.
std::string RandomSecret() {
  std::ifstream In("/dev/urandom", std::ios::binary);
  unsigned char B[12] = {};
  In.read(reinterpret_cast<char*>(B), sizeof B);
  Require(In.gcount() == sizeof B, "no random source");
  std::string S;
  char H[3];
  for (unsigned char C : B) std::snprintf(H, sizeof H, "%02x", C), S += H;
  return S;
}

std::string Trimmed(std::string S) {
  while (!S.empty() && std::isspace(static_cast<unsigned char>(S.back()))) S.pop_back();
  return S;
}

// The first line a command prints; empty when it cannot run.
std::string FirstLineOf(const std::string& Command) {
  FILE* P = ::popen((Command + " 2>/dev/null").c_str(), "r");
  if (!P) return {};
  char Line[512] = {};
  const bool Got = std::fgets(Line, sizeof Line, P) != nullptr;
  ::pclose(P);
  return Got ? Trimmed(Line) : std::string();
}

// The folder of the PostgreSQL 15 server programs; empty when they are not here.
std::string FindPostgres() {
  const std::string Bin = FirstLineOf("pg_config --bindir");
  if (Bin.empty()) return {};
  for (const char* P : {"initdb", "postgres"})
    if (::access((Bin + "/" + P).c_str(), X_OK) != 0) return {};
  const std::string Version = FirstLineOf("'" + Bin + "/postgres' --version");
  return Version.find(" 15.") != std::string::npos ? Bin : std::string();
}

// The account the PostgreSQL programs run under: the "postgres" system user under root (initdb
// refuses root), else this process's own.
struct TAccount {
  bool Switch = false;
  uid_t Uid = 0;
  gid_t Gid = 0;
  std::string Name;
  static TAccount Find() {
    TAccount A;
    if (::geteuid() != 0) return A;
    const passwd* P = ::getpwnam("postgres");
    Require(P != nullptr, "running as root, but there is no postgres system user");
    A.Switch = true;
    A.Uid = P->pw_uid;
    A.Gid = P->pw_gid;
    A.Name = P->pw_name;
    return A;
  }
  void Own(const std::filesystem::path& Path) const {
    if (Switch) Require(::chown(Path.c_str(), Uid, Gid) == 0, "chown " + Path.string());
  }
};

// Starts Args as Account with stdout and stderr to Log; the pid.
pid_t Spawn(const TAccount& Account, const std::vector<std::string>& Args, const std::string& Log) {
  const pid_t Pid = ::fork();
  Require(Pid >= 0, "fork");
  if (Pid == 0) {
    const int Out = ::open(Log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (Out >= 0) ::dup2(Out, 1), ::dup2(Out, 2);
    if (Account.Switch && (::initgroups(Account.Name.c_str(), Account.Gid) != 0 ||
                           ::setgid(Account.Gid) != 0 || ::setuid(Account.Uid) != 0))
      ::_exit(126);
    std::vector<char*> Argv;
    for (const std::string& A : Args) Argv.push_back(const_cast<char*>(A.c_str()));
    Argv.push_back(nullptr);
    ::execv(Argv[0], Argv.data());
    ::_exit(127);
  }
  return Pid;
}

// A port on 127.0.0.1 that was free a moment ago.
uint16_t FreePort() {
  const int S = ::socket(AF_INET, SOCK_STREAM, 0);
  Require(S >= 0, "socket");
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Len = sizeof A;
  const bool Ok = ::bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0 &&
                  ::getsockname(S, reinterpret_cast<sockaddr*>(&A), &Len) == 0;
  ::close(S);
  Require(Ok, "no free port");
  return ntohs(A.sin_port);
}

// ---- PostgreSQL ----

class TPostgres {
 public:
  TPostgres(const std::string& Bin, const std::filesystem::path& Root, const TAccount& Account)
      : FAccount(Account), FPassword(RandomSecret()) {
    const std::filesystem::path Data = Root / "pgdata", Socket = Root / "pgsock",
                                PwFile = Root / "pgpass";
    std::filesystem::create_directories(Socket);
    ::chmod(Socket.c_str(), 0700);
    Account.Own(Socket);
    FLog = (Root / "postgres.log").string();
    WriteFile(PwFile.string(), FPassword + "\n", 0600);
    Account.Own(PwFile);
    std::filesystem::create_directories(Data);
    ::chmod(Data.c_str(), 0700);
    Account.Own(Data);
    WriteFile(FLog, "", 0600);
    Account.Own(FLog);
    const pid_t Init = Spawn(
        Account,
        {Bin + "/initdb", "-D", Data.string(), "-U", UserName, "--pwfile=" + PwFile.string(),
         "--auth=scram-sha-256", "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions"},
        FLog);
    int Status = 0;
    ::waitpid(Init, &Status, 0);
    std::filesystem::remove(PwFile);
    Require(WIFEXITED(Status) && WEXITSTATUS(Status) == 0,
            "initdb failed; see " + FLog + ":\n" + testing_pldsrvr::ReadFile(FLog));
    FPort = FreePort();
    FPid = Spawn(Account,
                 {Bin + "/postgres", "-D", Data.string(), "-k", Socket.string(), "-h", "127.0.0.1",
                  "-p", std::to_string(FPort), "-c", "max_connections=100"},
                 FLog);
    const auto T0 = Clock::now();
    while (PQping(Conninfo().c_str()) != PQPING_OK) {
      Require(::waitpid(FPid, &Status, WNOHANG) == 0,
              "postgres ended at start:\n" + testing_pldsrvr::ReadFile(FLog));
      Require(Since(T0) < 60, "postgres did not come up");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~TPostgres() {
    if (FPid <= 0) return;
    // A fast shutdown; it ends its backends itself.
    ::kill(FPid, SIGINT);
    const auto T0 = Clock::now();
    int Status = 0;
    while (::waitpid(FPid, &Status, WNOHANG) == 0) {
      if (Since(T0) > 30) {
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, &Status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  TPostgres(const TPostgres&) = delete;
  TPostgres& operator=(const TPostgres&) = delete;

  // Over TCP without TLS or GSSAPI, as PELDAN's plain rows run; a GSSAPI probe would cost each
  // connect a Kerberos look-up that has nothing to do with the server.
  std::string Conninfo() const {
    return "host=127.0.0.1 port=" + std::to_string(FPort) + " dbname=postgres user=" + UserName +
           " password=" + FPassword + " sslmode=disable gssencmode=disable";
  }

 private:
  TAccount FAccount;
  std::string FPassword;
  std::string FLog;
  uint16_t FPort = 0;
  pid_t FPid = 0;
};

struct TPgConnection {
  PGconn* C = nullptr;
  explicit TPgConnection(const std::string& Conninfo) : C(PQconnectdb(Conninfo.c_str())) {
    Require(PQstatus(C) == CONNECTION_OK, std::string("postgres connect: ") + PQerrorMessage(C));
  }
  ~TPgConnection() { PQfinish(C); }
  TPgConnection(const TPgConnection&) = delete;
  TPgConnection& operator=(const TPgConnection&) = delete;
  void Exec(const std::string& Sql) const {
    PGresult* R = PQexec(C, Sql.c_str());
    const ExecStatusType S = PQresultStatus(R);
    PQclear(R);
    Require(S == PGRES_COMMAND_OK || S == PGRES_TUPLES_OK, Sql + ": " + PQerrorMessage(C));
  }
};

void BuildPgTable(const std::string& Conninfo) {
  TPgConnection P(Conninfo);
  P.Exec(std::string("CREATE TABLE ") + PgTable +
         " (id integer PRIMARY KEY, name varchar(40) NOT NULL, note varchar(52) NOT NULL, amount "
         "integer NOT NULL, rate double precision NOT NULL)");
  PGresult* R = PQexec(P.C, (std::string("COPY ") + PgTable + " FROM STDIN").c_str());
  Require(PQresultStatus(R) == PGRES_COPY_IN, "COPY");
  PQclear(R);
  std::string Chunk;
  char Rate[32];
  for (int Id = 1; Id <= Records; ++Id) {
    std::snprintf(Rate, sizeof Rate, "%.17g", RateOf(Id));
    Chunk += std::to_string(Id) + '\t' + NameOf(Id) + '\t' + NoteOf(Id) + '\t' +
             std::to_string(AmountOf(Id)) + '\t' + Rate + '\n';
    if (Chunk.size() > 60000 || Id == Records) {
      Require(PQputCopyData(P.C, Chunk.data(), int(Chunk.size())) == 1, "COPY data");
      Chunk.clear();
    }
  }
  Require(PQputCopyEnd(P.C, nullptr) == 1, "COPY end");
  R = PQgetResult(P.C);
  Require(PQresultStatus(R) == PGRES_COMMAND_OK, std::string("COPY: ") + PQerrorMessage(P.C));
  PQclear(R);
  while ((R = PQgetResult(P.C))) PQclear(R);
  P.Exec(std::string("VACUUM ANALYZE ") + PgTable);
  P.Exec("CHECKPOINT");
}

int32_t BinaryInt(const PGresult* R, int Row, int Column) {
  uint32_t V;
  std::memcpy(&V, PQgetvalue(R, Row, Column), 4);
  return int32_t(ntohl(V));
}

// ---- PELDAN ----

TTableDefinition PeldanTable() {
  using cursortest::Def;
  return cursortest::AppTable({Def("ID", dtInteger, 0, true), Def("NAME", dtString, 40, true),
                               Def("NOTE", dtString, 52, true), Def("AMOUNT", dtInteger, 0, true),
                               Def("RATE", dtFloat, 0, true)},
                              {FId});
}

void BuildPeldanTable(const std::string& Folder) {
  TDataSession Session(GetEngine());
  TDataDirectory D(&Session, Folder, "Bench");
  TDataCursor* C = TDataCursor::Create(&D);
  C->SetTableName(PgTable);
  C->Exclusive = true;
  TTableDefinition Definition = PeldanTable();
  C->CreateTable(Definition);
  C->Open();
  std::vector<uint8_t> R(C->RecordSize);
  D.StartTransaction();
  for (int32_t Id = 1; Id <= Records; ++Id) {
    std::fill(R.begin(), R.end(), 0);
    const std::string Name = NameOf(Id), Note = NoteOf(Id);
    const int32_t Amount = AmountOf(Id);
    const double Rate = RateOf(Id);
    C->SetField(FId, R.data(), false, false, &Id);
    C->SetField(FName, R.data(), false, false, Name.c_str());
    C->SetField(FNote, R.data(), false, false, Note.c_str());
    C->SetField(FAmount, R.data(), false, false, &Amount);
    C->SetField(FRate, R.data(), false, false, &Rate);
    C->AppendRecord(R.data(), false);
  }
  D.Commit(true, true);
  TDataCursor::Destroy(C);
}

class TPeldanServer {
 public:
  TPeldanServer(const std::filesystem::path& Root, const std::string& Program)
      : FDir(Root / "peldan"), FPassword(RandomSecret()) {
    std::filesystem::create_directories(FDir / "db");
    BuildPeldanTable((FDir / "db").string());
    const std::string Admin = RandomSecret(), ConfigPassword = RandomSecret(),
                      Cipher = RandomSecret();
    FCipher = Cipher;
    {
      // The stored user hashes keep the default count, the one PostgreSQL's logins use.
      TConfigSecrets Secrets;
      Secrets.ConfigurationPassword = ConfigPassword;
      Secrets.AdminPassword = Admin;
      TConfiguration C(Secrets);
      C.SetFileName((FDir / "pldsrvr.scf").string());
      C.SetPassword(ConfigPassword);
      Require(C.LoadFromFile(), "configuration");
      TConfigSettings Settings;
      std::vector<std::string> Allowed, Blocked;
      C.GetSettings(Settings, Allowed, Blocked);
      // 32 fetching clients and the connecting ones, with room to spare.
      Settings.MaxConnections = 100;
      C.ModifySettings(Settings, Allowed, Blocked);
      bool Failed = false;
      C.AddDatabase("Bench", "", (FDir / "db").string(), Failed);
      Require(!Failed, "database folder");
      Require(C.AddUser(UserName, FPassword, "", false, 100), "user");
      Require(C.AddDatabaseUser("Bench", UserName, AllDatabaseRights), "user rights");
      Require(C.SaveToFile(), "configuration save");
    }
    WriteFile((FDir / "server.conf").string(),
              "MainAddress=127.0.0.1\nMainPort=0\nAdminAddress=127.0.0.1\nAdminPort=0\n"
              "PortFile=ports\nLogFile=server.log\nConfigPassword=" +
                  ConfigPassword + "\nDefaultAdminPassword=" + Admin +
                  "\nEncryptionPassword=" + Cipher + "\n",
              0600);
    const std::string Err = (FDir / "stderr").string();
    Require(FProcess.Start({Program, "--config", (FDir / "server.conf").string()}, Err),
            "pldsrvr start");
    uint16_t AdminPort = 0;
    Require(ReadPorts((FDir / "ports").string(), FPort, AdminPort),
            "pldsrvr did not come up:\n" + testing_pldsrvr::ReadFile(Err));
  }
  ~TPeldanServer() {
    FProcess.Signal(SIGTERM);
    if (FProcess.Wait(30000) != 0)
      std::fprintf(stderr, "pldsrvr did not stop cleanly:\n%s\n",
                   testing_pldsrvr::ReadFile((FDir / "stderr").string()).c_str());
  }
  TPeldanServer(const TPeldanServer&) = delete;
  TPeldanServer& operator=(const TPeldanServer&) = delete;

  // A connected, logged-in session; Compression 0-9, enciphered or not.
  std::unique_ptr<TDataSession> Session(uint8_t Compression = 0, bool Cipher = false) const {
    auto S = std::make_unique<TDataSession>(GetEngine());
    S->SetSessionType(TSessionType::stRemote);
    S->RemoteAddress = "127.0.0.1";
    S->RemotePort = FPort;
    S->RemoteUser = UserName;
    S->RemotePassword = FPassword;
    S->RemoteTimeout = 60;
    S->RemoteCompression = Compression;
    // The login block is enciphered with it even on a plain connection.
    S->SetRemoteEncryptionPassword(FCipher);
    S->SetRemoteEncryption(Cipher);
    S->Connect();
    S->Login();
    return S;
  }
  // The table open on S; freed with S.
  static TDataCursor& Open(TDataSession& S) {
    auto* D = dynamic_cast<TDataDirectory*>(S.OpenDataDirectory("Bench"));
    Require(D != nullptr, "remote database");
    TDataCursor* C = TDataCursor::Create(D);
    C->SetTableName(PgTable);
    C->Open();
    return *C;
  }

 private:
  std::filesystem::path FDir;
  std::string FPassword, FCipher;
  TProcess FProcess;
  uint16_t FPort = 0;
};

// ---- the measures ----

// Runs Clients threads, each Body(index), started together; the wall seconds of them all. A
// failure in a thread is raised here.
double RunClients(int Clients, const std::function<void(int)>& Body,
                  const std::function<void(int)>& Prepare = nullptr) {
  std::latch Ready(Clients + 1), Go(1);
  std::vector<std::thread> Threads;
  std::vector<std::string> Errors(Clients);
  for (int I = 0; I < Clients; ++I)
    Threads.emplace_back([&, I] {
      try {
        if (Prepare) Prepare(I);
      } catch (const std::exception& E) {
        Errors[I] = E.what();
      }
      Ready.count_down();
      Go.wait();
      if (!Errors[I].empty()) return;
      try {
        Body(I);
      } catch (const std::exception& E) {
        Errors[I] = E.what();
      }
    });
  Ready.arrive_and_wait();
  const auto T0 = Clock::now();
  Go.count_down();
  for (std::thread& T : Threads) T.join();
  const double Seconds = Since(T0);
  for (const std::string& E : Errors) Require(E.empty(), E);
  return Seconds;
}

struct TLatency {
  double P50 = 0, P99 = 0;
};

TLatency Percentiles(std::vector<std::vector<double>>& PerClient) {
  std::vector<double> All;
  for (auto& V : PerClient) All.insert(All.end(), V.begin(), V.end());
  std::sort(All.begin(), All.end());
  return {All[All.size() / 2], All[std::min(All.size() - 1, All.size() * 99 / 100)]};
}

// Fetches each client makes before the clock, on both sides alike: a server session of PELDAN
// reads its tables through caches of its own, which random keys fill after about a thousand
// fetches, while PostgreSQL's shared buffers are warm from the load.
int WarmUpFetches(int Scale) {
  return 2000 / Scale;
}

// Fetches per client at each client count, after the warm-up.
int FetchesPerClient(int Clients, int Scale) {
  const int Base = Clients == 1 ? 20000 : Clients == 8 ? 4000 : 1500;
  return std::max(100, Base / Scale);
}

// Untimed warm-up fetches, then N timed ones of random keys, in microseconds.
template <typename TFetch>
void TimeFetches(std::mt19937& Random, int WarmUp, int N, TFetch& Fetch,
                 std::vector<double>& Times) {
  for (int K = 0; K < WarmUp; ++K) Fetch(int32_t(1 + Random() % Records));
  Times.reserve(N);
  for (int K = 0; K < N; ++K) {
    const int32_t Id = int32_t(1 + Random() % Records);
    const auto T0 = Clock::now();
    Fetch(Id);
    Times.push_back(Since(T0) * 1e6);
  }
}

TLatency PeldanFetch(const TPeldanServer& Server, int Clients, int Scale) {
  const int N = FetchesPerClient(Clients, Scale), WarmUp = WarmUpFetches(Scale);
  std::vector<std::unique_ptr<TDataSession>> Sessions(Clients);
  std::vector<std::vector<double>> Times(Clients);
  RunClients(
      Clients,
      [&](int I) {
        TDataCursor& C = TPeldanServer::Open(*Sessions[I]);
        std::vector<uint8_t> Key(C.RecordSize), Found(C.RecordSize);
        std::mt19937 Random(1000 + I);
        auto Fetch = [&](int32_t Id) {
          C.SetField(FId, Key.data(), false, false, &Id);
          Require(C.Find(false, Key.data(), 0, false, 0, Found.data()), "PELDAN find");
          int32_t Got = 0;
          bool Null = false;
          C.GetField(FId, Found.data(), Null, &Got);
          Require(Got == Id, "PELDAN fetched another record");
        };
        TimeFetches(Random, WarmUp, N, Fetch, Times[I]);
      },
      [&](int I) { Sessions[I] = Server.Session(); });
  Sessions.clear();
  return Percentiles(Times);
}

TLatency PgFetch(const std::string& Conninfo, int Clients, int Scale) {
  const int N = FetchesPerClient(Clients, Scale), WarmUp = WarmUpFetches(Scale);
  std::vector<std::unique_ptr<TPgConnection>> Connections(Clients);
  std::vector<std::vector<double>> Times(Clients);
  RunClients(
      Clients,
      [&](int I) {
        PGconn* C = Connections[I]->C;
        const Oid Int4 = 23;
        PGresult* P = PQprepare(
            C, "get",
            (std::string("SELECT id, name, note, amount, rate FROM ") + PgTable + " WHERE id = $1")
                .c_str(),
            1, &Int4);
        Require(PQresultStatus(P) == PGRES_COMMAND_OK, "prepare");
        PQclear(P);
        std::mt19937 Random(1000 + I);
        auto Fetch = [&](int32_t Id) {
          const uint32_t Net = htonl(uint32_t(Id));
          const char* Values[1] = {reinterpret_cast<const char*>(&Net)};
          const int Lengths[1] = {4}, Formats[1] = {1};
          PGresult* R = PQexecPrepared(C, "get", 1, Values, Lengths, Formats, 1);
          const bool Ok =
              PQresultStatus(R) == PGRES_TUPLES_OK && PQntuples(R) == 1 && BinaryInt(R, 0, 0) == Id;
          PQclear(R);
          Require(Ok, "PostgreSQL fetch");
        };
        TimeFetches(Random, WarmUp, N, Fetch, Times[I]);
      },
      [&](int I) { Connections[I] = std::make_unique<TPgConnection>(Conninfo); });
  return Percentiles(Times);
}

int ConnectsPerClient(int Clients, int Scale) {
  return std::max(5, (Clients == 1 ? 200 : 100) / Scale);
}

double PeldanConnects(const TPeldanServer& Server, int Clients, int Scale) {
  const int N = ConnectsPerClient(Clients, Scale);
  const double Seconds = RunClients(Clients, [&](int) {
    for (int K = 0; K < N; ++K) {
      std::unique_ptr<TDataSession> S = Server.Session();
      S->Logout();
      S->Disconnect();
    }
  });
  return Clients * N / Seconds;
}

double PgConnects(const std::string& Conninfo, int Clients, int Scale) {
  const int N = ConnectsPerClient(Clients, Scale);
  const double Seconds = RunClients(Clients, [&](int) {
    for (int K = 0; K < N; ++K) TPgConnection P(Conninfo);
  });
  return Clients * N / Seconds;
}

// Each side reads the table once on its connection before the timed pass, as the fetches warm
// up: a new PELDAN session starts with caches of its own.
double PeldanBlockRead(const TPeldanServer& Server, uint8_t Compression, bool Cipher) {
  std::unique_ptr<TDataSession> S = Server.Session(Compression, Cipher);
  TDataCursor& C = TPeldanServer::Open(*S);
  std::vector<uint8_t> Block(size_t(BlockSize) * C.RecordSize),
      Marks(size_t(BlockSize) * C.GetBookmarkSize());
  auto ReadAll = [&] {
    const auto T0 = Clock::now();
    C.SetToBegin();
    int32_t Expected = 1;
    int64_t Sum = 0;
    for (;;) {
      uint32_t Count = BlockSize;
      const uint16_t Status = C.ReadNextRecordBlock(Count, Block.data(), Marks.data());
      for (uint32_t K = 0; K < Count; ++K) {
        const uint8_t* R = &Block[size_t(K) * C.RecordSize];
        int32_t Id = 0, Amount = 0;
        bool Null = false;
        C.GetField(FId, R, Null, &Id);
        C.GetField(FAmount, R, Null, &Amount);
        Require(Id == Expected++, "PELDAN block read out of key order");
        Sum += Amount;
      }
      if (Status != 0) break;
    }
    const double Seconds = Since(T0);
    Require(Expected == Records + 1 && Sum > 0, "PELDAN block read count");
    return Records / Seconds;
  };
  ReadAll();
  return ReadAll();
}

double PgBlockRead(const std::string& Conninfo) {
  TPgConnection P(Conninfo);
  auto ReadAll = [&] {
    const auto T0 = Clock::now();
    P.Exec("BEGIN");
    P.Exec(std::string("DECLARE c BINARY CURSOR FOR SELECT id, name, note, amount, rate FROM ") +
           PgTable + " ORDER BY id");
    int32_t Expected = 1;
    int64_t Sum = 0;
    for (;;) {
      PGresult* R = PQexec(P.C, ("FETCH " + std::to_string(BlockSize) + " FROM c").c_str());
      Require(PQresultStatus(R) == PGRES_TUPLES_OK, std::string("FETCH: ") + PQerrorMessage(P.C));
      const int Rows = PQntuples(R);
      for (int K = 0; K < Rows; ++K) {
        const bool InOrder = BinaryInt(R, K, 0) == Expected++;
        Sum += BinaryInt(R, K, 3);
        if (!InOrder) PQclear(R);
        Require(InOrder, "PostgreSQL block read out of key order");
      }
      PQclear(R);
      if (Rows == 0) break;
    }
    P.Exec("CLOSE c");
    P.Exec("COMMIT");
    const double Seconds = Since(T0);
    Require(Expected == Records + 1 && Sum > 0, "PostgreSQL block read count");
    return Records / Seconds;
  };
  ReadAll();
  return ReadAll();
}

// ---- the table ----

enum TBar { barNone, barAtMost, barAtLeast };

struct TRowFigures {
  std::string Name;
  TBar Bar = barNone;
  std::vector<double> Peldan, Postgres;
};

std::string LoadAverage() {
  std::ifstream In("/proc/loadavg");
  std::string One, Five, Fifteen;
  In >> One >> Five >> Fifteen;
  return One + " " + Five + " " + Fifteen;
}

int Bench(int Runs, int Scale, const std::string& Bin, const std::string& Program) {
  const TAccount Account = TAccount::Find();
  std::string Template = (std::filesystem::temp_directory_path() / "server-vs-pg-XXXXXX").string();
  Require(::mkdtemp(Template.data()) != nullptr, "mkdtemp");
  const std::filesystem::path Root = Template;
  // The postgres user must reach its own folders inside.
  ::chmod(Root.c_str(), 0711);
  struct TRemove {
    std::filesystem::path P;
    ~TRemove() {
      std::error_code Ignored;
      std::filesystem::remove_all(P, Ignored);
    }
  } RemoveRoot{Root};

  std::vector<TRowFigures> Rows;
  auto Row = [&](const std::string& Name, TBar Bar) -> TRowFigures& {
    for (TRowFigures& R : Rows)
      if (R.Name == Name) return R;
    Rows.push_back({Name, Bar, {}, {}});
    return Rows.back();
  };
  // Declared first so the table prints in this order.
  for (int Clients : {1, 8, 32})
    for (const char* P : {"p50", "p99"})
      Row(std::string("PK fetch ") + P + " us, " + std::to_string(Clients) + " client" +
              (Clients > 1 ? "s" : ""),
          barAtMost);
  for (int Clients : {1, 8})
    Row("connects+login /s, " + std::to_string(Clients) + " client" + (Clients > 1 ? "s" : ""),
        barAtLeast);
  Row("block read records/s", barAtLeast);
  Row("block read records/s, compression 1", barNone);
  Row("block read records/s, compression 6", barNone);
  Row("block read records/s, enciphered", barNone);

  std::printf("building %d records on both sides...\n", Records);
  std::fflush(stdout);
  TPostgres Pg(Bin, Root, Account);
  const std::string Conninfo = Pg.Conninfo();
  BuildPgTable(Conninfo);
  TPeldanServer Server(Root, Program);

  for (int Run = 0; Run < Runs; ++Run) {
    std::printf("run %d of %d\n", Run + 1, Runs);
    std::fflush(stdout);
    for (int Clients : {1, 8, 32}) {
      const std::string Suffix =
          " us, " + std::to_string(Clients) + " client" + (Clients > 1 ? "s" : "");
      const TLatency P = PeldanFetch(Server, Clients, Scale);
      const TLatency G = PgFetch(Conninfo, Clients, Scale);
      Row("PK fetch p50" + Suffix, barAtMost).Peldan.push_back(P.P50);
      Row("PK fetch p50" + Suffix, barAtMost).Postgres.push_back(G.P50);
      Row("PK fetch p99" + Suffix, barAtMost).Peldan.push_back(P.P99);
      Row("PK fetch p99" + Suffix, barAtMost).Postgres.push_back(G.P99);
    }
    for (int Clients : {1, 8}) {
      TRowFigures& R = Row(
          "connects+login /s, " + std::to_string(Clients) + " client" + (Clients > 1 ? "s" : ""),
          barAtLeast);
      R.Peldan.push_back(PeldanConnects(Server, Clients, Scale));
      R.Postgres.push_back(PgConnects(Conninfo, Clients, Scale));
    }
    TRowFigures& Block = Row("block read records/s", barAtLeast);
    Block.Peldan.push_back(PeldanBlockRead(Server, 0, false));
    Block.Postgres.push_back(PgBlockRead(Conninfo));
    Row("block read records/s, compression 1", barNone)
        .Peldan.push_back(PeldanBlockRead(Server, 1, false));
    Row("block read records/s, compression 6", barNone)
        .Peldan.push_back(PeldanBlockRead(Server, 6, false));
    Row("block read records/s, enciphered", barNone)
        .Peldan.push_back(PeldanBlockRead(Server, 0, true));
  }

  // The PELDAN-only rows compare with PostgreSQL's plain block read, for scale.
  const double PgBlock = Median(Row("block read records/s", barAtLeast).Postgres);
  bool Met = true;
  std::printf(
      "\n%d records; medians of %d runs. Ratio PELDAN/PostgreSQL; bars: round trips <= 1.0, "
      "connects and block reads >= 1.0\n",
      Records, Runs);
  std::printf("%-42s %12s %12s %8s\n", "row", "PELDAN", "PostgreSQL", "ratio");
  for (const TRowFigures& R : Rows) {
    const double P = Median(R.Peldan);
    const double G = R.Postgres.empty() ? PgBlock : Median(R.Postgres);
    const double Ratio = P / G;
    const bool Ok = R.Bar == barNone || (R.Bar == barAtMost ? Ratio <= 1.0 : Ratio >= 1.0);
    Met = Met && Ok;
    std::printf("%-42s %12.1f %12s %8.3f%s%s\n", R.Name.c_str(), P,
                R.Postgres.empty() ? "(plain)" : std::to_string(int64_t(std::llround(G))).c_str(),
                Ratio, R.Bar == barNone ? " (PELDAN only)" : "", Ok ? "" : " MISSED");
  }
  return Met ? 0 : 1;
}

// The PELDAN side of one measure alone, Runs times, for a profiler that follows the children:
//   perf record -g -- bench_ServerVsPostgresBench 5 --profile=fetch8
int Profile(const std::string& What, int Runs, const std::string& Program) {
  std::string Template = (std::filesystem::temp_directory_path() / "server-prof-XXXXXX").string();
  Require(::mkdtemp(Template.data()) != nullptr, "mkdtemp");
  struct TRemove {
    std::filesystem::path P;
    ~TRemove() {
      std::error_code Ignored;
      std::filesystem::remove_all(P, Ignored);
    }
  } RemoveRoot{Template};
  TPeldanServer Server(Template, Program);
  for (int Run = 0; Run < Runs; ++Run) {
    if (What.rfind("fetch", 0) == 0) {
      const TLatency L = PeldanFetch(Server, std::atoi(What.c_str() + 5), 1);
      std::printf("%s p50 %.1f us, p99 %.1f us\n", What.c_str(), L.P50, L.P99);
    } else if (What.rfind("connect", 0) == 0) {
      std::printf("%s %.1f /s\n", What.c_str(),
                  PeldanConnects(Server, std::atoi(What.c_str() + 7), 1));
    } else if (What.rfind("block", 0) == 0) {
      std::printf("%s %.0f records/s\n", What.c_str(),
                  PeldanBlockRead(Server, uint8_t(std::atoi(What.c_str() + 5)), false));
    } else {
      throw std::runtime_error("--profile=fetchN, connectN or blockLEVEL");
    }
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int Runs = 3, Scale = 1;
  std::string Profiled;
  for (int I = 1; I < argc; ++I)
    if (std::strcmp(argv[I], "--quick") == 0)
      Scale = 10, Runs = 1;
    else if (std::strncmp(argv[I], "--profile=", 10) == 0)
      Profiled = argv[I] + 10;
    else
      Runs = std::max(1, std::atoi(argv[I]));
  if (!Profiled.empty()) {
    ::signal(SIGPIPE, SIG_IGN);
    InstallClientServer();
    const char* Override = std::getenv("PLDSRVR_PROGRAM");
    try {
      return Profile(Profiled, Runs, Override && *Override ? Override : PLDSRVR_PROGRAM);
    } catch (const std::exception& E) {
      std::fprintf(stderr, "failed: %s\n", E.what());
      return 2;
    }
  }
  const std::string Bin = FindPostgres();
  if (Bin.empty()) {
    std::printf("skipped: PostgreSQL 15 server not found\n");
    return 0;
  }
  const char* Override = std::getenv("PLDSRVR_PROGRAM");
  const std::string Program = Override && *Override ? Override : PLDSRVR_PROGRAM;
  // A broken connection must fail its request, not end the bench.
  ::signal(SIGPIPE, SIG_IGN);
  InstallClientServer();
  std::printf("load average before: %s\n", LoadAverage().c_str());
  int Result;
  try {
    Result = Bench(Runs, Scale, Bin, Program);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "failed: %s\n", E.what());
    Result = 2;
  }
  // The machine may be shared: the figures mean little without how busy it was.
  std::printf("load average after: %s\n", LoadAverage().c_str());
  return Result;
}
