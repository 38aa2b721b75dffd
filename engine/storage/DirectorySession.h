#pragma once
// What a database folder and its open tables need of the session they were opened through: the
// lock and flush settings, the progress step, and the table passwords. The engine session
// implements it; TSessionSettings is a plain holder of the settings with no passwords.
#include <cstdint>
#include <string>

#include "engine/storage/EngineHooks.h"

namespace peldan {

class TDirectorySession {
 public:
  virtual ~TDirectorySession() = default;
  // Tries of a record or table lock and of a semaphore after the first, and the wait between.
  virtual uint8_t LockRetryCount() = 0;
  virtual uint16_t LockWaitTime() = 0;
  virtual bool StrictChangeDetection() = 0;
  virtual bool ForceBufferFlush() = 0;
  // 100 div ProgressSteps, 100 when that is 0.
  virtual int ProgressStep() = 0;
  // A session that a server runs for a remote client: messages name databases, not paths.
  virtual bool IsServerSession() = 0;
  // The cipher of the first session password whose enciphered digest is HeaderDigest; null when
  // the session knows none.
  virtual TCryptoContext* FindPasswordCipher(const uint8_t (&HeaderDigest)[16]) = 0;
  // Asks the session's password callback; True when it added a password to try again with.
  virtual bool DoPassword() = 0;
  // Adds a password for a new encrypted table: its cipher, and its digest enciphered with it.
  virtual TCryptoContext* AddTablePassword(const std::string& Text, uint8_t (&Digest)[16]) = 0;
};

class TSessionSettings : public TDirectorySession {
 public:
  uint8_t LockRetryCountValue = 15;
  uint16_t LockWaitTimeValue = 100;
  bool StrictChangeDetectionValue = false;
  bool ForceBufferFlushValue = false;
  uint16_t ProgressSteps = 20;

  uint8_t LockRetryCount() override { return LockRetryCountValue; }
  uint16_t LockWaitTime() override { return LockWaitTimeValue; }
  bool StrictChangeDetection() override { return StrictChangeDetectionValue; }
  bool ForceBufferFlush() override { return ForceBufferFlushValue; }
  int ProgressStep() override { return ProgressSteps == 0 ? 100 : 100 / ProgressSteps; }
  bool IsServerSession() override { return false; }
  TCryptoContext* FindPasswordCipher(const uint8_t (&)[16]) override { return nullptr; }
  bool DoPassword() override { return false; }
  TCryptoContext* AddTablePassword(const std::string&, uint8_t (&)[16]) override { return nullptr; }
};

}  // namespace peldan
