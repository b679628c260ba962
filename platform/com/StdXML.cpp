#include "platform/com/StdXML.h"

#include "platform/com/TypeLib.h"

TAVRIK_DUAL_DECL(IXMLContext, "StdXML_TLB", TAVRIK_IXMLCONTEXT)
TAVRIK_DUAL_DECL(IXMLCursor, "StdXML_TLB", TAVRIK_IXMLCURSOR)
TAVRIK_DUAL_DECL(IXSLProc, "StdXML_TLB", TAVRIK_IXSLPROC)
TAVRIK_PLAIN_DECL(IXMLContext2, "StdTavrik", TAVRIK_IXMLCONTEXT2)
TAVRIK_PLAIN_DECL(IXMLContext3, "StdTavrik", TAVRIK_IXMLCONTEXT3)

const std::vector<const TInterfaceDecl*>& StdXMLInterfaceDecls() {
  static const std::vector<const TInterfaceDecl*> decls = {
      &IXMLContext::InterfaceDecl(),  &IXMLCursor::InterfaceDecl(),   &IXSLProc::InterfaceDecl(),
      &IXMLContext2::InterfaceDecl(), &IXMLContext3::InterfaceDecl(),
  };
  return decls;
}
