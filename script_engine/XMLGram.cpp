/*
 * Builds a tree of instruction objects from a script's elements and runs it over an input and an
 * output document inside database transactions. Prepare comes before Process: it binds the
 * collection, which supplies the request, the databases and the hooks, and fills the tree, the
 * data sources and the script events. Process starts the transactions, fires BeforeXMLGram, runs
 * the top-level instructions in order, fires AfterXMLGram and commits; a failure leads to
 * rollback, OnCompensate and OnAbort. TXMLGramTreeChange and ReadInstructions keep readers on
 * other threads away from a tree that is being changed, and UnPrepare takes the preparation back.
 */
#include "script_engine/XMLGram.h"

#include <algorithm>

#include "data_access/DacDatabase.h"
#include "foundation/ConfigCheck.h"
#include "foundation/Errors.h"
#include "foundation/ServerServices.h"
#include "platform/com/TypeLib.h"
#include "script_engine/XMLGramCheck.h"
#include "script_engine/XMLGramSupport.h"

using namespace gram;

// The name serves three purposes: it finds the event in the script's root element, forms the hook
// signature after the service name, and labels the event in traces and debug dumps. Changing a
// text here therefore changes which scripts and hooks are found.
const char16_t* GramEventName(TGramEvent event) {
  switch (event) {
    case geBeforeXMLGram:
      return u"BeforeXMLGram";
    case geAfterXMLGram:
      return u"AfterXMLGram";
    case geOnAbort:
      return u"OnAbort";
    case geOnCompensate:
      return u"OnCompensate";
  }
  return u"";
}

// ---- life -------------------------------------------------------------------------------

TXMLGram::TXMLGram()
    : TAutoIntfObject(GetStdXMLTypeLib(), IXMLGram::IID), FInstructions(std::make_unique<TXMLInstructions>()) {
  AddRef();  // the self-reference, released by Free
}

TXMLGram::~TXMLGram() {
  // An exception that left a destructor would end the process, so a failure to free the
  // instructions is only traced.
  try {
    FInstructions->FreeAll();
  } catch (...) {
    TraceSwallowed(u"TXMLGram", u"Destroy - FreeAll");
  }
}

void TXMLGram::Free() {
  AddFailureContext([&] { UnPrepare(); },
                    [&] {
                      // The line is made while this object is still there.
                      const WideString context = u"TXMLGram.Destroy - Name=" + FName;
                      // The failure path gives up the self-reference itself, because the Release
                      // at the end of Free is reached only when UnPrepare succeeds. Either way it
                      // is released once.
                      Release();
                      ReRaiseCurrentWithContext(context);
                    });
  Release();
}

void TXMLGram::UnPrepare() {
  // Both paths leave the same state: no instructions, no collection and no data sources. On
  // failure the line is logged before the collection is dropped, since Log gets its request from
  // the collection.
  TXMLGramTreeChange change(this);
  try {
    FInstructions->FreeAll();
  } catch (...) {
    FInstructions->Clear();
    Log(NameLine(u"TXMLGram.UnPrepare"));
    FXMLCollection = nullptr;
    FDataSources.Clear();
    throw;
  }
  FXMLCollection = nullptr;
  FDataSources.Clear();
}

// ---- readers on other threads ----------------------------------------------------------------

void TXMLGram::ReadInstructions(const std::function<void(const TXMLInstructions&)>& Reader) {
  // A thread that is changing the tree already holds the guard exclusively, and taking it again as
  // a reader would block that thread on itself. Only the thread itself ever stores its own id, so
  // the comparison cannot be wrongly true for another thread.
  if (FTreeWriter.load() == std::this_thread::get_id()) {
    Reader(*FInstructions);
    return;
  }
  std::shared_lock lock(FTreeGuard);
  Reader(*FInstructions);
}

