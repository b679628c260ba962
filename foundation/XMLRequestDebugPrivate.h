// TRequestDebugger: the request's step debugger and profiler (what they
// write: XMLRequestDebug.cpp). Both are allowed by the global parameters
// only ("Tavrik_Debug", "Tavrik_Profiler" = "1"); the switches are the
// request's, the document lives in its context (Tavrik_DebugDoc). None of
// the debugger's operations ever fails its caller.
//
// The request lends its context part (the context, the global parameters)
// and itself for the trace lines.
//
// Lifetime: a part of its request (TXMLRequest), made and freed with it;
// the request finishes the profiler document (SaveProfilerDoc) before its
// parts go.
// Threads: the request's own thread.
#pragma once

#include <memory>

#include "foundation/Stats.h"
#include "foundation/Trace.h"
#include "foundation/XMLRequestContextPrivate.h"
#include "platform/com/StdXML.h"
#include "platform/win/Object.h"
#include "platform/win/Text.h"
#include "platform/win/WideStrings.h"

// A statistics record kept as the object of a list item (the profiler's
// timings per debug item); the list's owner frees it.
class TStatsObject : public TObject {
 public:
  TStats Stats;
};

class TRequestDebugger {
 public:
  TRequestDebugger(TRequestContext& Input, const ITraceRequest* Trace) : FInput(Input), FTrace(Trace) {}
  ~TRequestDebugger();

  bool GetDebug() const { return FDebug; }
  bool GetProfiler() const { return FProfiler; }
  // Each switch stays off unless the global parameters allow it.
  void SetDebug(bool Value);
  void SetProfiler(bool Value);

  // Enters an item of the call tree (the profiler starts its clock).
  void DebugStack(const WideString& ClassName, const WideString& Operation, const WideString& Name, bool Main,
                  bool Summary);
  // Leaves the current item (the profiler books its time).
  void DebugUnstack();
  // A numbered step with the context and the output document beside it
  // (the debugger only).
  void DebugDump(IXMLInstruction* Instruction, const WideString& Event, IXMLCursor* OutputDoc, IXMLCursor* Node);
  // An item entered, its step and the item left.
  void DebugStep(const WideString& ClassName, const WideString& Operation, const WideString& Name, bool Main,
                 IXMLInstruction* Instruction, const WideString& Event, IXMLCursor* OutputDoc, IXMLCursor* Node);
  // The request's first exception: its log file name and message in the
  // context, and a step of its own.
  void DebugException(const WideString& Name, const WideString& Operation, IXMLInstruction* Instruction,
                      IXMLCursor* OutputDoc, IXMLCursor* Node, const WideString& Message);
  void DebugStepSimple(const WideString& Name, IXMLCursor* OutputDoc, IXMLCursor* Node);
  // Finishes the profiler document with the items' times; raises only when
  // reraise is set.
  void SaveProfilerDoc(bool reraise);

 private:
  // The debugger or profiler document, made on first need (none when not allowed).
  TComPtr<IXMLCursor> CreateDebugDoc();
  // The document of the context (Tavrik_DebugDoc), made when asked and absent.
  TComPtr<IXMLCursor> DebugDoc(bool create);

  TRequestContext& FInput;
  const ITraceRequest* FTrace;
  bool FDebug = false;
  bool FProfiler = false;
  // Item ID to an owned TStatsObject; made by SetProfiler.
  std::unique_ptr<TWideStrings> FProfilerStats;
};
