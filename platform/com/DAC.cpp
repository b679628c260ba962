/*
 * Defines the declarations of both driver interfaces and hands them out as one list, built on
 * first use.
 */
#include "platform/com/DAC.h"

#include "platform/com/TypeLib.h"

TAVRIK_DUAL_DECL(IDacDatabase, "DAC_TLB", TAVRIK_IDACDATABASE)
TAVRIK_DUAL_DECL(IDacQuery, "DAC_TLB", TAVRIK_IDACQUERY)

const std::vector<const TInterfaceDecl*>& DacInterfaceDecls() {
  static const std::vector<const TInterfaceDecl*> decls = {&IDacDatabase::InterfaceDecl(), &IDacQuery::InterfaceDecl()};
  return decls;
}
