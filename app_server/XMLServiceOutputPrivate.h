// The output part of a service (TXMLService, XMLService.h): the output
// document the XMLGram writes into, the standard additions around its work
// (the standard parameters, aliases, locales, the session), the replay
// dump, the stylesheets and templates, and the content made of the
// finished document in the output format the request asks for (XML, HTML
// or text through a stylesheet or template, PDF through the converter).
//
// Its own state: the locales built for each stylesheet, and where a
// detached content's type goes while one is rendered. It reads the
// service's settings, events and statistics, and reaches the request and
// the collection through the service (XMLServicePartsPrivate.h). The
// service holds it by value.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "app_server/XMLServicePartsPrivate.h"
#include "app_server/XMLServiceSettings.h"
#include "foundation/ContextTable.h"
#include "foundation/XMLContext.h"
#include "platform/com/StdXML.h"
#include "platform/win/Text.h"
#include "platform/xml/Dom.h"

// The request context behind Context when it is one (told by its exact
// type, which costs less than a cast across the interfaces), else nullptr.
inline TXMLContext* RequestContextOf(IXMLContext* Context) {
  if (!Context || typeid(*Context) != typeid(TXMLContext)) return nullptr;
  return static_cast<TXMLContext*>(dynamic_cast<void*>(Context));
}

// Adds ticks to the record's total and last value without a new count.
inline void AddToLastBooking(TStats& stats, int64_t start) {
  int64_t ticks = ElapsedTicks(start);
  stats.Total += ticks;
  stats.Last += ticks;
}

class TXMLServiceOutput {
 public:
  // Everything given belongs to the service and outlives the part.
  TXMLServiceOutput(const WideString& Name, const TXMLServiceSettings& Settings, const TXMLServiceEvents& Events,
                    TXMLServiceStatistics& Statistics, IXMLServiceParts& Service)
      : FName(Name), FSettings(Settings), FEvents(Events), FStatistics(Statistics), FService(Service) {}
  TXMLServiceOutput(const TXMLServiceOutput&) = delete;
  TXMLServiceOutput& operator=(const TXMLServiceOutput&) = delete;

  // ---- the output document and the standard additions ----
  struct TOutputDocument {
    TComPtr<IXMLCursor> Result, Container;
    bool SkipStandard = false;
  };
  // OutputDoc: a document of an invoking XMLGram, or nil for a document of
  // the service's own (a SOAP envelope when the output format asks for one).
  TOutputDocument CreateOutputDoc(IXMLContext* Context, IXMLCursor* OutputDoc);
  void AddStandardParams(IXMLCursor* Container);
  void InsertTavrik_Params(IXMLCursor* Container);
  void AppendTavrik_Params(IXMLCursor* OutputDoc);
  void AddAliases(IXMLCursor* OutputDoc);
  void AddLocales(IXMLCursor* OutputDoc);
  void AppendSession(IXMLCursor* OutputDoc);
  void SaveReplaySession(IXMLCursor* OutputDoc);

  // ---- stylesheets ----
  // Tavrik_XSLFile, else XSL, or its formatter variant when that file exists.
  WideString GetUserXSLFileName(IXMLContext* Params);
  // The prepared stylesheet of FileName (relative to XMLPath), through the
  // collection's XSL cache when the application keeps one.
  TComPtr<IXSLProc> GetXSLProc(const WideString& FileName, IXMLContext* Params);
  TComPtr<IXSLProc> GetUserXSLProc(IXMLContext* Params);

  // ---- content ----
  // Turns the finished document into the response content, as the output
  // format's entry (foundation/OutputFormats.h) says: the XML text
  // (Tavrik_OutputFormat "XML" or "SOAP", or no XSL), else the HTML of the
  // stylesheet or template as "text/html", "TEXT" as "text/plain", or "PDF"
  // through the outside converter.
  // With Utf8 given, an HTML or text content may come as UTF-8 bytes into
  // it instead (Content then stays empty).
  void FormatContent(IXMLCursor* Doc, IXMLContext* Params, WideString& Content, std::string* Utf8 = nullptr);
  // BeforeXSL, then the HTML template or the user stylesheet applied to
  // Doc, then AfterXSL.
  // With Utf8 given, a stylesheet's HTML may come as UTF-8 bytes into it
  // instead (HTML then stays empty): when nothing reads the HTML text.
  void CreateHTMLFromXMLDocument(IXMLCursor* Doc, IXMLContext* Params, WideString& HTML, std::string* Utf8 = nullptr);
  // The language variant, else the ENGLISH one, else the template itself
  // (each made absolute against XMLPath); empty when none exists.
  WideString GetTemplateFileName(IXMLContext* Params);
  // The template text with its "{$name}" references expanded as
  // ExpandVariables does (Params, the init parameters, the standard
  // parameters); values a client supplied are HTML-escaped.
  WideString LoadTemplate(IXMLContext* Params);
  // Hands Content to the converter named by Tavrik_HTML2PDF and sends the
  // PDF it writes as the response file; Content becomes empty.
  void ConvertHTMLtoPDF(WideString& Content);
  // The converter's PDF of HTML: a new file in the Temp folder beside the
  // program, which the caller deletes.
  WideString WritePDFFile(const WideString& HTML);
  // The response's content type, or the detached content's.
  void SetOutputContentType(const WideString& ContentType);
  // While a detached content is rendered (not for the request's client):
  // where its content type goes; nullptr: the response's. Answers the one
  // it replaces.
  WideString* DetachContentType(WideString* Target) {
    WideString* previous = FDetachedContentType;
    FDetachedContentType = Target;
    return previous;
  }