// A gram of another class, or none, casts to null, and the change object then does nothing.
TXMLGramTreeChange::TXMLGramTreeChange(IXMLGram2* Gram) : TXMLGramTreeChange(dynamic_cast<TXMLGram*>(Gram)) {}

TXMLGramTreeChange::TXMLGramTreeChange(TXMLGram* Gram) : FGram(Gram) {
  if (!FGram) return;
  // Changes nest on one thread: only the outermost takes the guard, the inner ones just raise the
  // depth. When Prepare runs inside a caller's change the depth goes 1, 2, 1, 0, and the guard is
  // released at 0. The depth needs no atomic type because it is touched only while the guard is
  // held exclusively.
  if (FGram->FTreeWriter.load() != std::this_thread::get_id()) {
    FGram->FTreeGuard.lock();
    FGram->FTreeWriter.store(std::this_thread::get_id());
  }
  ++FGram->FTreeDepth;
}

TXMLGramTreeChange::~TXMLGramTreeChange() {
  if (!FGram || --FGram->FTreeDepth > 0) return;
  // The id is cleared while the guard is still held. After the unlock another writer could already
  // have stored its own id, and clearing it then would make that thread lock the guard a second
  // time.
  FGram->FTreeWriter.store(std::thread::id());
  FGram->FTreeGuard.unlock();
}

// ---- helpers ------------------------------------------------------------------------------

TComPtr<IXMLRequest> TXMLGram::CurrentRequest() const {
  return FXMLCollection ? FXMLCollection->GetXMLRequest() : nullptr;
}

// Called from failure handlers, where a new exception would take the place of the one being
// reported. Getting the request can fail as well, so it lies inside the try.
void TXMLGram::Log(const WideString& text) const noexcept {
  try {
    LogError(CurrentRequest().get(), text);
  } catch (...) {  // the line is lost; the caller never raises from logging
    TraceSwallowed(u"TXMLGram", u"Log");
  }
}

WideString TXMLGram::NameLine(std::u16string_view method) const {
  return WideString(method) + u" - Name=" + FName + u" - FileName=" + ShownPath(FileName);
}

// ---- preparing ------------------------------------------------------------------------------

void TXMLGram::AddDataSource(const WideString& Name) {
  // Each name is listed once, so StartTransactions does not start a second transaction for the
  // same name. Blank names are ignored here; only Prepare adds one, by going to the list directly.
  if (TrimW(Name).empty() || FDataSources.IndexOf(Name) >= 0) return;
  FDataSources.Add(Name);
}

void TXMLGram::Prepare(IXMLCollection2* Collection, IXMLCursor* Root) {
  TXMLGramTreeChange change(this);
  AddFailureContext(
      [&] {
        // Bound first, because the request used by the traces and log lines below is reached
        // through the collection.
        FXMLCollection = Collection;
        FDataSources.Clear();
        if (Root) {
          FName = Root->GetValue(u"@name");
          if (TrimW(FName).empty()) FName = Root->GetValue(u"@Name");
          // The loop covers the four events, whose codes also index ScriptEvents, FHooks and
          // FEventStats. A script event that already has a method name is kept, so the document
          // fills only the ones still unset.
          for (int e = 0; e < 4; ++e)
            if (ScriptEvents[e].MethodName.empty())
              GramInitEvent(Root, FXMLPath, GramEventName(TGramEvent(e)), ScriptEvents[e], true);
          // The check precedes the building of the tree, so a script with a fatal problem fails
          // before any instruction is created.
          CheckScript(Root);
          PrepareFromDOMElement(Root, FInstructions.get(), nullptr);
        }
        // Hooks are looked up by service name and event, for example "Orders.BeforeXMLGram" for
        // the service "Orders". The answer is kept, so an event with no handler, script or hook
        // can return early without another search.
        for (int e = 0; e < 4; ++e) FHooks[e] = FindHooks(FServiceName + u"." + GramEventName(TGramEvent(e)));
        if (TrimW(FName).empty()) FName = FServiceName;
        // This must follow the building of the tree, when it is known whether any data source was
        // named. If none was, the single blank name still has StartTransactions ask the collection
        // for a database; a gram prepared without a root gets no entry at all.
        if (FDataSources.Count() == 0 && Root) FDataSources.Add(WideString());
      },
      [&] { Log(NameLine(u"TXMLGram.Prepare")); });
}

