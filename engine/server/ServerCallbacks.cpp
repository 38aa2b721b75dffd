/*
 * Lets an engine operation tell or ask the client something while that client's request is still
 * running. Each routine turns the session handle into the worker on the calling thread, then hands
 * a frame to one sender, which sets the half-built reply aside, sends the frame and puts the reply
 * back. Notices such as progress and log lines do not wait; questions block on the same connection
 * until the answer comes. Without a worker or a readable answer a question falls back on its
 * default: the filter rejects, the statement aborts, the restructuring stops and the update action
 * is 0.
 */
#include "engine/server/ServerCallbacks.h"

#include <functional>
#include <vector>

#include "engine/server/ServerSession.h"
#include "engine/server/ServerThread.h"

namespace peldan {

namespace {

// The worker serving the session's request on this very thread, or null: a routine left
// behind, or called from elsewhere, must not touch any connection.
TServerThread* AttachedWorker(TSafeHandle Session) {
  TServerSession* S = TSafeObject::FromHandle<TServerSession>(Session);
  // HeldByCaller is true only for the thread that holds the session lock. A session that is free
  // or locked by another thread gives null, even if a worker is attached to it.
  if (!S || !S->HeldByCaller()) return nullptr;
  auto* T = dynamic_cast<TServerThread*>(S->Thread());
  if (!T || T->Session() != S || T->Terminated() || !T->Connected()) return nullptr;
  return T;
}

using TFill = std::function<void(TFrameBuffer&)>;
using TRead = std::function<void(TFrameBuffer&)>;

// Sends one callback frame; with Read, waits for the answer and reads it. False when the frame
// could not be sent or no readable answer came (the caller then keeps its default).
bool SendCallback(TServerThread& T, uint16_t Kind, const TFill& Fill, const TRead* Read) {
  // The callback is built in the same reply buffer as the answer to the running request. What the
  // engine has written so far must be saved before BeginReply and restored on each way out, or the
  // final reply would be lost.
  T.SaveReply();
  bool Answered = false;
  try {
    T.BeginReply(PELDAN_REMOTECALLBACK);
    T.Reply().AppendU16(Kind);
    Fill(T.Reply());
    T.FinishReply();
    const bool Sent = T.SendReply();
    if (!Read) {
      T.RestoreReply();
      return Sent;
    }
    // A question that could not be sent closes the connection, while a notice that fails only
    // returns false.
    if (!Sent) {
      T.CloseConnection();
    } else if (T.WaitCallbackResponse() == ReceiveComplete) {
      try {
        (*Read)(T.Request());
        Answered = true;
      } catch (const EPELDANEngineError&) {
        // An answer too short to read counts as no answer. Read may have set some of its variables
        // by then, so callers must use them only when this function returns true.
        Answered = false;
      }
    }
  } catch (...) {
    // A routine never raises to the engine because of the connection.
    Answered = false;
  }
  T.RestoreReply();
  return Answered;
}

}  // namespace

bool FilterCallback(TSafeHandle Session, const uint8_t* Record, uint32_t Length, uint32_t Value) {
  TServerThread* T = AttachedWorker(Session);
  if (!T) return false;
  bool Passes = false;
  // Any non-zero byte lets the record pass.
  const TRead Read = [&](TFrameBuffer& F) { Passes = F.ReadU8() != 0; };
  if (!SendCallback(
          *T, CallbackFilter,
          [&](TFrameBuffer& F) {
            F.AppendParam(Record, Length);
            F.AppendU32(Value);
          },
          &Read))
    return false;
  return Passes;
}

void ProgressCallback(TSafeHandle Session, uint16_t Percent) {
  if (TServerThread* T = AttachedWorker(Session))
    SendCallback(
        *T, CallbackProgress, [&](TFrameBuffer& F) { F.AppendU16(Percent); }, nullptr);
}

bool StatementProgressCallback(TSafeHandle Session, uint16_t Percent, bool Abort) {
  TServerThread* T = AttachedWorker(Session);
  if (!T) return true;
  // True means abort, so a statement whose client has gone is ended and does not run on unseen.
  bool Answer = true;
  const TRead Read = [&](TFrameBuffer& F) { Answer = F.ReadU8() != 0; };
  if (!SendCallback(
          *T, CallbackStatementProgress,
          [&](TFrameBuffer& F) {
            F.AppendU16(Percent);
            F.AppendBool(Abort);
          },
          &Read))
    return true;
  return Answer;
}

void StepProgressCallback(TSafeHandle Session, const std::string& Step, uint16_t Percent) {
  if (TServerThread* T = AttachedWorker(Session))
    SendCallback(
        *T, CallbackSteppedProgress,
        [&](TFrameBuffer& F) {
          F.AppendText(Step);
          F.AppendU16(Percent);
        },
        nullptr);
}

void LogCallback(TSafeHandle Session, const std::string& Message) {
  if (TServerThread* T = AttachedWorker(Session))
    SendCallback(
        *T, CallbackLog, [&](TFrameBuffer& F) { F.AppendText(Message); }, nullptr);
}

void DataLostCallback(TSafeHandle Session, uint8_t Cause, const std::string& Message,
                      bool& Continue, bool& StopAsking) {
  TServerThread* T = AttachedWorker(Session);
  if (!T) {
    Continue = false;
    return;
  }
  // The answer goes into temporaries because it has two bytes. If the first says 1 and the second
  // is missing, NewContinue is already true, yet Continue must become false and StopAsking must
  // keep its value.
  bool NewContinue = false, NewStop = StopAsking;
  const TRead Read = [&](TFrameBuffer& F) {
    NewContinue = F.ReadU8() != 0;
    NewStop = F.ReadU8() != 0;
  };
  if (SendCallback(
          *T, CallbackDataLost,
          [&](TFrameBuffer& F) {
            F.AppendU8(Cause);
            F.AppendText(Message);
            F.AppendBool(Continue);
            F.AppendBool(StopAsking);
          },
          &Read)) {
    Continue = NewContinue;
    StopAsking = NewStop;
  } else {
    Continue = false;
  }
}

bool UpdateErrorCallback(TSafeHandle Session, const uint8_t* Record, uint32_t Length,
                         uint32_t ErrorCode, uint8_t Operation, bool Retry, uint8_t& Action) {
  // Set first, so Action is defined on every return, including the one without a worker.
  Action = 0;
  TServerThread* T = AttachedWorker(Session);
  if (!T) return false;
  uint8_t Answer = 0;
  const TRead Read = [&](TFrameBuffer& F) { Answer = F.ReadU8(); };
  const bool Answered = SendCallback(
      *T, CallbackUpdateError,
      [&](TFrameBuffer& F) {
        // The frame holds two records of equal length and the second is all zeros. The extra Retry
        // byte goes only to clients from 4.19 on; one at 41800 gets a frame that ends with the
        // operation.
        const std::vector<uint8_t> Zeroed(Length, 0);
        F.AppendParam(Record, Length);
        F.AppendParam(Zeroed.data(), Length);
        F.AppendU32(ErrorCode);
        F.AppendU8(Operation);
        if (T->ClientVersion() >= VersionUpdateErrorExtraByte) F.AppendBool(Retry);
      },
      &Read);
  if (Answered) Action = Answer;
  return Answered;
}

}  // namespace peldan
