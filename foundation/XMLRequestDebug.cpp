// The request's step debugger and profiler (TRequestDebugger,
// XMLRequestDebugPrivate.h). Both are allowed by the global
// parameters only ("Tavrik_Debug", "Tavrik_Profiler" = "1").
//
// The script engine, the services and the data instructions report the
// items they enter and leave and the steps they make. The debugger keeps a
// call tree and a numbered list of steps in "Debug.xml", in a folder named
// after the action below Tavrik_DebugDir, and writes the context and the
// output document of each step beside it; the profiler keeps the call tree
// only, times each item and writes the document once, when the request
// ends. None of this ever fails the caller: errors become warning lines.
//
// The action names the folder, and the action can come from the client, so
// the name is cleaned to a single folder name and the folder must lie inside
// Tavrik_DebugDir. The files written beside the documents hold the context
// and the output document with secrets masked.
#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/Secrets.h"
#include "foundation/ServerNames.h"
#include "foundation/XMLCursor.h"
#include "foundation/XMLRequest.h"
#include "foundation/XMLRequestDebugPrivate.h"
#include "foundation/XMLUtils.h"
#include "platform/win/Paths.h"

namespace {

constexpr std::u16string_view kSource = u"TXMLRequest";

// Only the exact text "1" switches a feature on; "true", an empty value or no global parameters at
// all mean off.
bool GlobalFlag(const TRequestContext& input, const WideString& name) {
  return input.GlobalParams() && input.GlobalParams()->GetValue(name) == u"1";
}

void DebugLine(const ITraceRequest* request, const WideString& text) {
  if (LogLevelDebug) TraceDebug(LogSettings, request, kSource, text);
}

void WarningLine(const ITraceRequest* request, const WideString& text) {
  if (LogLevelWarning) TraceWarning(LogSettings, request, kSource, text);
}

WideString CurrentMessage() { return CurrentExceptionMessage(); }

WideString Masked(const WideString& text) { return MaskSecrets(text, CurrentHiddenNames()); }

// One folder name: every character that could separate folders, name a
// drive or stand for something else becomes "_", and a name of dots only
// ("." or "..") becomes "_".
WideString CleanFolderName(const WideString& name) {
  WideString out;
  out.reserve(name.size());
  // The whole condition picks between c and "_". Characters from 0x80 up stay, so names in other
  // alphabets remain readable; "a/../b" becomes "a_.._b", where the dots no longer form a path
  // part of their own.
  for (char16_t c : name) out += IsIdentChar(c) || c == u'-' || c == u'.' || c == u' ' || c >= 0x80 ? c : u'_';
  // The empty test comes first because a search in empty text also gives npos, which would turn an
  // empty name into "_".
  if (!out.empty() && out.find_first_not_of(u'.') == WideString::npos) out = u"_";
  return out;
}

// Whole new content of a file through the deferred writer.
void PendingWrite(const WideString& fileName, const WideString& content) {
  // The global pointer is read once, so the test and the write use the same buffer.
  TFileWriteBuffer* buffer = FileWriteBuffer;
  if (!buffer) throw Exception(u"The deferred file writer is not running");
  BufferWriteFile(*buffer, fileName, content);
}

// Takes plain ASCII digits only: no sign, no blanks, and empty text is refused. FindItem relies on
// this.
bool IsDecimal(const WideString& text) {
  if (text.empty()) return false;
  for (char16_t c : text)
    if (c < u'0' || c > u'9') return false;
  return true;
}

int64_t ToInt(const WideString& text) {
  int64_t v = 0;
  // Text that is missing or not a number gives 0. DebugStack uses that as the start of its count,
  // DebugDump as the mark of an unusable step number.
  return TryStrToInt64W(text, v) ? v : 0;
}

// The Item whose ID is id anywhere under Stack, or none.
TComPtr<IXMLCursor> FindItem(const TComPtr<IXMLCursor>& doc, const WideString& id) {
  // The id is pasted between quotes into the path below, so anything but digits is turned away
  // first. The empty ID of the top level also ends here as "none".
  if (!IsDecimal(id)) return nullptr;
  TComPtr<IXMLCursor> item = doc->Select(u"Stack//Item[ID='" + id + u"']");
  return item->GetEOF() ? nullptr : item;
}

// The child element of parent named element whose child key has the text value, or none.
TComPtr<IXMLCursor> FindChild(const TComPtr<IXMLCursor>& parent, const WideString& element, const WideString& key,
                              const WideString& value) {
  // The value is compared here and not inside the path, so names with quotes in them need no
  // escaping. The first match in document order wins, and the cursor is returned standing on it.
  for (TComPtr<IXMLCursor> c = parent->Select(element); !c->GetEOF(); c->Next())
    if (c->GetValue(key) == value) return c;
  return nullptr;
}

// The child element named name (made when absent).
TComPtr<IXMLCursor> ObtainChild(const TComPtr<IXMLCursor>& parent, const WideString& name) {
  TComPtr<IXMLCursor> c = parent->Select(name);
  return c->GetEOF() ? parent->AppendChild(name, WideString()) : c;
}

}  // namespace