// A script that names an instruction no one knows cannot run as written:
// its problems are reported once for each version of its file, and its
// preparation fails with the first that is fatal, so that every request
// to it fails with the same text.
void TXMLGram::CheckScript(IXMLCursor* Root) {
  const TConfigProblems problems = CheckGramDocument(Root, FileName);
  if (problems.empty()) return;
  // Problems that are not fatal are only reported, and preparation goes on. Without a file name
  // nothing is reported, but a fatal problem still fails below.
  if (!FileName.empty()) ReportConfigProblems(problems);
  for (const TConfigProblem& problem : problems)
    if (problem.Fatal) throw Exception(ProblemText(problem));
}

// Walks the script depth first. The top call passes the gram's own list and no owner; each nested
// call passes no list but the owner, whose child list is obtained only once a first child
// instruction has been prepared. One of the two must therefore be given.
void TXMLGram::PrepareFromDOMElement(IXMLCursor* Element, TXMLInstructions* List, TXMLInstruction* Owner) {
  if (!Element) return;
  AddFailureContext(
      [&] {
        WideString tags = InstructionTagUnion();
        if (tags.empty()) return;
        TComPtr<IXMLCursor> children = Element->Select(tags);
        for (; !children->GetEOF(); children->Next()) {
          WideString tag = children->GetName();
          TraceAt(4, CurrentRequest().get(), u"TXMLGram", [&] { return FName + u" PrepareFromDOMElement - " + tag; });
          const TXMLInstructionClass* cls = FindInstructionClass(tag);
          if (!cls) continue;
          TXMLInstruction* instruction = cls->Create();
          TXMLInstructions* target = List;
          bool added = false;
          try {
            instruction->SetXMLGram(this);
            // The instruction gets a cursor of its own on the element, apart from the one that
            // drives this loop.
            TComPtr<IXMLCursor> element = children->Select(u".");
            static_cast<IXMLInstruction*>(instruction)->PrepareFromDOMElement(element.get());
            // Kept in List, so that the following siblings go into the same child list.
            if (!List) List = target = Owner->ObtainChildren();
            target->AddObject(instruction->GetName(), instruction);
            added = true;
            // The instruction is already in its list when its children are prepared. If a child
            // fails, the inner call removes and frees that child first, then this level does the
            // same with the parent, and so on up to the top.
            PrepareFromDOMElement(element.get(), nullptr, instruction);
          } catch (...) {
            if (added) {
              // Searched by object and not by name, since another instruction in the list may bear
              // the same name. The entry goes before the object is freed, so the list never holds
              // a pointer to a freed instruction.
              int i = target->IndexOfObject(instruction);
              if (i >= 0) target->Delete(i);
            }
            instruction->Free();
            throw;
          }
        }
      },
      [&] { Log(u"TXMLGram.Prepare.PrepareFromDOMElement"); });
}

// ---- running ---------------------------------------------------------------------------------

