#include "import_tool/program/FrameworkUnits.h"

#include "data_access/DacDriver.h"
#include "net/XMLMessenger.h"
#include "script_engine/XMLExpr.h"
#include "script_engine/XMLGram.h"
#include "script_engine/XMLSearch.h"

void InitializeFrameworkUnits() {
  // Data access: the built-in drivers (ADO, MySQL, PostgreSQL).
  InitializeDacDrivers();
  // Internet clients: the messenger's command and error tables.
  MSNCommands();
  // Script engine: the instruction classes (GenID first), the stop words of
  // the content search and the expression's token tables.
  InstructionTags();
  SearchStopWords();
  OperatorTokens();
  KeywordTokens();
  // The application server's module class registry is created by the first
  // module class a standard module registers, as that module's unit starts.
}