TRequestDebugger::~TRequestDebugger() {
  try {
    // The list holds the TStatsObject instances as bare pointers beside the IDs, so they are freed
    // by hand. No exception may leave a destructor, hence the catch.
    FreeStringsObjects(FProfilerStats.get());
  } catch (...) {
    TraceSwallowed(u"TXMLRequest", u"Destroy - FreeStringsObjects");
  }
}

void TRequestDebugger::SetDebug(bool Value) {
  // Switched off first, so a caller asking for true without the global flag ends with the debugger
  // off, whatever it was before.
  FDebug = false;
  if (GlobalFlag(FInput, names::kDebug)) FDebug = Value;
}

void TRequestDebugger::SetProfiler(bool Value) {
  FProfiler = false;
  if (!GlobalFlag(FInput, names::kProfiler)) return;
  FProfiler = Value;
  if (!FProfilerStats) FProfilerStats = std::make_unique<TWideStrings>();
}

// ---- the document --------------------------------------------------------------------

TComPtr<IXMLCursor> TRequestDebugger::CreateDebugDoc() {
  // The debug flag is needed for the profiler's document too, since both kinds are built here.
  if (!GlobalFlag(FInput, names::kDebug)) return nullptr;
  WideString folder, fileName;
  if (FProfiler) {
    // The profiler gets a new file name for each document, while the debugger below reuses one
    // folder per action, so a later run of the same action writes over the earlier files.
    folder = FInput.GlobalValue(names::kProfilerDir);
    if (folder.empty()) return nullptr;
    fileName = PathCombine(folder, UniqueFileName(u"", u".xml"));
  } else {
    WideString root = FInput.GlobalValue(names::kDebugDir);
    if (root.empty()) return nullptr;
    folder = PathCombine(root, CleanFolderName(FInput.Context().GetValue(u"Action")));
    // Checked on the combined path, after the name was cleaned and before anything is stored in
    // the context or written.
    if (!win::InsideFolder(folder, root))
      throw Exception(u"CreateDebugDoc - the debug folder " + folder + u" lies outside " + root);
    fileName = PathCombine(folder, u"Debug.xml");
  }
  // The debugger's position lives in the context, not in fields: the file, the folder, the number
  // of the next step and the ID of the open item. An empty stack ID means the top level, directly
  // under Stack.
  FInput.Context().SetValue(names::kDebugFileName, fileName);
  FInput.Context().SetValue(names::kDebugDir, folder);
  FInput.Context().SetValue(names::kDebugStepID, u"1");
  FInput.Context().SetValue(names::kDebugStackID, WideString());
  // The cursor kept is that of the root element, which is why later lookups start with "Stack" or
  // "Steps" and not with the root's name.
  TComPtr<IXMLCursor> doc = MakeCom<TXMLCursor>()->AppendChild(FProfiler ? u"Profiler" : u"Debug", WideString());
  doc->AppendChild(u"Stack", WideString());
  doc->AppendChild(u"Steps", WideString());
  // From here on DebugDoc finds this document in the context and does not build another. It is
  // stored only once Stack and Steps exist, as DebugStack and DebugDump raise an error without
  // them.
  FInput.Context().SetObject(names::kDebugDoc, doc.get());
  if (FProfiler) {
    // Cuts the four characters of ".xml": "abc.xml" has 7, the first 3 are kept, and the result is
    // "abc.Context.xml".
    WideString contextFile = fileName.substr(0, fileName.size() - 4) + u".Context.xml";
    PendingWrite(contextFile, Masked(FInput.Context().GetXML(u"Context")));
  }
  if (LogLevelDebug)
    TraceDebug(LogSettings, FTrace, u"TXMLService",
               u"CreateDocument.CreateDebugDoc Tavrik_DebugFileName[" + fileName + u"]");
  return doc;
}