void TXMLGram::Process(IXMLCursor* InputDoc, IXMLCursor* OutputDoc) {
  if (!FInstructions) return;
  TEventTimer timer;
  TComPtr<IXMLRequest> request = CurrentRequest();
  TComPtr<IXMLContext> context = request ? request->GetContext() : nullptr;
  AddFailureContext(
      [&] {
        TCallStackLine line(request.get(), u"TXMLGram.Process");
        FInputDoc.Assign(InputDoc);
        FOutputDoc.Assign(OutputDoc);
        // Belongs to this one run: it remembers the databases found at the start, so that commit
        // and rollback address the same objects.
        TRunDatabases databases;
        try {
          try {
            // Starting lies inside the inner try: if the second database cannot be opened, the
            // transaction already begun on the first is rolled back.
            StartTransactions(databases);
            bool skip = false;
            DoGramEvent(geBeforeXMLGram, &skip);
            if (!skip) {
              ProcessXMLInstructions(FInstructions.get(), context.get(), InputDoc, OutputDoc);
              DoGramEvent(geAfterXMLGram, nullptr);
            }
          } catch (...) {
            // RollbackTransactions also fires OnCompensate, so that event comes before OnAbort,
            // and both come after the databases were rolled back.
            RollbackTransactions(databases);
            HandleFailureEvent(geOnAbort);
            throw;
          }
        } catch (...) {
          CommitTransactions(false, databases);
          throw;
        }
        CommitTransactions(true, databases);
      },
      [&] {
        timer.Book(FProcessStats);
        Log(NameLine(u"TXMLGram.Process"));
      });
  timer.Book(FProcessStats);
}

// (A database stays with its collection while the collection lives: a
// name names the same one for the whole run.)
TDacDatabase* TXMLGram::RunDatabase(const TRunDatabases& Found, int Index) {
  // The lookup by name covers entries that StartTransactions did not fill: Found is still empty
  // when it failed early, and a data source added during the run lies beyond its end, such as
  // index 2 when two were found. The result can be null, and the caller must have checked that
  // there is a collection.
  if (size_t(Index) < Found.size() && Found[size_t(Index)]) return Found[size_t(Index)];
  return FXMLCollection->FindDatabase(FDataSources.Get(Index));
}

void TXMLGram::StartTransactions(TRunDatabases& Found) {
  if (!FXMLCollection) return;
  TComPtr<IXMLRequest> request = CurrentRequest();
  TCallStackLine line(request.get(), u"TXMLGram.Process.StartTransactions");
  // Found runs parallel to FDataSources, entry for entry; a name without a database keeps its
  // null.
  Found.assign(size_t(FDataSources.Count()), nullptr);
  for (int i = 0; i < FDataSources.Count(); ++i) {
    const WideString source = FDataSources.Get(i);
    AddFailureContext(
        [&] {
          TDacDatabase* database = FXMLCollection->FindDatabase(source);
          if (!database) return;  // on to the next data source
          // Noted before the database is opened, so a rollback after a failed open still finds it
          // here.
          Found[size_t(i)] = database;
          if (!database->Connected()) {
            AddFailureContext(
                [&] {
                  TCallStackLine open(request.get(), u"Before Database.Open - " + source);
                  database->Open();
                },
                [&] { Log(u"TXMLGram.Process.StartTransactions - Open DataSource - DataSource=" + source); });
          }
          TCallStackLine start(request.get(), u"Before Database.StartTransaction - " + source);
          database->StartTransaction();
        },
        [&] { Log(u"TXMLGram.Process.StartTransactions - DataSource=" + source); });
  }
}

// After a run that failed, every error is dropped: the run's own failure is
// the one reported. After a run that succeeded, a data source whose commit
// fails is rolled back, the others are still committed, and the first
// failure fails the run: nothing is answered as done that was not stored.
void TXMLGram::CommitTransactions(bool Succeeded, const TRunDatabases& Found) {
  if (!FXMLCollection) return;
  std::unique_ptr<Exception> failure;
  try {
    TComPtr<IXMLRequest> request = CurrentRequest();
    TCallStackLine line(request.get(), u"TXMLGram.Process.CommitTransactions");
    for (int i = 0; i < FDataSources.Count(); ++i) {
      TDacDatabase* database = nullptr;
      try {
        database = RunDatabase(Found, i);
        if (database) database->Commit();
      } catch (const Exception& e) {
        // Only the first failure is kept, as a clone, because the exception caught here ends with
        // this handler while the loop goes on. With sources A, B and C and a failing commit on B,
        // B is rolled back, C is still committed, and B's failure is raised after the loop; A and
        // C stay stored.
        if (Succeeded && !failure) failure = e.CloneWithMessage(e.Message());
        if (database) {
          try {
            database->Rollback();
          } catch (...) {  // the commit's failure is the one reported
            TraceSwallowed(u"TXMLGram", u"CommitTransactions - Rollback");
          }
        }
      } catch (...) {
        if (Succeeded && !failure) failure = std::make_unique<Exception>(CurrentExceptionMessage());
      }
    }
  } catch (...) {  // without the request the commits are not made; the run's own failure is the one reported
    TraceSwallowed(u"TXMLGram", u"CommitTransactions");
  }
  if (failure) failure->Raise();
}