 private:
  // The locales of one stylesheet: built or stale, the last-write time of
  // each locale file, and the Locales document of each language.
  struct TLocaleCache {
    bool Built = false;
    // The stylesheet files (and the XMLPath) the locale file paths were
    // made of, the paths, and the last-write time of each as last seen.
    std::vector<WideString> Files;
    WideString XMLPath;
    std::vector<WideString> Paths;
    std::vector<int64_t> Ages;
    std::map<WideString, TComPtr<IXMLCursor>> Languages;  // by upper-case language name
  };
  void BuildLocales(TLocaleCache& Cache, const std::vector<WideString>* Files);
  // The cache of the stylesheet file name, found again without a look-up
  // when it is the last one's.
  TLocaleCache& LocalesOf(const WideString& XSLFile);
  WideString FLastLocalesFile;
  TLocaleCache* FLastLocales = nullptr;
  // Whether the XSL setting names an HTML template, told once for each value.
  bool IsTemplate();
  WideString FTemplateOf;
  bool FTemplate = false, FTemplateKnown = false;
  // The stylesheet the request found last (GetXSLProc): asked again by the
  // same request with the same name and cache, it is the one handed out
  // when its files have not changed; the path is kept for the name and the
  // XMLPath.
  struct TLastXSL {
    WideString FileName, XMLPath, Path;
    const void* Request = nullptr;
    int32_t RequestNo = 0;
    const void* Cache = nullptr;
    TComPtr<IXSLProc> Processor;
  };
  TLastXSL FLastXSL;

  // What the standard parameters take from the configuration (the service's
  // settings, the application's init parameters, its security groups) in
  // the form they are written, with the values they were made of: each
  // request compares those and makes the rest again only when one changed
  // (XMLServiceOutputParams.cpp).
  struct TStandardParamsCache {
    WideString ModuleName, Action;
    std::string ModuleNameUtf8, ActionUtf8;
    // Tavrik_InstanceName, Tavrik_Portal, Tavrik_TrapJavascriptError and the
    // four product names, as read and in UTF-8 (the portal as written).
    static constexpr int kInitCount = 7;
    WideString Init[kInitCount];
    std::string InitUtf8[kInitCount];
    bool Known = false, AbsolutePortal = false;
    // The service's input parameters: the names, their keys, and whether the
    // navigation parameters leave them out.
    std::vector<WideString> InputNames;
    std::vector<TContextKey> InputKeys;
    std::vector<bool> InputNavigation;
    // The security group names with their elements and keys.
    std::vector<WideString> Groups;
    std::vector<xml::ElementName> GroupElements;
    std::vector<TContextKey> GroupKeys;
    // The application's output parameter names with their elements and keys.
    std::vector<WideString> Outputs;
    std::vector<xml::ElementName> OutputElements;
    std::vector<TContextKey> OutputKeys;
    // The date of the last request to the second, with the separators it
    // was written with.
    int DateFields[6] = {-1, -1, -1, -1, -1, -1};
    char16_t DateSeparators[2] = {0, 0};
    std::string DateUtf8;
    // The elements of one request, kept to reuse their buffers.
    struct TElement {
      const xml::ElementName* Name = nullptr;
      std::string Text;
    };
    std::vector<TElement> Elements;
    size_t Count = 0;
    WideString Value;  // a context value, read into the same buffer
  };
  TStandardParamsCache FParams;

  const WideString& FName;
  const TXMLServiceSettings& FSettings;
  const TXMLServiceEvents& FEvents;
  TXMLServiceStatistics& FStatistics;
  IXMLServiceParts& FService;
  WideString* FDetachedContentType = nullptr;
  std::map<WideString, TLocaleCache> FLocales;  // by upper-cased stylesheet name
};
