#pragma once
// A fixture that installs stand-in archiver libraries into a folder of its own and reads
// what they recorded.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "app/backup/ArchiverDll.h"
#include "app/backup/ArchiverOptions.h"
#include "app/backup/Cab32.h"
#include "app/backup/Lha32.h"

namespace tessary::backup_test {

namespace fs = std::filesystem;

inline fs::path MakeTempFolder() {
  const char* root = std::getenv("TESSARY_TEST_TMP");
  const fs::path base = root && *root ? fs::path(root) : fs::temp_directory_path();
  fs::create_directories(base);
  std::string pattern = (base / "backupXXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// The options the backup dialog sets for packing and for a restore from an archive.
inline void SetBackupOptions(TArchiverOptions& o) {
  o.jso = 1;
  o.n = 1;
  o.c = 0;
  o.m = 0;
}
inline void SetRestoreOptions(TArchiverOptions& o) {
  o.jso = 1;
  o.jse = 0;
  o.x = 0;
  o.n = 1;
  o.c = 1;
  o.m = 1;
}

class ArchiverFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    FreeLhaDll();
    FreeCabDll();
    root_ = MakeTempFolder();
    libs_ = root_ / "libs";
    fs::create_directories(libs_);
    SetArchiverLibraryFolder(libs_.string());
  }
  void TearDown() override {
    // Unloading resets the stand-ins' records for the next test.
    FreeLhaDll();
    FreeCabDll();
    SetArchiverLibraryFolder("");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void InstallLha(const char* stub = ARCHIVER_STUB_LHA) {
    fs::copy_file(stub, libs_ / "libunlha32.so");
  }
  void InstallCab() { fs::copy_file(ARCHIVER_STUB_CAB, libs_ / "libcab32.so"); }

  // What the loaded library recorded, one call a line; empty when it is not loaded.
  std::string Log(const char* file = "libunlha32.so") const {
    void* h = dlopen((libs_ / file).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return {};
    auto log = reinterpret_cast<const char* (*)()>(dlsym(h, "ArchiverStubLog"));
    std::string text = log ? log() : "";
    dlclose(h);
    return text;
  }
  void SetStubResult(int result, const char* file = "libunlha32.so") const {
    void* h = dlopen((libs_ / file).c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr);
    reinterpret_cast<void (*)(int)>(dlsym(h, "ArchiverStubSetResult"))(result);
    dlclose(h);
  }

  // A file whose content the stand-in of the prefix accepts as an archive.
  std::string MakeArchive(const std::string& name, const std::string& prefix) const {
    const fs::path p = root_ / name;
    FILE* f = std::fopen(p.c_str(), "wb");
    std::fputs(prefix.c_str(), f);
    std::fclose(f);
    return p.string();
  }

  fs::path root_, libs_;
};

}  // namespace tessary::backup_test