void TXMLGram::RollbackTransactions(const TRunDatabases& Found) {
  if (FXMLCollection) {
    TComPtr<IXMLRequest> request;
    try {
      request = CurrentRequest();
    } catch (...) {  // the rollback runs without the request's call stack
      TraceSwallowed(u"TXMLGram", u"RollbackTransactions - CurrentRequest");
    }
    TCallStackLine line(request.get(), u"TXMLGram.Process.RollbackTransactions");
    for (int i = 0; i < FDataSources.Count(); ++i) {
      try {
        if (TDacDatabase* database = RunDatabase(Found, i)) database->Rollback();
      } catch (...) {  // the other databases are still rolled back; the run's own failure is the one reported
        TraceSwallowed(u"TXMLGram", u"RollbackTransactions - Rollback");
      }
    }
  }
  // Outside the test for a collection, so OnCompensate is handled even for a gram that has none.
  HandleFailureEvent(geOnCompensate);
}

// BeforeXMLGram (Skip given) and AfterXMLGram: handler, script, hooks.
void TXMLGram::DoGramEvent(TGramEvent event, bool* Skip) {
  const WideString e = GramEventName(event);
  TComPtr<IXMLRequest> request = CurrentRequest();
  IXMLRequest* req = request.get();
  TDebugItem step(req, u"Step", WideString(), e);
  // The step is dumped before the early return below, so the debug output gets it even when
  // nothing handles the event.
  step.Dump(nullptr, e, FOutputDoc.get());
  const bool before = event == geBeforeXMLGram;
  const bool hasHandler = before ? bool(BeforeXMLGram) : bool(AfterXMLGram);
  const TScriptEvent& script = ScriptEvents[event];
  if (!hasHandler && script.MethodName.empty() && !FHooks[event]) return;
  try {
    TCallStackLine line(req, NameLine(u"TXMLGram.Do" + e));
    bool ignored = false;
    // AfterXMLGram passes no Skip, so the code below works on a local flag that nobody reads.
    bool& skip = Skip ? *Skip : ignored;
    if (before) FSkip = skip;
    if (hasHandler) {
      TEventTimer timer;
      TDebugItem code(req, u"Event", WideString(), u"Code");
      if (before) {
        BeforeXMLGram(this, this, FInputDoc.get(), FOutputDoc.get(), skip);
      } else {
        AfterXMLGram(this, this, FInputDoc.get(), FOutputDoc.get());
      }
      code.Dump(nullptr, e, FOutputDoc.get());
      timer.Book(FEventStats[event]);
    }
    // When this answers true, neither the script nor the hooks run.
    if (before && SkipDecided(skip, FSkip)) return;
    if (!script.MethodName.empty()) {
      TEventTimer timer;
      TDebugItem item(req, u"Event", WideString(), u"Script");
      // A script cannot write to the bool reference that a code handler gets. It receives the gram
      // as its first argument instead, and the decision travels through FSkip: set here from the
      // current state and read back after the call.
      if (before) FSkip = skip;
      TraceAt(4, req, u"TXMLGram", [&] { return FName + u" Do" + e + u" Script"; });
      GramScriptInvoke(
          FXMLCollection.get(), script,
          {Variant(static_cast<IDispatch*>(static_cast<IXMLGram*>(this))),
           Variant(static_cast<IDispatch*>(FInputDoc.get())), Variant(static_cast<IDispatch*>(FOutputDoc.get()))});
      if (before) skip = FSkip;
      item.Dump(nullptr, e, FOutputDoc.get());
      timer.Book(FEventStats[event]);
    }
    if (FXMLCollection) {
      const WideString signature = FServiceName + u"." + e;
      TComPtr<IXMLContext> context = req ? req->GetContext() : nullptr;
      // Hooks answer through a context value, for example "Orders.BeforeXMLGram.Skip". It is
      // cleared first, so that a "1" left by an earlier run in the same context does not skip this
      // one. Only "1" counts, and a hook can ask for a skip but not withdraw one already decided.
      if (before && context) context->Set_Values(signature + u".Skip", WideString());
      FXMLCollection->ExecuteHooks(signature, FInputDoc.get(), FOutputDoc.get());
      if (before && context && context->Get_Values(signature + u".Skip") == u"1") skip = true;
    }
  } catch (...) {
    WideString message = CurrentMessage();
    if (TComPtr<IXMLRequest2> r2 = Request2(req); r2 && r2->GetDebug())
      r2->DebugException(e, WideString(), nullptr, FOutputDoc.get(), nullptr, message);
    Log(NameLine(u"TXMLGram.Do" + e));
    TraceAt(1, req, u"TXMLGram", [&] { return FName + u" Do" + e + u" Exception: " + message; });
    throw;
  }
}

