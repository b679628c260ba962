/*
 * Holds requests between their queuing and their end, in memory, in memory backed by files, or in
 * a database table. Enqueue stores a request, Dequeue hands out the oldest, and Done or Error
 * closes it. With files, each request has its own file and a list file names them; Restore queues
 * the listed files again after a restart. With a table, the claim of each request handed out is
 * kept in FTaken until Done or Error looks it up. FLock guards the requests, the file list and the
 * claims.
 */
#include "app_server/XMLRequestQueue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app_server/XMLQueueTable.h"
#include "data_access/DacOwnConnection.h"
#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/ServerNames.h"
#include "foundation/Trace.h"
#include "foundation/XMLCursor.h"
#include "foundation/XMLRequest.h"
#include "platform/win/DateTime.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Paths.h"
#include "script_engine/XMLGramSupport.h"

namespace {

constexpr std::u16string_view kSource = u"TXMLRequestQueue";

// Accepts both separators: "C:\q\a.log" gives "C:\q", and a bare name gives an empty folder.
WideString FolderOf(const WideString& path) {
  size_t at = path.find_last_of(u"\\/");
  return at == WideString::npos ? WideString() : path.substr(0, at);
}

WideString NameOf(const WideString& path) {
  size_t at = path.find_last_of(u"\\/");
  return at == WideString::npos ? path : path.substr(at + 1);
}

// The error number comes as an argument because cleanup calls made before raising can overwrite
// errno.
[[noreturn]] void RaiseFileError(const char16_t* what, const WideString& fileName, int error) {
  throw Exception(WideString(what) + fileName + u" " + Utf8ToWide(std::strerror(error)));
}

// An empty private file, so that whatever is written into it later keeps
// the mode it was created with.
void CreatePrivateFile(const std::string& path, const WideString& fileName) {
  // The mode given to open counts only for a new file; the fchmod below also narrows a leftover of
  // the same name.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) RaiseFileError(u"Cannot create file ", fileName, errno);
  ::fchmod(fd, 0600);
  ::close(fd);
}

// A rename within one file system replaces the target in one step, so a reader finds either the
// old file or the complete new one.
void RenameOver(const std::string& from, const std::string& to, const WideString& fileName) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Saved first, since unlink may change errno.
    int error = errno;
    ::unlink(from.c_str());
    RaiseFileError(u"Cannot write file ", fileName, error);
  }
}

// The temporary file lies beside its target, so the rename stays in one file system: "Queue.lst"
// in process 42 goes through "Queue.lst.42.tmp". Two writers of one target in this process would
// share that name, so they must not overlap; the list file is written under FLock for this.
WideString TemporaryName(const WideString& fileName) {
  return fileName + u"." + IntToStrW(GetCurrentProcessId()) + u".tmp";
}

// A private file of its own for a request's snapshot on its way to or from
// the queue's table (Windows form).
WideString SnapshotFileName() {
  // Atomic, because threads ask for names without holding FLock, and two of them must not get the
  // same file.
  static std::atomic<int64_t> count{0};
  // An empty TMPDIR counts as unset.
  const char* folder = std::getenv("TMPDIR");
  std::string path = std::string(folder && *folder ? folder : "/tmp") + "/tavrik-queue-" +
                     std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++count) + ".xml";
  return win::UnmapPath(path);
}

}  // namespace

void WritePrivateFileAtomically(const WideString& FileName, const AnsiString& Text) {
  EnsureDirectory(FolderOf(FileName));
  const WideString temporary = TemporaryName(FileName);
  const std::string path = win::MapPath(temporary);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) RaiseFileError(u"Cannot create file ", FileName, errno);
  ::fchmod(fd, 0600);
  size_t done = 0;
  // write may accept fewer bytes than offered, so the loop goes on from what is done.
  while (done < Text.size()) {
    ssize_t n = ::write(fd, Text.data() + done, Text.size() - done);
    // A signal came before anything was written: the same bytes are offered again.
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too, otherwise the loop could go round without progress.
    if (n <= 0) {
      int error = errno;
      ::close(fd);
      ::unlink(path.c_str());
      RaiseFileError(u"Cannot write file ", FileName, error);
    }
    done += size_t(n);
  }
  ::close(fd);
  RenameOver(path, win::MapPath(FileName), FileName);
}

