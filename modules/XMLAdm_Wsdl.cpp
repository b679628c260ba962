// The WSDL document of a module's actions: WSDL 1.1 with a SOAP binding, rpc
// or document style, for one named service, the published services of one
// module, or those of every module of the pool's first collection. The
// messages come from the service definition files the modules loaded.
#include "app_server/XMLAppSecurity.h"
#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/ServerNames.h"
#include "foundation/XMLCursor.h"
#include "modules/XMLAdm_Pages.h"
#include "modules/XMLAdm_Stats.h"
#include "modules/XMLModuleValues.h"

namespace XMLAdm {

namespace {

const char16_t* const kWSDL = u"http://schemas.xmlsoap.org/wsdl/";
const char16_t* const kWSDLSoap = u"http://schemas.xmlsoap.org/wsdl/soap/";
const char16_t* const kSchema = u"http://www.w3.org/2001/XMLSchema";
const char16_t* const kSoapEncoding = u"http://schemas.xmlsoap.org/soap/encoding/";
const char16_t* const kSoapHttp = u"http://schemas.xmlsoap.org/soap/http";

// One described service: its element of the module's definitions and the
// action component's folder.
struct TDescribed {
  WideString Name;
  TComPtr<IXMLCursor> Element;
  WideString XMLPath;
};

// The XMLService elements of a module's loaded definitions, on a cursor of
// this request's own (the module's selection is shared).
std::vector<TComPtr<IXMLCursor>> ServiceElements(TXMLModule* Module) {
  std::vector<TComPtr<IXMLCursor>> elements;
  if (!Module || !Module->ServicesDoc) return elements;
  TComPtr<IXMLCursor> root = Module->ServicesDoc->GetRootCursor();
  if (!root) return elements;
  for (TComPtr<IXMLCursor> e = root->Select(u"/*/XMLService"); !e->GetEOF(); e->Next())
    elements.push_back(e->Select(u"."));
  return elements;
}

void AddPublished(std::vector<TDescribed>& Described, TXMLModule* Module) {
  for (const TComPtr<IXMLCursor>& element : ServiceElements(Module))
    if (UpperW(element->GetValue(u"Scope")) == u"PUBLISHED")
      Described.push_back({element->GetValue(u"Name"), element, Module->BaseFolder});
}

std::vector<TDescribed> SelectServices(TXMLCollection* Collection, const WideString& Service,
                                       const WideString& ModuleName) {
  std::vector<TDescribed> described;
  if (!Collection) return described;
  if (!Service.empty()) {
    auto* component = dynamic_cast<TCustomXMLComponent*>(Collection->LookupComponent(Service));
    if (!component) throw Exception(u"Cannot found XMLService " + Service);
    auto* module = dynamic_cast<TXMLModule*>(component->GetOwner());
    if (!module) throw Exception(u"XMLModule is nil for " + Service);
    for (const TComPtr<IXMLCursor>& element : ServiceElements(module))
      if (SameTextW(element->GetValue(u"Name"), Service))
        described.push_back({element->GetValue(u"Name"), element, component->GetXMLPath()});
  } else if (!ModuleName.empty()) {
    TXMLModule* module = Collection->FindModule(ModuleName);
    if (!module) throw Exception(u"Cannot found XMLModule " + ModuleName);
    AddPublished(described, module);
  } else {
    for (int32_t i = 0; i < Collection->GetModuleCount(); ++i) AddPublished(described, Collection->GetModuleNo(i));
  }
  return described;
}

std::vector<WideString> ParamNames(IXMLCursor* Element, const WideString& List) {
  std::vector<WideString> names;
  for (TComPtr<IXMLCursor> p = Element->Select(List + u"/Param"); !p->GetEOF(); p->Next())
    names.push_back(p->GetValue(u"Name"));
  return names;
}

bool HasParams(IXMLCursor* Element, const WideString& List) { return !Element->Select(List + u"/Param")->GetEOF(); }

TComPtr<IXMLCursor> Append(IXMLCursor* Parent, const WideString& Name,
                           std::initializer_list<std::pair<const char16_t*, WideString>> Attributes = {}) {
  TComPtr<IXMLCursor> element = Parent->AppendChild(Name, WideString());
  for (const auto& [name, value] : Attributes) element->SetAttribute(name, value);
  return element;
}

// The type of a part: a parameter sent in is a string; one sent back may
// be a text or elements (the records of a DBExtract, say), so it is any
// type: a client reads a text as a string and elements as elements,
// where a string type would give it nothing for elements.
constexpr const char16_t* kInputType = u"xsd:string";
constexpr const char16_t* kOutputType = u"xsd:anyType";

// xsd:element Name holding a sequence of one element of Type per parameter.
void AddSchemaElement(IXMLCursor* Schema, const WideString& Name, const std::vector<WideString>& Params,
                      const char16_t* Type) {
  TComPtr<IXMLCursor> element = Append(Schema, u"xsd:element", {{u"name", Name}});
  TComPtr<IXMLCursor> sequence = Append(Append(element.get(), u"xsd:complexType").get(), u"xsd:sequence");
  for (const WideString& param : Params) Append(sequence.get(), u"xsd:element", {{u"name", param}, {u"type", Type}});
}

// The XSD of a named service merged into the schema: an empty response
// element first, then every top-level node of the file.
void MergeXSD(IXMLCursor* Schema, const WideString& FileName, const WideString& Service) {
  TComPtr<IXMLCursor> xsd = MakeCom<TXMLCursor>();
  xsd->Load(FileName);
  TComPtr<IXMLCursor> root = xsd->Select(u"/*");
  TComPtr<IXMLCursor> response;
  for (TComPtr<IXMLCursor> child = root->Select(u"*"); !child->GetEOF(); child->Next()) {
    const WideString name = child->GetName();
    if (name == u"element" || (name.size() > 8 && name.substr(name.size() - 8) == u":element")) {
      response = child->InsertBefore(u"xsd:element", WideString());
      break;
    }
  }
  if (!response) response = root->AppendChild(u"xsd:element", WideString());
  response->SetAttribute(u"name", Service + u"Response");
  response->AppendChild(u"xsd:complexType", WideString());
  Schema->AppendXMLCursor(root->Select(u"*").get());
}

// The address clients send their calls to: the server's public address.
WideString Endpoint(IXMLContext* Context) {
  WideString base = ServerBaseURL(Context);
  if (base.empty()) throw Exception(u"The request names no host the description can give its clients");
  return base;
}

}  // namespace

void WSDLBeforeXMLService(TdmdXMLAdm& Adm, IXMLService*, bool& Handled) {
  TComPtr<IXMLContext> context = Adm.GetContext();
  TComPtr<IXMLRequest> request = Adm.GetXMLRequest();
  if (!context || !request) throw Exception(u"WSDL needs a request");
  TComPtr<IXMLContext> initParams = Application().GetInitParams();
  const WideString N = initParams ? initParams->GetValue(names::kInstanceName) : WideString();
  const WideString A = Endpoint(context.get());
  // The namespace of the services' SOAP answers (the plain-HTTP address of
  // this description), so that clients find the answers' elements in it.
  const WideString T = u"http://" + context->GetValue(names::kHost) + context->GetValue(names::kScriptName) + u"/wsdl";
  const bool document = context->GetValue(u"BindingStyle") == u"document";
  const WideString service = context->GetValue(u"XMLService");
  const WideString moduleName = context->GetValue(u"XMLModule");

  TPoolCollections collections(RequestPool(Adm));
  const std::vector<TDescribed> described = SelectServices(collections.First(), service, moduleName);

  // The default namespace is declared once, on the root.
  TComPtr<IXMLCursor> doc = MakeCom<TXMLCursor>();
  doc->LoadXML(u"<definitions xmlns=\"" + WideString(kWSDL) + u"\" xmlns:soap=\"" + kWSDLSoap + u"\" xmlns:xsd=\"" +
               kSchema + u"\"/>");
  TComPtr<IXMLCursor> root = doc->Select(u"/*");
  // An empty name is not an NCName: the attribute is optional, so it is left out.
  if (!N.empty()) root->SetAttribute(u"name", N);
  root->SetAttribute(u"targetNamespace", T);
  root->SetAttribute(u"xmlns:tns", T);

  TComPtr<IXMLCursor> schema;
  const bool rpcTypes =
      !document && !service.empty() && !described.empty() && !described.front().Element->GetValue(u"XSD").empty();
  if (document || rpcTypes)
    schema = Append(Append(root.get(), u"types").get(), u"xsd:schema", {{u"targetNamespace", T}});
  if (rpcTypes) {
    const TDescribed& first = described.front();
    MergeXSD(schema.get(), ExpandPath(first.Element->GetValue(u"XSD"), first.XMLPath), service);
  }

  for (const TDescribed& s : described) {
    IXMLCursor* element = s.Element.get();
    TComPtr<IXMLCursor> input = Append(root.get(), u"message", {{u"name", s.Name}});
    TComPtr<IXMLCursor> output = Append(root.get(), u"message", {{u"name", s.Name + u"Response"}});
    if (document) {
      Append(input.get(), u"part", {{u"name", u"Request"}, {u"element", u"tns:" + s.Name}});
      Append(output.get(), u"part", {{u"name", u"Response"}, {u"element", u"tns:" + s.Name + u"Response"}});
      AddSchemaElement(schema.get(), s.Name, ParamNames(element, u"InputParams"), kInputType);
      AddSchemaElement(schema.get(), s.Name + u"Response", ParamNames(element, u"OutputParams"), kOutputType);
      continue;
    }
    for (const WideString& p : ParamNames(element, u"InputParams"))
      Append(input.get(), u"part", {{u"name", p}, {u"type", kInputType}});
    if (HasParams(element, u"OutputParams")) {
      for (const WideString& p : ParamNames(element, u"OutputParams"))
        Append(output.get(), u"part", {{u"name", p}, {u"type", kOutputType}});
    } else if (!service.empty() && !element->GetValue(u"XSD").empty()) {
      Append(output.get(), u"part", {{u"name", u"Response"}, {u"element", u"tns:" + s.Name + u"Response"}});
    }
  }

  TComPtr<IXMLCursor> portType = Append(root.get(), u"portType", {{u"name", N + u"PortType"}});
  TComPtr<IXMLCursor> binding =
      Append(root.get(), u"binding", {{u"name", N + u"Binding"}, {u"type", u"tns:" + N + u"PortType"}});
  Append(binding.get(), u"soap:binding",
         {{u"style", document ? u"document" : u"rpc"}, {u"transport", WideString(kSoapHttp)}});
  for (const TDescribed& s : described) {
    TComPtr<IXMLCursor> operation = Append(portType.get(), u"operation", {{u"name", s.Name}});
    Append(operation.get(), u"input", {{u"message", u"tns:" + s.Name}});
    Append(operation.get(), u"output", {{u"message", u"tns:" + s.Name + u"Response"}});
    TComPtr<IXMLCursor> bound = Append(binding.get(), u"operation", {{u"name", s.Name}});
    Append(bound.get(), u"soap:operation", {{u"soapAction", s.Name}});
    for (const char16_t* direction : {u"input", u"output"})
      Append(Append(bound.get(), direction).get(), u"soap:body",
             {{u"use", document ? u"literal" : u"encoded"}, {u"namespace", T}, {u"encodingStyle", kSoapEncoding}});
  }
  TComPtr<IXMLCursor> wsdlService = Append(root.get(), u"service", {{u"name", N + u"Service"}});
  wsdlService->AppendChild(u"documentation", N.empty() ? WideString(u"Provides access to all XMLServices")
                                                       : u"Provides access to all XMLServices defined in " + N);
  TComPtr<IXMLCursor> port =
      Append(wsdlService.get(), u"port", {{u"name", N + u"Port"}, {u"binding", u"tns:" + N + u"Binding"}});
  Append(port.get(), u"soap:address", {{u"location", A}});

  const WideString text = root->GetXML();
  request->SetContentType(u"text/xml");
  request->SetContent(text);
  Handled = true;
}

}  // namespace XMLAdm