// OnAbort and OnCompensate, from the failure path of Process.
void TXMLGram::HandleFailureEvent(TGramEvent event) {
  const WideString e = GramEventName(event);
  const WideString method = event == geOnAbort ? u"TXMLGram.HandleAbort" : u"TXMLGram.HandleCompensate";
  TComPtr<IXMLRequest> request;
  try {
    request = CurrentRequest();
  } catch (...) {  // the event runs without the request's call stack
    TraceSwallowed(u"TXMLGram", u"HandleFailureEvent - CurrentRequest");
  }
  IXMLRequest* req = request.get();
  TDebugItem step(req, u"Step", WideString(), e);
  step.Dump(nullptr, e, FOutputDoc.get());
  const TXMLAbortEvent& handler = event == geOnAbort ? OnAbort : OnCompensate;
  const TScriptEvent& script = ScriptEvents[event];
  if (!handler && script.MethodName.empty() && !FHooks[event]) return;
  TEventTimer timer;
  // Handler, script and hooks run in this order, and a failure in one keeps the later ones from
  // running. The time is booked on both paths, since the line after this call is not reached on
  // failure.
  AddFailureContext(
      [&] {
        TCallStackLine line(req, NameLine(method));
        if (handler) {
          TDebugItem code(req, u"Event", WideString(), u"Code");
          handler(this, this, FInputDoc.get(), FOutputDoc.get());
        }
        if (!script.MethodName.empty()) {
          TDebugItem item(req, u"Event", WideString(), u"Script");
          GramScriptInvoke(
              FXMLCollection.get(), script,
              {Variant(static_cast<IDispatch*>(static_cast<IXMLGram*>(this))),
               Variant(static_cast<IDispatch*>(FInputDoc.get())), Variant(static_cast<IDispatch*>(FOutputDoc.get()))});
        }
        if (FXMLCollection) FXMLCollection->ExecuteHooks(FServiceName + u"." + e, FInputDoc.get(), FOutputDoc.get());
      },
      [&] {
        timer.Book(FEventStats[event]);
        Log(NameLine(method));
      });
  timer.Book(FEventStats[event]);
}

