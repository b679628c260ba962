/*
 * Creates the service's TXMLGram and carries the service's later calls to it. CreateServiceGram
 * copies a setup record into a new gram's fields, wrapping handlers where the engine has types of
 * its own. The other gram functions take the interface pointer back and cast it to the object
 * first, so a gram of another class, like a null one, is left alone without an error. The last two
 * ask the script engine's application instead of a gram.
 */
#include "app_server/XMLServiceGram.h"

#include "script_engine/XMLGram.h"

IXMLGram2* CreateServiceGram(const TServiceGramSetup& Setup) {
  auto* gram = new TXMLGram();
  gram->SetXMLPath(Setup.XMLPath);
  gram->SetServiceName(Setup.ServiceName);
  gram->FileName = Setup.FileName;
  gram->BeforeXMLGram = Setup.BeforeXMLGram;
  gram->AfterXMLGram = Setup.AfterXMLGram;
  gram->OnAbort = Setup.OnAbort;
  gram->OnCompensate = Setup.OnCompensate;
  gram->BeforeInstruction.Proc = Setup.BeforeInstruction;
  gram->BeforeInternalInstruction.Proc = Setup.BeforeInternalInstruction;
  gram->AfterInternalInstruction.Proc = Setup.AfterInternalInstruction;
  gram->AfterInstruction.Proc = Setup.AfterInstruction;
  // The resolver returns a plain function, so each lookup wraps its result in the engine's event
  // type. Without a resolver the gram's own Proc stays as the constructor left it.
  if (Setup.FindEventHandler) {
    gram->FindEventHandler.Proc = [find = Setup.FindEventHandler](const WideString& module,
                                                                  const WideString& method) {
      return TXMLInstructionEvent{find(module, method)};
    };
  }
  gram->ScriptEvents[geBeforeXMLGram] = Setup.BeforeXMLGramScript;
  gram->ScriptEvents[geAfterXMLGram] = Setup.AfterXMLGramScript;
  gram->ScriptEvents[geOnAbort] = Setup.OnAbortScript;
  gram->ScriptEvents[geOnCompensate] = Setup.OnCompensateScript;
  return gram;
}

namespace {
TXMLGram* Object(IXMLGram2* gram) { return dynamic_cast<TXMLGram*>(gram); }
}  // namespace

void UnPrepareServiceGram(IXMLGram2* Gram) {
  if (TXMLGram* gram = Object(Gram)) gram->UnPrepare();
}

void FreeServiceGram(IXMLGram2* Gram) {
  if (TXMLGram* gram = Object(Gram)) gram->Free();
}

void ProcessServiceGram(IXMLGram2* Gram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc) {
  if (TXMLGram* gram = Object(Gram)) gram->Process(InputDoc, OutputDoc);
}

TComPtr<IXMLInstruction> FindServiceInstruction(IXMLGram2* Gram, const WideString& Path) {
  TXMLGram* gram = Object(Gram);
  return gram ? gram->FindInstruction(Path) : nullptr;
}

void ProcessServiceInstruction(IXMLGram2* Gram, IXMLInstruction* Instruction, IXMLCursor* InputDoc,
                               IXMLCursor* OutputDoc) {
  if (TXMLGram* gram = Object(Gram)) gram->ProcessXMLInstruction(Instruction, InputDoc, OutputDoc);
}

bool ServiceFindHooks(const WideString& Signature) { return FindHooks(Signature); }

WideString ServiceInitParam(const WideString& Name) {
  IXMLGramApplication* application = XMLGramApplication();
  // A missing application and missing init parameters both read as an empty value, so the caller
  // needs no check of its own.
  if (!application) return WideString();
  TComPtr<IXMLContext> params = application->GetInitParams();
  return params ? params->GetValue(Name) : WideString();
}
