/*
 * Hands out import connections from a replaceable factory and falls back on the ADO one while none
 * is set, so callers stay independent of the database layer.
 */
#include "import_tool/ImportDatabase.h"

#include "platform/win/Exceptions.h"

std::unique_ptr<TImportConnection> CreateAdoImportConnection();

namespace {
TImportConnectionFactory& Factory() {
  static TImportConnectionFactory f;
  return f;
}
}  // namespace

void SetImportConnectionFactory(TImportConnectionFactory factory) { Factory() = std::move(factory); }

std::unique_ptr<TImportConnection> CreateImportConnection() {
  if (Factory()) return Factory()();
  return CreateAdoImportConnection();
}
