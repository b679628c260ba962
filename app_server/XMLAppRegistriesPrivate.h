// The registries the application keeps for its administration pages,
// looked up by id: the uploads a progress page follows (TXMLUploadRegistry)
// and the recording each session of the server's started
// (TReplaySessionLinks). Private to app_server: the application holds one
// of each and forwards its public operations to them (TXMLApplication::
// UploadRegister, LinkReplaySession, ...), which say what they do.
//
// Lifetime: the application's. Threads: any; each registry guards itself
// with its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>

#include "platform/win/Kernel.h"
#include "platform/win/Text.h"

class TXMLUploadProgress;

class TXMLUploadRegistry {
 public:
  // An entry no progress page follows is dropped UploadKeepTime after its
  // upload began, and, beyond MaxUploads entries, the oldest of those go first.
  bool UploadRegister(const WideString& RequestID, TXMLUploadProgress* Progress,
                      std::chrono::steady_clock::duration UploadKeepTime, size_t MaxUploads);
  TXMLUploadProgress* FindUpload(const WideString& RequestID);
  size_t UploadCount();

 private:
  struct TUploadEntry {
    TXMLUploadProgress* Progress = nullptr;  // not owned
    std::chrono::steady_clock::time_point Added;
  };
  std::map<WideString, TUploadEntry> FUploads;  // by upper-cased request id
  std::chrono::steady_clock::time_point FUploadsSwept;
  TCriticalSection FUploadsLock;
};

class TReplaySessionLinks {
 public:
  void LinkReplaySession(const WideString& Owner, const WideString& ID);
  WideString ReplaySessionOf(const WideString& Owner);

 private:
  std::map<WideString, WideString> FReplaySessions;  // owner -> recording ID
  TCriticalSection FReplaySessionsLock;
};
