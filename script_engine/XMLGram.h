// The XMLGram interpreter: the process-wide registry of instruction classes
// and TXMLGram, one prepared script.
//
// A service creates its gram, sets the service name, base folder, file
// name, handlers and script events, calls Prepare with the script's root
// element, then Process once per request: the gram opens a transaction on
// every data source the script declared, fires BeforeXMLGram, runs its
// instruction tree in document order, fires AfterXMLGram and commits; on a
// failure it rolls back, fires OnCompensate and OnAbort, commits (commit
// errors ignored) and fails. Every layer writes one line to the request
// log and lets the exception continue, so the log reads innermost first.
//
// Lifetime: like instructions, a gram holds a reference to itself from its
// creation and is freed by its owner with Free.
//
// Threads: a gram is prepared, run and unprepared by the thread that holds
// its collection, one request at a time. Readers on other threads (the
// statistics pages, which merge the figures of every collection of a pool)
// walk the instruction tree only through ReadInstructions: the tree is
// built, freed and changed only under TXMLGramTreeChange, which waits for
// those readers, and they for it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/HandBack.h"
#include "foundation/Stats.h"
#include "platform/win/WideStrings.h"
#include "script_engine/XMLGramEvents.h"
#include "script_engine/XMLInstruction.h"

class TDacDatabase;

// ---- the registry ------------------------------------------------------------------
using TXMLInstructionFactory = std::function<TXMLInstruction*()>;

struct TXMLInstructionClass : TObject {
  WideString ClassName;
  TXMLInstructionFactory Create;
};

// Registers a class under its tag: the class name without a leading "T"
// (or "t"). Fails with "XMLGram.RegisterClass - ClassName is empty" and
// "XMLGram.RegisterClass - Class already registered " + tag.
void RegisterClass(const WideString& ClassName, TXMLInstructionFactory Create);
template <class T>
void RegisterClass() {
  RegisterClass(WideString(T::ClassName), [] { return static_cast<TXMLInstruction*>(new T()); });
}
// The class of a tag (case-insensitive), or none.
const TXMLInstructionClass* FindInstructionClass(const WideString& Tag);
// Every registered tag in registration order, separated by " | ".
WideString InstructionTagUnion();
// The registered tags, in order.
std::vector<WideString> InstructionTags();

// Registers the instruction classes of the script engine. The registry
// runs it once, before its first use (a static library drops
// self-registering objects that nothing refers to); each instruction unit
// adds its line there.
void RegisterBuiltInInstructions();

// ---- the gram ----------------------------------------------------------------------
enum TGramEvent : int { geBeforeXMLGram, geAfterXMLGram, geOnAbort, geOnCompensate };
// "BeforeXMLGram", "AfterXMLGram", "OnAbort", "OnCompensate"
const char16_t* GramEventName(TGramEvent event);

// The gram is the Sender of its own events.
class TXMLGram : public TAutoIntfObject<DualImpl<IXMLGram>, IXMLGram2>, public TObject, public IXMLGramSource {
 public:
  TXMLGram();
  // UnPrepare, then the self-reference is released. A failure is raised
  // again with "TXMLGram.Destroy - Name=" + Name.
  void Free();
  // Frees the instruction tree, drops the collection and empties the data
  // sources; names, handlers and script events stay.
  virtual void UnPrepare();

  // ---- IXMLGram ----
  TComPtr<IXMLInstruction> FindInstruction(const WideString& Path) override;
  void Process(IXMLCursor* InputDoc, IXMLCursor* OutputDoc) override;
  void ProcessXMLInstruction(IXMLInstruction* Instruction, IXMLCursor* InputDoc, IXMLCursor* OutputDoc) override;
  TComPtr<IXMLCursor> GetInputDoc() override { return FInputDoc.Ref(); }
  TComPtr<IXMLCursor> GetOutputDoc() override { return FOutputDoc.Ref(); }
  bool GetReservedFlag() override { return false; }
  WideString GetName() override { return FName; }
  bool GetSkip() override { return FSkip; }
  void SetSkip(bool Value) override { FSkip = Value; }

  // ---- IXMLGram2 ----
  void AddDataSource(const WideString& Name) override;
  void ExecuteXMLInstruction(IXMLInstruction* Instruction, IXMLCursor* Input, IXMLCursor* Output) override;
  void Prepare(IXMLCollection2* Collection, IXMLCursor* Root) override;
  void ProcessXMLInstructions(TXMLInstructions* Instructions, IXMLContext* Context, IXMLCursor* Input,
                              IXMLCursor* Output) override;
  TComPtr<IXMLCollection2> GetXMLCollection() override { return FXMLCollection; }
  const TXMLInstructionEvent* GetBeforeInstruction() override { return &BeforeInstruction; }
  const TXMLInstructionEvent* GetBeforeInternalInstruction() override { return &BeforeInternalInstruction; }
  const TXMLInstructionEvent* GetAfterInternalInstruction() override { return &AfterInternalInstruction; }
  const TXMLInstructionEvent* GetAfterInstruction() override { return &AfterInstruction; }
  const TFindEventHandler* GetFindEventHandler() override { return &FindEventHandler; }
  WideString GetXMLPath() override { return FXMLPath; }
  WideString GetServiceName() override { return FServiceName; }
  void SetXMLPath(const WideString& Value) override { FXMLPath = Value; }
  void SetServiceName(const WideString& Value) override { FServiceName = Value; }

