// The service's view of its XMLGram and of the script engine's application
// services.
//
// The script engine names its gram handler types like the component events
// of the application server (TBeforeXMLGramEvent, ...) but with other
// parameter lists, so the two sets of declarations never meet in one unit:
// the service talks to its gram through the plain forms below, and only
// XMLServiceGram.cpp sees the script engine's declarations.
#pragma once

#include <functional>

#include "platform/win/WideStrings.h"
#include "platform/com/StdXML.h"
#include "platform/win/Text.h"

// What a service hands its gram when it creates it.
struct TServiceGramSetup {
  WideString XMLPath;      // base folder of the script's files
  WideString ServiceName;  // first part of the event signatures
  WideString FileName;     // the script file
  std::function<void(IXMLGram* Gram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc, bool& Skip)> BeforeXMLGram;
  std::function<void(IXMLGram* Gram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc)> AfterXMLGram, OnAbort,
      OnCompensate;
  // The instruction events: (instruction, gram input, gram output, input, output, var Skip).
  using TInstructionProc = std::function<void(IXMLInstruction* Instruction, IXMLCursor* InputDoc,
                                              IXMLCursor* OutputDoc, IXMLCursor* Input, IXMLCursor* Output,
                                              bool& Skip)>;
  TInstructionProc BeforeInstruction, BeforeInternalInstruction, AfterInternalInstruction, AfterInstruction;
  // The resolver of the script's Event bindings with Script "0" (empty: none).
  std::function<TInstructionProc(const WideString& Module, const WideString& MethodName)> FindEventHandler;
  // Script bindings of BeforeXMLGram, AfterXMLGram, OnAbort, OnCompensate.
  TScriptEvent BeforeXMLGramScript, AfterXMLGramScript, OnAbortScript, OnCompensateScript;
};

// A new gram holding its self-reference (FreeServiceGram drops it).
IXMLGram2* CreateServiceGram(const TServiceGramSetup& Setup);
// Drops the gram's instruction tree, collection and data sources.
void UnPrepareServiceGram(IXMLGram2* Gram);
// UnPrepare and the release of the self-reference.
void FreeServiceGram(IXMLGram2* Gram);

// The gram's own operations, called on the object so that a failure keeps
// its class (IXMLGram2 declares them too).
void ProcessServiceGram(IXMLGram2* Gram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc);
TComPtr<IXMLInstruction> FindServiceInstruction(IXMLGram2* Gram, const WideString& Path);
void ProcessServiceInstruction(IXMLGram2* Gram, IXMLInstruction* Instruction, IXMLCursor* InputDoc,
                               IXMLCursor* OutputDoc);

// The script engine's application: hooks registered under a signature, and
// the init parameters (empty without an application).
bool ServiceFindHooks(const WideString& Signature);
WideString ServiceInitParam(const WideString& Name);