TComPtr<IXMLCursor> TRequestDebugger::DebugDoc(bool create) {
  TComPtr<IXMLCursor> doc;
  if (Supports(FInput.Context().GetObject(names::kDebugDoc), doc)) return doc;
  // Without create a missing document stays missing, so leaving an item or saving the profile
  // never starts one.
  return create ? CreateDebugDoc() : nullptr;
}

// ---- the call tree -------------------------------------------------------------------

void TRequestDebugger::DebugStack(const WideString& ClassName, const WideString& Operation, const WideString& Name,
                                  bool Main, bool Summary) {
  // Entering an item means finding or adding it under the open item and making its ID the current
  // one; DebugUnstack moves back to the parent. The two calls must therefore come in pairs.
  if (!FDebug) return;
  try {
    TComPtr<IXMLCursor> doc = DebugDoc(true);
    if (!doc) {
      DebugLine(FTrace, u"DebugStack - DebugDoc is nil -> Exit");
      return;
    }
    if (ClassName == u"TXMLService") {
      TComPtr<IXMLCursor> services = ObtainChild(doc, u"XMLServices");
      // Services are listed once, compared in upper case, so "order" and "Order" share an entry.
      // StepID keeps the step at which the service was first entered.
      WideString key = UpperW(Name);
      if (!FindChild(services, u"XMLService", u"Name_", key)) {
        TComPtr<IXMLCursor> service = services->AppendChild(u"XMLService", WideString());
        service->AppendChild(u"Name", Name);
        service->AppendChild(u"Name_", key);
        service->AppendChild(u"StepID", FInput.Context().GetValue(names::kDebugStepID));
      }
    }
    WideString stackID = FInput.Context().GetValue(names::kDebugStackID);
    TComPtr<IXMLCursor> parent = FindItem(doc, stackID);
    if (!parent) {
      // An ID that is set but not found leaves the tree and the current ID as they are; only an
      // empty ID may fall back to Stack.
      if (!stackID.empty()) {
        DebugLine(FTrace, u"DebugStack - Cannot locate Item[ID=" + stackID + u"] -> Exit");
        return;
      }
      parent = doc->Select(u"Stack");
      if (parent->GetEOF()) throw Exception(u"the document has no Stack");
    }
    if (Summary) parent->SetValue(u"Summary", u"1");
    WideString id;
    // Only direct children are searched, and by name alone. Ten calls of one name from the same
    // item share one Item, which keeps the class and operation of the first, while a name that
    // calls itself gets a nested Item with its own ID.
    TComPtr<IXMLCursor> item = FindChild(parent, u"Item", u"Name", Name);
    if (!item) {
      item = parent->AppendChild(u"Item", WideString());
      // IDs count up over the whole document, not per parent: no value yet gives 0 + 1 = 1, and
      // "7" gives 8. FindItem and the statistics list need them unique.
      id = IntToStrW(ToInt(FInput.Context().GetValue(names::kDebugMaxStackID)) + 1);
      FInput.Context().SetValue(names::kDebugMaxStackID, id);
      item->AppendChild(u"ID", id);
      item->AppendChild(u"ClassName", ClassName);
      item->AppendChild(u"Operation", Operation);
      item->AppendChild(u"Name", Name);
      item->AppendChild(u"Main", Main ? u"1" : u"0");
    } else {
      id = item->GetValue(u"ID");
    }
    if (Summary) item->SetValue(u"Summary", u"1");
    FInput.Context().SetValue(names::kDebugStackID, id);
    if (FProfiler) {
      if (!FProfilerStats) FProfilerStats = std::make_unique<TWideStrings>();
      int i = FProfilerStats->IndexOf(id);
      // The list ties an item's ID to its statistics; the new object is freed in the destructor. A
      // repeated call finds the same object again and only sets a new start.
      if (i < 0) i = FProfilerStats->AddObject(id, new TStatsObject);
      static_cast<TStatsObject*>(FProfilerStats->GetObject(i))->Stats.Start = GetTicks();
    }
  } catch (...) {
    WarningLine(FTrace, u"DebugStack ClassName[" + ClassName + u"] Name[" + Name + u"] - Error: " + CurrentMessage());
  }
}