void TXMLGram::ProcessXMLInstructions(TXMLInstructions* Instructions, IXMLContext* /*Context*/, IXMLCursor* Input,
                                      IXMLCursor* Output) {
  if (!Instructions) return;
  TComPtr<IXMLRequest> request = CurrentRequest();
  AddFailureContext(
      [&] {
        TCallStackLine line(request.get(), u"TXMLGram.ProcessXMLInstructions");
        TComPtr<IXMLRequest2> request2 = Request2(request.get());
        // The count is taken once: instructions appended while the list runs are not part of this
        // pass, and the list must not shrink meanwhile.
        const int count = Instructions->Count();
        for (int i = 0; i < count; ++i) {
          // Asked before each instruction, so that a kill takes effect between two of them and not
          // only at the end of the list.
          CheckRequestKilled(request2.get(), u"TXMLGram.ProcessXMLInstructions");
          ExecuteXMLInstruction(Instructions->Items(i), Input, Output);
        }
      },
      [&] { Log(NameLine(u"TXMLGram.ProcessXMLInstructions")); });
}

void TXMLGram::ExecuteXMLInstruction(IXMLInstruction* Instruction, IXMLCursor* Input, IXMLCursor* Output) {
  if (!Instruction) return;
  TComPtr<IXMLRequest> request = CurrentRequest();
  CheckRequestKilled(Request2(request.get()).get(), u"TXMLGram.ExecuteXMLInstruction");
  TCallStackLine line(request.get(), u"TXMLGram.ExecuteXMLInstruction - " + Instruction->GetOperation() + u" " +
                                         Instruction->GetName());
  // Read once, so that SaveContext and RestoreContext stay paired even if the instruction changes
  // the property while it runs. The restore is made on failure too, before the exception goes on
  // to the failure events.
  const bool preserve = Instruction->GetPreserveContext();
  if (preserve && request) request->SaveContext();
  try {
    // Taken after SaveContext, so the instruction works on the context that the request holds from
    // then on.
    TComPtr<IXMLContext> context = request ? request->GetContext() : nullptr;
    Instruction->Process(context.get(), Input, Output);
  } catch (...) {
    if (preserve && request) request->RestoreContext();
    throw;
  }
  if (preserve && request) request->RestoreContext();
}

// Runs a single instruction without the frame that Process gives: no transactions are started or
// committed and no gram events are fired. The two documents replace those of an earlier run.
void TXMLGram::ProcessXMLInstruction(IXMLInstruction* Instruction, IXMLCursor* InputDoc, IXMLCursor* OutputDoc) {
  if (!FInstructions) return;
  AddFailureContext(
      [&] {
        FInputDoc.Assign(InputDoc);
        FOutputDoc.Assign(OutputDoc);
        ExecuteXMLInstruction(Instruction, InputDoc, OutputDoc);
      },
      [&] {
        Log(NameLine(u"TXMLGram.ProcessXMLInstruction") + u" - XMLInstruction=" +
            (Instruction ? Instruction->GetName() : WideString()));
      });
}

// Follows a dotted path down the tree, one name for each level. "Load.Rows" looks up "Load" among
// the top-level instructions and then "Rows" among its children; a missing name, or an instruction
// without a child list, gives null.
TComPtr<IXMLInstruction> TXMLGram::FindInstruction(const WideString& Path) {
  TXMLInstructions* list = FInstructions.get();
  WideString rest = Path;
  for (;;) {
    WideString segment;
    size_t dot = rest.find(u'.');
    if (dot == WideString::npos) {
      segment = rest;
      rest.clear();
    } else {
      segment = rest.substr(0, dot);
      rest = rest.substr(dot + 1);
    }
    if (!list) return nullptr;
    int i = list->IndexOf(segment);
    if (i < 0) return nullptr;
    TXMLInstruction* found = list->Items(i);
    // Nothing left after the dot counts as the end of the path, so "Load." finds the same
    // instruction as "Load".
    if (rest.empty()) return TComPtr<IXMLInstruction>(static_cast<IXMLInstruction*>(found));
    list = found->Children();
  }
}
