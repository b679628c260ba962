// The instruction classes of the script engine. The registry runs
// RegisterBuiltInInstructions once, before its first use; each instruction
// unit adds its line here, in the fixed order of the tags (GenID first,
// then Block, Assign, Cache and so on), for example
//   RegisterClass<TBlock>();
// A call from here is what links an instruction's code into the program.
#include "script_engine/TavrikGenID.h"
#include "script_engine/XMLGram.h"
#include "script_engine/XMLInstrAssign.h"
#include "script_engine/XMLInstrCase.h"
#include "script_engine/XMLSearch.h"

void RegisterBuiltInInstructions() {
  RegisterClass<TGenID>();
  RegisterClass<TAssign>();
  RegisterClass<TCopy>();
  RegisterClass<TCase>();
  RegisterClass<TSwitch>();
  RegisterClass<TCIExtract>();
}
