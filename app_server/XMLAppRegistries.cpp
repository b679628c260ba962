// The registries of the administration pages: the uploads a progress page
// follows and the recordings the sessions started.
#include "app_server/XMLAppRegistriesPrivate.h"

#include <algorithm>
#include <vector>

#include "foundation/Errors.h"
#include "platform/win/Text.h"

bool TXMLUploadRegistry::UploadRegister(const WideString& RequestID, TXMLUploadProgress* Progress,
                                        std::chrono::steady_clock::duration UploadKeepTime, size_t MaxUploads) {
  auto work = [&] {
    TLock lock(FUploadsLock);
    const WideString key = UpperW(RequestID);
    auto found = FUploads.find(key);
    if (found != FUploads.end()) {
      found->second.Progress = Progress;
      return true;
    }
    if (Progress) return false;
    const auto now = std::chrono::steady_clock::now();
    // Entries no page follows leave after their time (a sweep now and then,
    // or when the registry is full), and beyond the bound the oldest of
    // them, down to nine tenths of it at once; a followed entry stays until
    // its page lets go.
    if (FUploads.size() >= MaxUploads || now - FUploadsSwept >= UploadKeepTime / 10) {
      FUploadsSwept = now;
      for (auto it = FUploads.begin(); it != FUploads.end();)
        it = !it->second.Progress && now - it->second.Added >= UploadKeepTime ? FUploads.erase(it) : std::next(it);
      if (FUploads.size() >= MaxUploads) {
        std::vector<std::map<WideString, TUploadEntry>::iterator> loose;
        for (auto it = FUploads.begin(); it != FUploads.end(); ++it)
          if (!it->second.Progress) loose.push_back(it);
        std::sort(loose.begin(), loose.end(),
                  [](const auto& a, const auto& b) { return a->second.Added < b->second.Added; });
        const size_t excess = FUploads.size() - MaxUploads * 9 / 10;
        for (size_t i = 0; i < loose.size() && i < excess; ++i) FUploads.erase(loose[i]);
      }
    }
    FUploads.emplace(key, TUploadEntry{nullptr, now});
    return false;
  };
  return AddFailureContext(
      work, [&] { ReRaiseCurrentWithContext(u"TXMLApplication.UploadRegister - RequestID[" + RequestID + u"]"); });
}

TXMLUploadProgress* TXMLUploadRegistry::FindUpload(const WideString& RequestID) {
  TLock lock(FUploadsLock);
  auto found = FUploads.find(UpperW(RequestID));
  return found == FUploads.end() ? nullptr : found->second.Progress;
}

size_t TXMLUploadRegistry::UploadCount() {
  TLock lock(FUploadsLock);
  return FUploads.size();
}

void TReplaySessionLinks::LinkReplaySession(const WideString& Owner, const WideString& ID) {
  if (Owner.empty()) return;
  TLock lock(FReplaySessionsLock);
  FReplaySessions.erase(Owner);
  if (ID.empty()) return;
  for (auto it = FReplaySessions.begin(); it != FReplaySessions.end();)
    it = it->second == ID ? FReplaySessions.erase(it) : std::next(it);
  FReplaySessions.emplace(Owner, ID);
}

WideString TReplaySessionLinks::ReplaySessionOf(const WideString& Owner) {
  if (Owner.empty()) return WideString();
  TLock lock(FReplaySessionsLock);
  auto found = FReplaySessions.find(Owner);
  return found == FReplaySessions.end() ? WideString() : found->second;
}
