/*
 * Defines the declaration tables of the XML interfaces and gathers them into one list. Each macro
 * line creates that interface's InterfaceDecl(), which builds its table on first use and asks for
 * its parent's table where the parent is not IUnknown or IDispatch. Dual entries also get an
 * invoker for calls with Variant arguments; plain ones leave it null.
 */
#include "platform/com/StdXML.h"

#include "platform/com/TypeLib.h"

// The list named here must be the one the interface was declared with, since the table's method
// order gives the slot numbers.
TAVRIK_DUAL_DECL(IXMLContext, "StdXML_TLB", TAVRIK_IXMLCONTEXT)
TAVRIK_DUAL_DECL(IXMLCursor, "StdXML_TLB", TAVRIK_IXMLCURSOR)
TAVRIK_DUAL_DECL(IXSLProc, "StdXML_TLB", TAVRIK_IXSLPROC)
TAVRIK_DUAL_DECL(IXMLRequest, "StdXML_TLB", TAVRIK_IXMLREQUEST)
TAVRIK_DUAL_DECL(IXMLCollection, "StdXML_TLB", TAVRIK_IXMLCOLLECTION)
TAVRIK_DUAL_DECL(IXMLService, "StdXML_TLB", TAVRIK_IXMLSERVICE)
TAVRIK_DUAL_DECL(IXMLGram, "StdXML_TLB", TAVRIK_IXMLGRAM)
TAVRIK_DUAL_DECL(IXMLInstruction, "StdXML_TLB", TAVRIK_IXMLINSTRUCTION)
TAVRIK_DUAL_DECL(ISoapOperation, "StdXML_TLB", TAVRIK_ISOAPOPERATION)
TAVRIK_PLAIN_DECL(IXMLContext2, "StdTavrik", TAVRIK_IXMLCONTEXT2)
TAVRIK_PLAIN_DECL(IXMLContext3, "StdTavrik", TAVRIK_IXMLCONTEXT3)
TAVRIK_PLAIN_DECL(IXMLRequest2, "StdTavrik", TAVRIK_IXMLREQUEST2)
TAVRIK_PLAIN_DECL(IXMLCollection2, "StdTavrik", TAVRIK_IXMLCOLLECTION2)
TAVRIK_PLAIN_DECL(IXMLGram2, "StdTavrik", TAVRIK_IXMLGRAM2)
TAVRIK_PLAIN_DECL(IDispatchAdapter, "StdTavrik", TAVRIK_IDISPATCHADAPTER)
TAVRIK_PLAIN_DECL(IXMLCOMApp, "XMLCOMApp_TLB", TAVRIK_IXMLCOMAPP)

const std::vector<const TInterfaceDecl*>& StdXMLInterfaceDecls() {
  // Built on the first call, so it does not depend on the initialization order of other files. The
  // pointers refer to static tables and are not owned. A new interface needs both a macro line
  // above and an entry here.
  static const std::vector<const TInterfaceDecl*> decls = {
      // StdXML_TLB
      &IXMLContext::InterfaceDecl(),
      &IXMLCursor::InterfaceDecl(),
      &IXSLProc::InterfaceDecl(),
      &IXMLRequest::InterfaceDecl(),
      &IXMLCollection::InterfaceDecl(),
      &IXMLService::InterfaceDecl(),
      &IXMLGram::InterfaceDecl(),
      &IXMLInstruction::InterfaceDecl(),
      &ISoapOperation::InterfaceDecl(),
      // StdTavrik
      &IXMLContext2::InterfaceDecl(),
      &IXMLContext3::InterfaceDecl(),
      &IXMLRequest2::InterfaceDecl(),
      &IXMLCollection2::InterfaceDecl(),
      &IXMLGram2::InterfaceDecl(),
      &IDispatchAdapter::InterfaceDecl(),
      // XMLCOMApp_TLB
      &IXMLCOMApp::InterfaceDecl(),
  };
  return decls;
}