void TRequestDebugger::DebugUnstack() {
  if (!FDebug) return;
  try {
    TComPtr<IXMLCursor> doc = DebugDoc(false);
    if (!doc) {
      DebugLine(FTrace, u"DebugUnstack - DebugDoc is nil -> Exit");
      return;
    }
    WideString id = FInput.Context().GetValue(names::kDebugStackID);
    // The time is taken before the item is searched for in the tree, so that search is not counted
    // in it.
    if (FProfiler && FProfilerStats) {
      int i = FProfilerStats->IndexOf(id);
      if (i >= 0) {
        TStats& stats = static_cast<TStatsObject*>(FProfilerStats->GetObject(i))->Stats;
        UpdateStats(stats, stats.Start.load());
      }
    }
    TComPtr<IXMLCursor> item = FindItem(doc, id);
    if (!item) {
      DebugLine(FTrace, u"DebugUnstack - Cannot locate Item[ID=" + id + u"] -> Exit");
      return;
    }
    // With item 3 inside item 1 under Stack, leaving 3 makes "1" current, and leaving 1 reaches
    // Stack, which is no Item, so the ID becomes empty.
    TComPtr<IXMLCursor> parent = item->Select(u"..");
    if (parent->GetEOF()) {
      DebugLine(FTrace, u"DebugUnstack - Cannot locate ParentItem -> Exit");
      return;
    }
    FInput.Context().SetValue(names::kDebugStackID,
                              parent->GetName() == u"Item" ? parent->GetValue(u"ID") : WideString());
  } catch (...) {
    WarningLine(FTrace, u"DebugUnstack - Error: " + CurrentMessage());
  }
}

// ---- steps ------------------------------------------------------------------------------

void TRequestDebugger::DebugDump(IXMLInstruction* Instruction, const WideString& Event, IXMLCursor* OutputDoc,
                                 IXMLCursor* Node) {
  // The profiler keeps no steps, so its document has an empty Steps element.
  if (!FDebug || FProfiler) return;
  try {
    TComPtr<IXMLCursor> doc = DebugDoc(true);
    if (!doc) {
      DebugLine(FTrace, u"DebugDump - DebugDoc is nil -> Exit");
      return;
    }
    // This number names both the Step element and its files: step 3 writes "3.Context.xml" and
    // "3.OutputDoc.xml".
    WideString stepText = FInput.Context().GetValue(names::kDebugStepID);
    int64_t n = ToInt(stepText);
    if (n == 0) {
      DebugLine(FTrace, u"DebugDump - StepID[" + stepText + u"] is invalid -> Exit");
      return;
    }
    TComPtr<IXMLCursor> steps = doc->Select(u"Steps");
    if (steps->GetEOF()) throw Exception(u"the document has no Steps");
    TComPtr<IXMLCursor> step = steps->AppendChild(u"Step", WideString());
    step->AppendChild(u"ID", IntToStrW(n));
    if (Instruction) step->AppendChild(u"Instruction", Instruction->GetName());
    step->AppendChild(u"Event", Event);
    step->AppendChild(u"StackID", FInput.Context().GetValue(names::kDebugStackID));
    // Seconds on the tick counter, not a time of day, so the differences between steps are what
    // counts: 2500 ticks at 1000 a second give 2.5. A rate of 0 gives 0 instead of a division by
    // zero.
    double seconds = TicksPerSecond > 0 ? double(NowTicks()) / double(TicksPerSecond) : 0;
    step->AppendChild(u"Time", FormatSeconds(seconds));
    WideString folder = FInput.Context().GetValue(names::kDebugDir);
    PendingWrite(PathCombine(folder, IntToStrW(n) + u".Context.xml"), Masked(FInput.Context().GetXML(u"Context")));
    WideString outputFile = PathCombine(folder, IntToStrW(n) + u".OutputDoc.xml");
    if (OutputDoc) {
      // The mark is set before the XML is taken, so that it can show in the written file.
      if (Node) Node->SetAttribute(names::kExpanded, u"1");
      PendingWrite(outputFile, Masked(OutputDoc->GetNodeXML()));
    } else {
      try {
        // The folder is shared by runs of the same action, so a file left by an earlier run under
        // this number would pass for the output of this step.
        if (win::FileExists(outputFile)) win::DeleteFile(outputFile);
      } catch (...) {  // a stale debug file does not fail the request
        TraceSwallowed(u"TXMLRequest", u"DebugStep - DeleteFile");
      }
    }
    // Saved at every step, so the document on disk is current even if the request breaks off
    // later. The number rises only afterwards: a failed step keeps it, and the warning below
    // reports it.
    doc->Save(FInput.Context().GetValue(names::kDebugFileName));
    FInput.Context().SetValue(names::kDebugStepID, IntToStrW(n + 1));
  } catch (...) {
    WarningLine(FTrace, u"DebugDump - Error at StepID[" + FInput.Context().GetValue(names::kDebugStepID) + u"] " +
                            CurrentMessage());
  }
}