void SaveRequestAtomically(IXMLRequest2* Request, const WideString& FileName) {
  EnsureDirectory(FolderOf(FileName));
  const WideString temporary = TemporaryName(FileName);
  const std::string path = win::MapPath(temporary);
  CreatePrivateFile(path, FileName);
  // If saving fails, only the temporary file is removed; an earlier file under FileName stays as
  // it was.
  try {
    Request->SaveToFile(temporary);
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
  RenameOver(path, win::MapPath(FileName), FileName);
}

// ---- TXMLRequestQueue ------------------------------------------------------------------------

TXMLRequestQueue::TXMLRequestQueue(bool Persistent, const WideString& Directory, const WideString& ListFileName)
    : FPersistent(Persistent), FDirectory(Directory), FListFileName(ListFileName) {
  // File names are appended directly to the directory later, so "C:\q" must become "C:\q\". An
  // empty directory stays empty.
  if (!FDirectory.empty() && FDirectory.back() != u'\\' && FDirectory.back() != u'/') FDirectory += u'\\';
  if (FPersistent && FListFileName.empty()) FListFileName = FDirectory + u"Queue.lst";
}

TXMLRequestQueue::~TXMLRequestQueue() = default;

void TXMLRequestQueue::UseDatabase(std::shared_ptr<TDacOwnConnection> Connection, const WideString& Table,
                                   int32_t LeaseSeconds, int32_t PollMs) {
  // Built before the lock is taken, because the constructor talks to the database and may raise;
  // the queue then stays as it was. The other methods test FTable without FLock, so this call
  // belongs before the queue is in use.
  auto table = std::make_unique<TQueueTable>(std::move(Connection), Table, LeaseSeconds, PollMs);
  TLock lock(FLock);
  FTable = std::move(table);
}

// Other hosts can add rows without this process noticing, so a table has to be polled; the queue
// in memory needs no polling.
uint32_t TXMLRequestQueue::IdleWaitMs() const { return FTable ? uint32_t(FTable->PollMs()) : INFINITE; }

// With a table this counts the waiting rows of all hosts. A database error is logged and gives 0,
// so 0 does not prove that the queue is empty.
int32_t TXMLRequestQueue::Count() {
  if (FTable) {
    try {
      return FTable->Waiting();
    } catch (const Exception& e) {
      if (LogLevelWarning) TraceWarning(LogSettings, nullptr, kSource, u"TXMLRequestQueue.Count - " + e.Message());
      return 0;
    }
  }
  TLock lock(FLock);
  return int32_t(FRequests.size());
}

std::vector<WideString> TXMLRequestQueue::Files() {
  TLock lock(FLock);
  std::vector<WideString> files;
  for (int i = 0; i < FFiles.Count(); ++i) files.push_back(FFiles[i]);
  return files;
}

// One folder for each day, named by the day of the failure and not of the queuing.
WideString TXMLRequestQueue::ErrorFolder() const {
  return PathCombine(FDirectory + u"Errors", FormatDateTime(u"yyyymmdd", Now()));
}

// The caller holds FLock. The whole list is written anew from FFiles, so FFiles must be changed
// before the call.
void TXMLRequestQueue::WriteListFile() {
  if (!FPersistent || FListFileName.empty()) return;
  WritePrivateFileAtomically(FListFileName, WideToUtf8(FFiles.GetText()));
}

// The caller holds FLock and writes the list file afterwards. The result tells whether the name
// was listed; callers delete a request's file only then, so a file the queue does not own is left
// alone.
bool TXMLRequestQueue::Unlist(const WideString& FileName) {
  if (FileName.empty()) return false;
  int i = FFiles.IndexOf(FileName);
  if (i < 0) return false;
  FFiles.Delete(i);
  return true;
}

void TXMLRequestQueue::Enqueue(IXMLRequest2* Request) {
  auto work = [&] {
    if (FTable) {
      // The snapshot goes through a private file of its own.
      const WideString file = SnapshotFileName();
      TComPtr<TXMLCursor> snapshot = MakeCom<TXMLCursor>();
      try {
        SaveRequestAtomically(Request, file);
        // Loading the saved file is how the snapshot becomes one text, which is what the table
        // stores.
        snapshot->Load(file);
      } catch (...) {
        win::DeleteFile(file);
        throw;
      }
      win::DeleteFile(file);
      FTable->Add(Request->GetAction(), snapshot->GetXML());
      return;
    }
    // Held over saving, listing and queuing, so that no other thread sees the file list and the
    // requests out of step.
    TLock lock(FLock);
    if (FPersistent) {
      const WideString fileName =
          FDirectory + UniqueFileName(u"yyyymmdd", u"." + IntToStrW(Request->GetRequestNo()) + u".log");
      Request->SetRequestFileName(fileName);
      // Saved before it is listed, so the list on disk does not name a file that is still to be
      // written.
      SaveRequestAtomically(Request, fileName);
      FFiles.Add(fileName);
      // If the list cannot be written, the entry and the file are taken back and the caller gets
      // the exception; the request is not queued.
      try {
        WriteListFile();
      } catch (...) {
        Unlist(fileName);
        win::DeleteFile(fileName);
        throw;
      }
    }
    // Comes last, so a request can be dequeued only once its file and the list are on disk.
    FRequests.emplace_back(Request);
  };
  AddFailureContext(work, [&] { gram::LogError(Request, u"TXMLRequestQueue.Enqueue"); });
}

// A file that cannot be read is logged and reported as false, so that the callers can set this
// request aside and go on to the next.
bool TXMLRequestQueue::LoadRequest(IXMLRequest2* Request) {
  const WideString fileName = Request->GetRequestFileName();
  try {
    Request->LoadFromFile(fileName);
  } catch (const Exception& e) {
    if (LogLevelError)
      TraceError(LogSettings, nullptr, kSource,
                 u"TXMLRequestQueue.Dequeue - Cannot load request " + fileName + u" - " + e.Message());
    return false;
  } catch (...) {
    if (LogLevelError)
      TraceError(LogSettings, nullptr, kSource, u"TXMLRequestQueue.Dequeue - Cannot load request " + fileName);
    return false;
  }
  // Attached after the load, to the context the request then has; a context without IXMLContext3
  // goes without the application's parameters.
  if (InitParams) Request->SetGlobalParams(InitParams.get());
  if (AppContext) {
    if (TComPtr<IXMLContext3> context = Request->GetContext().As<IXMLContext3>())
      context->SetGlobalParams(AppContext.get());
  }
  return true;
}

// Without a Request this hands out the oldest one, or null when there is none. With a Request it
// takes that one out of the queue and returns it, even if it was not queued; the caller must hold
// its own reference, as the queue's is dropped.
TComPtr<IXMLRequest2> TXMLRequestQueue::Dequeue(IXMLRequest2* Request) {
  if (FTable && !Request) return TakeFromTable();
  try {
    for (;;) {
      TComPtr<IXMLRequest2> result;
      {
        TLock lock(FLock);
        if (Request) {
          for (size_t i = 0; i < FRequests.size(); ++i)
            if (FRequests[i].get() == Request) {
              FRequests.erase(FRequests.begin() + ptrdiff_t(i));
              break;
            }
          return TComPtr<IXMLRequest2>(Request);
        }
        // Kill only marks a request, and it is dropped here when it reaches the front. One marked
        // further back stays in the list until then.
        while (!FRequests.empty() && FRequests.front()->GetKilled()) {
          // This reference keeps the request alive after the erase, as its file name is still
          // needed.
          TComPtr<IXMLRequest2> killed = FRequests.front();
          FRequests.erase(FRequests.begin());
          const WideString fileName = killed->GetRequestFileName();
          if (FPersistent && Unlist(fileName)) {
            // The list goes first: a stop between the two steps leaves an unlisted file, not a
            // listed request that was killed.
            WriteListFile();
            win::DeleteFile(fileName);
          }
        }
        if (FRequests.empty()) return nullptr;
        result = FRequests.front();
        FRequests.erase(FRequests.begin());
      }
      // A request queued as a file is read back outside the lock.
      if (result->GetAsync() && result->GetContext()->GetCount() == 0 && !result->GetRequestFileName().empty()) {
        if (!LoadRequest(result.get())) {
          // Moves the unreadable file away and tries the next request, so that one damaged file
          // does not block the queue.
          Error(result.get());
          continue;
        }
      }
      // The file stays listed while the request runs. If the process ends before Done or Error,
      // Restore queues it again.
      return result;
    }
  } catch (const Exception& e) {
    if (LogLevelError) TraceError(LogSettings, nullptr, kSource, u"TXMLRequestQueue.Dequeue - " + e.Message());
    throw;
  }
}

// Takes rows until one can be loaded, and returns null when the table has none to run.
TComPtr<IXMLRequest2> TXMLRequestQueue::TakeFromTable() {
  try {
    for (;;) {
      TQueueTable::TTaken taken;
      if (!FTable->Take(taken)) return nullptr;
      TComPtr<TXMLRequest> request = MakeCom<TXMLRequest>(nullptr, nullptr);
      request->SetAsync(true);
      const WideString file = SnapshotFileName();
      // LoadRequest reads from the request's own file name, so the snapshot is written to a
      // temporary file under that name; the name is cleared once the file is gone.
      request->SetRequestFileName(file);
      bool loaded = false;
      try {
        SavePrivateXMLToFile(taken.Snapshot, file);
        loaded = LoadRequest(request.get());
      } catch (const Exception& e) {
        if (LogLevelError)
          TraceError(LogSettings, nullptr, kSource,
                     u"TXMLRequestQueue.Dequeue - Cannot load request " + taken.Id + u" - " + e.Message());
      }
      win::DeleteFile(file);
      request->SetRequestFileName(WideString());
      if (!loaded) {
        // Closed as failed, or the row would be taken again after its lease and fail in the same
        // way.
        FTable->Finish(taken, true);
        if (LogLevelError)
          TraceError(LogSettings, nullptr, u"AsyncRequestError", WideString(names::kQueue) + u" " + taken.Id);
        continue;
      }
      TComPtr<IXMLRequest2> result(static_cast<IXMLRequest2*>(request.get()));
      TLock lock(FLock);
      // The claim is kept under the address of the returned interface, so Done or Error must be
      // given this same pointer to find it.
      FTaken[result.get()] = taken;
      return result;
    }
  } catch (const Exception& e) {
    if (LogLevelError) TraceError(LogSettings, nullptr, kSource, u"TXMLRequestQueue.Dequeue - " + e.Message());
    throw;
  }
}

void TXMLRequestQueue::Error(IXMLRequest2* Request) noexcept {
  if (FTable) {
    FinishInTable(Request, true);
    return;
  }
  WideString file, destination;
  try {
    file = Request ? Request->GetRequestFileName() : WideString();
    TLock lock(FLock);
    // A request held in memory alone has no listed file, so there is nothing to move.
    if (FFiles.IndexOf(file) < 0) return;
    const WideString folder = ErrorFolder();
    destination = PathCombine(folder, NameOf(file));
    try {
      EnsureDirectory(folder);
      if (!win::MoveFile(file, destination, true)) {
        if (LogLevelWarning)
          TraceWarning(LogSettings, nullptr, kSource,
                       u"TXMLRequestQueue.Error - Cannot MoveFile " + file + u" -> " + destination);
      }
    } catch (const Exception& e) {
      if (LogLevelWarning)
        TraceWarning(LogSettings, nullptr, kSource,
                     u"TXMLRequestQueue.Error - MoveFile " + file + u" -> " + destination + e.Message());
    }
    // Done even when the move failed, so that the next Restore does not queue the bad file again.
    Unlist(file);
    WriteListFile();
    if (LogLevelError) TraceError(LogSettings, nullptr, u"AsyncRequestError", destination);
  } catch (const Exception& e) {
    if (LogLevelWarning)
      TraceWarning(LogSettings, nullptr, kSource, u"TXMLRequestQueue.Error - MoveFile - " + e.Message());
  } catch (...) {  // the file stays in the queue folder
    TraceSwallowed(u"TXMLRequestQueue", u"Error - MoveFile");
  }
}

// The claim leaves the map under the lock, and the database is called after its release so that
// other threads need not wait for it. A second call for the same request, or one for a request not
// from the table, finds no claim and does nothing.
void TXMLRequestQueue::FinishInTable(IXMLRequest2* Request, bool Failed) noexcept {
  try {
    TQueueTable::TTaken taken;
    {
      TLock lock(FLock);
      auto at = FTaken.find(Request);
      if (at == FTaken.end()) return;
      taken = at->second;
      FTaken.erase(at);
    }
    FTable->Finish(taken, Failed);
  } catch (const Exception& e) {
    if (LogLevelWarning) TraceWarning(LogSettings, nullptr, kSource, u"TXMLRequestQueue.Done - " + e.Message());
  } catch (...) {
    // Done and Error never raise: a row left RUNNING is taken again by a
    // host after its lease, as after a crash.
    TraceSwallowed(WideString(kSource), u"TXMLRequestQueue.FinishInTable");
  }
}

void TXMLRequestQueue::Done(IXMLRequest2* Request) noexcept {
  if (FTable) {
    FinishInTable(Request, false);
    return;
  }
  try {
    if (!FPersistent || !Request) return;
    const WideString file = Request->GetRequestFileName();
    TLock lock(FLock);
    // Not listed means that there is no file to remove, or that the request was closed before.
    if (!Unlist(file)) return;
    // The list is written before the file is deleted: a stop in between leaves a stray file, but
    // the finished request is not run again.
    WriteListFile();
    win::DeleteFile(file);
  } catch (const Exception& e) {
    if (LogLevelWarning) TraceWarning(LogSettings, nullptr, kSource, u"TXMLRequestQueue.Done - " + e.Message());
  } catch (...) {  // the file stays in the queue folder
    TraceSwallowed(u"TXMLRequestQueue", u"Done");
  }
}

// ---- administration ----------------------------------------------------------------------------

void TXMLRequestQueue::EnqueueFile(const WideString& FileName) {
  try {
    // Only the name is set here. The file is read in Dequeue, which loads a request whose context
    // is still empty.
    TComPtr<TXMLRequest> request = MakeCom<TXMLRequest>(nullptr, nullptr);
    request->SetAsync(true);
    request->SetRequestFileName(FileName);
    TLock lock(FLock);
    // A name already listed is not listed twice, but the request is queued in either case.
    if (FPersistent && FFiles.IndexOf(FileName) < 0) {
      FFiles.Add(FileName);
      WriteListFile();
    }
    FRequests.emplace_back(static_cast<IXMLRequest2*>(request.get()));
  } catch (...) {
    if (LogLevelError)
      TraceError(LogSettings, nullptr, kSource, u"TXMLRequestQueue.EnqueueFile - FileName: " + FileName);
    throw;
  }
}

// Returns how many requests were queued: of three listed files with one missing, 2. Names already
// in FFiles are skipped, so a second call does not queue them twice.
int32_t TXMLRequestQueue::Restore() {
  if (!FPersistent || FListFileName.empty() || !win::FileExists(FListFileName)) return 0;
  AnsiString bytes;
  ReadAnsiStringFromFile(bytes, FListFileName);
  TWideStrings listed;
  listed.SetText(Utf8ToWide(bytes));
  int32_t restored = 0;
  bool changed = false;
  for (int i = 0; i < listed.Count(); ++i) {
    const WideString file = TrimW(listed[i]);
    if (file.empty()) continue;
    bool known;
    {
      // Held for the lookup only, as EnqueueFile below takes FLock itself.
      TLock lock(FLock);
      known = FFiles.IndexOf(file) >= 0;
    }
    if (known) continue;
    if (!win::FileExists(file)) {
      changed = true;
      continue;
    }
    EnqueueFile(file);
    ++restored;
  }
  // FFiles does not hold the missing names, so writing it drops them from disk, even when no file
  // was queued.
  if (changed) {
    TLock lock(FLock);
    WriteListFile();
  }
  return restored;
}

void TXMLRequestQueue::GetXML(IXMLCursor* Cursor, const WideString& RootName, int32_t MaxRows) {
  auto work = [&] {
    if (FTable) {
      // The rows waiting for any host; their number is the row's.
      TComPtr<IXMLCursor> root = Cursor->AppendChild(RootName, WideString());
      // Counts all waiting rows, while the rows listed below end at MaxRows. The two come from
      // separate statements and can differ while hosts take work.
      root->SetAttribute(u"RowCount", IntToStrW(FTable->Waiting()));
      for (const TQueueTable::TWaiting& waiting : FTable->WaitingRows(MaxRows)) {
        TComPtr<IXMLCursor> row = root->AppendChild(u"WAITING", WideString());
        row->AppendChild(u"WAITING_INDEX", waiting.Id);
        // The table keeps neither the client nor a longest wait; the blank elements keep the rows
        // in the same shape as those from memory.
        row->AppendChild(u"CLIENT_NAME", WideString());
        WideString path = waiting.Action;
        // "/orders" is shown as "ORDERS", an empty action as "Default", and one without a leading
        // slash unchanged.
        if (path.empty()) path = u"Default";
        else if (path[0] == u'/') path = UpperW(path.substr(1));
        row->AppendChild(u"PATH", path);
        // The table counts whole seconds, so 12 is shown as "12000ms".
        row->AppendChild(u"CUR_WAITING", IntToStrW(waiting.Seconds * 1000) + u"ms");
        row->AppendChild(u"MAX_WAITING", WideString());
      }
      root->SetAttribute(u"MaxRows", IntToStrW(MaxRows));
      return;
    }
    TLock lock(FLock);
    TComPtr<IXMLCursor> root = Cursor->AppendChild(RootName, WideString());
    root->SetAttribute(u"RowCount", IntToStrW(int64_t(FRequests.size())));
    int32_t rows = 0;
    for (const TComPtr<IXMLRequest2>& request : FRequests) {
      // A MaxRows of zero or less gives no rows, while RowCount still tells the full number.
      if (rows >= MaxRows) break;
      ++rows;
      TComPtr<IXMLCursor> row = root->AppendChild(u"WAITING", WideString());
      row->AppendChild(u"WAITING_INDEX", IntToStrW(request->GetRequestNo()));
      row->AppendChild(u"CLIENT_NAME", request->GetRemoteHost());
      // Marked requests are still listed because they leave the queue only at its front.
      if (request->GetKilled()) row->AppendChild(u"CLIENT_KILLED", u"(Kill requested)");
      WideString path = request->GetAction();
      if (path.empty()) path = u"Default";
      else if (path[0] == u'/') path = UpperW(path.substr(1));
      row->AppendChild(u"PATH", path);
      row->AppendChild(u"CUR_WAITING", request->GetElapsed());
      row->AppendChild(u"MAX_WAITING", IntToStrW(request->GetMaxWaitingTime()));
    }
    root->SetAttribute(u"MaxRows", IntToStrW(MaxRows));
  };
  AddFailureContext(work, [] { ReRaiseCurrentWithContext(u"TXMLRequestQueue.GetXML"); });
}

void TXMLRequestQueue::Kill(const WideString& RequestNo) {
  auto work = [&] {
    if (FTable) {
      // An empty number is ignored here, since the table's Kill takes an empty id to mean all
      // waiting rows.
      if (!RequestNo.empty()) FTable->Kill(RequestNo);
      return;
    }
    TLock lock(FLock);
    // Numbers are compared as text, so a RequestNo that is no number, or has leading zeros,
    // matches nothing and nothing is raised.
    for (const TComPtr<IXMLRequest2>& request : FRequests)
      if (IntToStrW(request->GetRequestNo()) == RequestNo) {
        request->Kill();
        return;
      }
  };
  AddFailureContext(work, [] { ReRaiseCurrentWithContext(u"TXMLRequestQueue.Kill"); });
}

void TXMLRequestQueue::KillAll() {
  auto work = [&] {
    if (FTable) {
      FTable->Kill(WideString());
      return;
    }
    TLock lock(FLock);
    // Marks the requests only; Dequeue later removes them together with their files.
    for (const TComPtr<IXMLRequest2>& request : FRequests) request->Kill();
  };
  AddFailureContext(work, [] { ReRaiseCurrentWithContext(u"TXMLRequestQueue.KillAll"); });
}
