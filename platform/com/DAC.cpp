#include "platform/com/TypeLib.h"

const std::vector<const TInterfaceDecl*>& DacInterfaceDecls() {
  static const std::vector<const TInterfaceDecl*> decls = {};
  return decls;
}
