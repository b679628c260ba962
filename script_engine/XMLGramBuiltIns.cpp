// The instruction classes of the script engine. The registry runs
// RegisterBuiltInInstructions once, before its first use; each instruction
// unit adds its line here, in the fixed order of the tags (GenID first,
// then Block, Assign, Cache and so on), for example
//   RegisterClass<TBlock>();
// A call from here is what links an instruction's code into the program.
#include "script_engine/TavrikGenID.h"
#include "script_engine/XMLGram.h"
#include "script_engine/XMLInstrCache.h"
#include "script_engine/XMLInstrConstraints.h"

void RegisterBuiltInInstructions() {
  RegisterClass<TGenID>();
  RegisterClass<TCache>();
  RegisterClass<TResetCache>();
  RegisterClass<TCheckConstraints>();
}
