// The ID generator: named generators handing out identifiers (counters kept
// in the generator file or in memory, GUIDs, values of a remote generator
// over HTTP), one process-wide object created by the host at start-up and
// shared with scripts as "TavrikGenerator", and the GenID instruction,
// which writes new identifiers into context values.
//
// The generator file:
//   <Generators>
//     <Generator><Name>ORDER</Name><Kind>Counter</Kind><Current>41</Current></Generator>
//     <Generator><Name>KEY</Name><Kind>GUID</Kind></Generator>
//   </Generators>
// Name is matched exactly; Kind "GUID" (exactly) hands out GUIDs, anything
// else is a counter whose Current is the last value handed out.
//
// In database mode (several hosts on one database) the counters live in the
// table Tavrik_Generators, one row per generator name holding the last value
// reserved by any host. A host reserves Step values at a time and hands them
// out from memory: the table holds a block before any of its values is
// handed out, so no two hosts ever hand out one value and a restart never
// goes back (the rest of a block a host held when it stopped is skipped).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>

#include "platform/com/Dual.h"
#include "platform/com/StdXML.h"
#include "platform/win/Kernel.h"
#include "platform/win/WideStrings.h"
#include "script_engine/XMLInstruction.h"

#define TAVRIK_ITAVRIKGENERATOR(M, X)                                                                  \
  M(X, WideString, IncValue, (const WideString& Name, const WideString& Increment), (Name, Increment)) \
  M(X, WideString, GetNewID, (const WideString& Name), (Name))
// Dual: a failure arrives as the call's status (EOleException for callers).
TAVRIK_DUAL_INTERFACE(ITavrikGenerator, IDispatch, "{3F6A2C71-8B4D-4E19-A5D2-7C0E9B16F4A3}", TAVRIK_ITAVRIKGENERATOR)
TAVRIK_DUAL_WRAPPERS(ITavrikGenerator, TAVRIK_ITAVRIKGENERATOR)

// The host's object behind the generator: in-memory updates mark it changed
// (saving the counters is the host's).
struct TGeneratorOwner {
  std::atomic<bool> Changed{false};
};

// An HTTP GET answering the body as text; connection and HTTP errors raise.
using TGeneratorHttpGet = std::function<WideString(const WideString& url)>;

// Reserves Count new values of generator Name and answers the last of
// them (the block is Last - Count + 1 .. Last); raises when it cannot.
using TGeneratorBlockSource = std::function<int64_t(const WideString& Name, int64_t Count)>;

class TDacOwnConnection;
// The block source of the table Tavrik_Generators on Connection, which it
// creates when it is missing.
TGeneratorBlockSource DatabaseBlockSource(std::shared_ptr<TDacOwnConnection> Connection);

class TTavrikGenerator : public TComObject<DualImpl<ITavrikGenerator>> {
 public:
  static constexpr std::u16string_view ClassName = u"TTavrikGenerator";
  TTavrikGenerator() = default;

  // ---- set up by the host ----
  std::atomic<bool> Enabled{true};  // off: every request yields ''
  WideString FileName;              // the generator file; '' when none
  TComPtr<IXMLCursor> GeneratorsCursor;
  bool InMemory = false;  // counters kept in Counters, with or without a file; only they answer
  TWideStrings Counters;  // generator names, each with its 32-bit counter as the item's value
  TGeneratorOwner* Owner = nullptr;
  WideString URLFormat;       // the remote generator: two "%s", the name then the increment
  TGeneratorHttpGet HttpGet;  // the HTTP client of the remote generator
  TCriticalSection Lock;
  // Database mode: blocks of Step values from BlockSource answer every name.
  TGeneratorBlockSource BlockSource;
  int64_t Step = 100;
  // The largest increment Tavrik_GetNewID hands out in one request.
  int64_t MaxStep = 1000;

  // Sets FileName and loads the generator document from it.
  void LoadGeneratorFile(const WideString& fileName);

  // ---- ITavrikGenerator (exceptions become the call's status) ----
  // A new value of generator Name advanced by Increment (a whole number);
  // '' when switched off or when no generator answers the name. A counter
  // of the file is handed out only once the file holds it: a failed save
  // fails the call and leaves the counter as it was.
  WideString IncValue(const WideString& Name, const WideString& Increment) override;
  WideString GetNewID(const WideString& Name) override { return IncValue(Name, u"1"); }
  // The remote generator's answer for Name ('' without URLFormat).
  WideString RemoteIncValue(const WideString& Name, const WideString& Increment);

  // ---- late binding: IncValue(Name, Increment) and GetNewID(Name) ----
  HRESULT GetTypeInfoCount(int32_t* count) override;
  HRESULT GetTypeInfo(int32_t index, const ITypeInfo** info) override;
  HRESULT GetIDsOfNames(const WideString* names, int32_t count, TDispID* ids) override;
  HRESULT Invoke(TDispID id, uint16_t flags, Variant* args, int32_t argCount, Variant* result, TExcepInfo* excepInfo,
                 int32_t* argErr) override;

 private:
  WideString FileIncValue(const WideString& Name, const WideString& Increment);
  WideString BlockIncValue(const WideString& Name, const WideString& Increment);
  void SaveGeneratorFile();
  struct TBlock {
    int64_t Next = 0, Last = -1;  // the values Next .. Last are still to hand out
  };
  std::map<WideString, TBlock> FBlocks;
};

// The process-wide generator (nullptr until the host creates it).
TComPtr<TTavrikGenerator> GetTavrikGenerator();
void SetTavrikGenerator(TTavrikGenerator* generator);

// A new GUID from the system's secure random source, braced, upper case.
WideString NewGUIDText();

// <GenID Name="..."><Fields><Field Name="OrderID" Generator="ORDER"/>...</Fields>...</GenID>:
// each field in order gets a new value of its generator into the context,
// then the children run.
class TGenID : public TXMLInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TGenID";
  TGenID() : TXMLInstruction(ClassName) {}
  void PrepareFromDOMElement(IXMLCursor* Element) override;

  const TWideStrings& Names() const { return FNames; }            // field names in document order
  const TWideStrings& Generators() const { return FGenerators; }  // Name=Generator

 protected:
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override;

 private:
  void ReadFieldsFromDOMElement(IXMLCursor* Element);
  TWideStrings FNames;
  TWideStrings FGenerators;
};