  // ---- set by the owner before Prepare ----
  WideString FileName;
  const WideString& GetGramFileName() const override { return FileName; }
  TBeforeXMLGramEvent BeforeXMLGram;
  TAfterXMLGramEvent AfterXMLGram;
  TXMLAbortEvent OnAbort;
  TXMLCompensateEvent OnCompensate;
  TXMLInstructionEvent BeforeInstruction, BeforeInternalInstruction, AfterInternalInstruction, AfterInstruction;
  TFindEventHandler FindEventHandler;
  // Script bindings of the gram events; Prepare reads the root's Events for
  // those still without a MethodName.
  TScriptEvent ScriptEvents[4];

  // Runs Reader on the instruction tree, which no Prepare, UnPrepare or
  // change at run time frees or reshapes meanwhile. For threads other than
  // the one that holds the gram's collection; Reader only reads.
  void ReadInstructions(const std::function<void(const TXMLInstructions&)>& Reader);

  // ---- state ----
  // The tree, for the thread that holds the gram's collection.
  TXMLInstructions& Instructions() const { return *FInstructions; }
  const TWideStrings& DataSources() const { return FDataSources; }
  bool HookFlag(TGramEvent e) const { return FHooks[e]; }
  TStats& Stats(TGramEvent e) { return FEventStats[e]; }
  TStats& ProcessStats() { return FProcessStats; }

 protected:
  ~TXMLGram() override;

 private:
  void PrepareFromDOMElement(IXMLCursor* Element, TXMLInstructions* List, TXMLInstruction* Owner);
  // Raises the first fatal problem of the script (XMLGramCheck.h).
  void CheckScript(IXMLCursor* Root);
  // The databases of the data sources, by position, as one run found them
  // (nullptr: not found, or not looked for yet); the run's commit or
  // rollback takes them from there instead of looking for them again.
  using TRunDatabases = std::vector<TDacDatabase*>;
  TDacDatabase* RunDatabase(const TRunDatabases& Found, int Index);
  void StartTransactions(TRunDatabases& Found);
  // Raises the first failed commit when Succeeded (the run went through).
  void CommitTransactions(bool Succeeded, const TRunDatabases& Found);
  void RollbackTransactions(const TRunDatabases& Found);
  void DoGramEvent(TGramEvent event, bool* Skip);
  void HandleFailureEvent(TGramEvent event);
  TComPtr<IXMLRequest> CurrentRequest() const;
  void Log(const WideString& text) const noexcept;
  // " - Name=" + Name + " - FileName=" + FileName, after a method's name.
  WideString NameLine(std::u16string_view method) const;

  friend class TXMLGramTreeChange;
  // Held exclusively by the gram's own thread while it changes the tree,
  // shared by the readers of ReadInstructions. FTreeWriter is the thread
  // holding it exclusively (re-entered FTreeDepth times).
  std::shared_mutex FTreeGuard;
  std::atomic<std::thread::id> FTreeWriter{};
  int FTreeDepth = 0;

  TStats FEventStats[4];
  TStats FProcessStats;
  TWideStrings FDataSources;
  bool FHooks[4] = {false, false, false, false};
  // The documents of the last run, kept after it; the next run is often on
  // another thread, and the thread that stored them frees them.
  THandedRef<IXMLCursor> FInputDoc;
  THandedRef<IXMLCursor> FOutputDoc;
  WideString FName;
  bool FSkip = false;
  TComPtr<IXMLCollection2> FXMLCollection;
  std::unique_ptr<TXMLInstructions> FInstructions;
  WideString FXMLPath;
  WideString FServiceName;
};

// Keeps the readers of a gram's tree (TXMLGram::ReadInstructions) waiting
// while the gram's own thread builds, frees or changes the tree: the
// instructions, their queries and statements. Re-entrant on that thread.
// Nothing is held for a gram that is not a TXMLGram (or none).
class TXMLGramTreeChange {
 public:
  explicit TXMLGramTreeChange(IXMLGram2* Gram);
  explicit TXMLGramTreeChange(TXMLGram* Gram);
  ~TXMLGramTreeChange();
  TXMLGramTreeChange(const TXMLGramTreeChange&) = delete;
  TXMLGramTreeChange& operator=(const TXMLGramTreeChange&) = delete;

 private:
  TXMLGram* FGram = nullptr;
};
