#include "import_tool/ImportDatabase.h"

#include "platform/win/Exceptions.h"

// The ADO layer is not in this build yet.
std::unique_ptr<TImportConnection> CreateAdoImportConnection() {
  throw EDatabaseError(u"No database layer is available");
}