void TRequestDebugger::DebugStep(const WideString& ClassName, const WideString& Operation, const WideString& Name,
                                 bool Main, IXMLInstruction* Instruction, const WideString& Event,
                                 IXMLCursor* OutputDoc, IXMLCursor* Node) {
  if (!FDebug) return;
  // The step becomes an item of its own for the length of the dump, so the Step's StackID points
  // to it; the unstack then returns to the item that was open before.
  DebugStack(ClassName, Operation, Name, Main, true);
  DebugDump(Instruction, Event, OutputDoc, Node);  // never raises
  DebugUnstack();
}

void TRequestDebugger::DebugException(const WideString& Name, const WideString& Operation, IXMLInstruction* Instruction,
                                      IXMLCursor* OutputDoc, IXMLCursor* Node, const WideString& Message) {
  try {
    // The log file name doubles as the mark that an exception was already reported. When one error
    // passes through several handlers, the first report stays and the later ones return here.
    if (!FInput.Context().GetValue(names::kExceptionLogFileName).empty()) return;
    FInput.Context().SetValue(names::kExceptionLogFileName, UniqueFileName(u"yyyymmdd", u".log"));
    // A message already in the context is kept. These values are set even with the debugger off,
    // as only DebugStep below tests for that.
    if (FInput.Context().GetValue(names::kExceptionMessage).empty())
      FInput.Context().SetValue(names::kExceptionMessage, Message);
  } catch (...) {
    WarningLine(FTrace, u"DebugException - Error: " + CurrentMessage());
    return;
  }
  DebugStep(u"Exception", Operation, Name, true, Instruction, u"Exception", OutputDoc, Node);
}

void TRequestDebugger::DebugStepSimple(const WideString& Name, IXMLCursor* OutputDoc, IXMLCursor* Node) {
  DebugStep(u"Step", WideString(), Name, false, nullptr, WideString(), OutputDoc, Node);
}

// ---- the profiler document ---------------------------------------------------------------

void TRequestDebugger::SaveProfilerDoc(bool reraise) {
  if (!FDebug || !FProfiler) return;
  try {
    TComPtr<IXMLCursor> doc = DebugDoc(false);
    // No document means no item was ever recorded, so there is nothing to save and no empty file
    // is made.
    if (!doc) return;
    if (FProfilerStats) {
      for (TComPtr<IXMLCursor> item = doc->Select(u"//Item"); !item->GetEOF(); item->Next()) {
        // Joins the times to the tree through the item ID. Items without statistics are left as
        // they are.
        int i = FProfilerStats->IndexOf(item->GetValue(u"ID"));
        if (i >= 0)
          StatsToXML(item, WideString(), static_cast<TStatsObject*>(FProfilerStats->GetObject(i))->Stats, true);
      }
    }
    doc->Save(FInput.Context().GetValue(names::kDebugFileName));
  } catch (...) {
    WarningLine(FTrace, u"SaveProfilerDoc - " + CurrentMessage());
    // The warning is written in either case; reraise only decides whether the caller sees the
    // error as well.
    if (reraise) throw;
  }
}
