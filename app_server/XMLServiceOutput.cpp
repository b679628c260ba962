// The output part of a service (XMLServiceOutputPrivate.h): the output
// document, the standard additions around the XMLGram's work, the
// stylesheets, the locales, the replay dump and the content: XML, HTML or
// text through a stylesheet or template, PDF through the converter.
#include "app_server/ExternalProgram.h"
#include "app_server/XMLServiceApplication.h"
#include "app_server/XMLServiceOutputPrivate.h"
#include "app_server/XMLVariables.h"
#include "foundation/ConfigCheck.h"
#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/OutputFormats.h"
#include "foundation/Secrets.h"
#include "foundation/ServerNames.h"
#include "foundation/SettingsTable.h"
#include "foundation/Trace.h"
#include "foundation/XMLContext.h"
#include "foundation/XMLCursor.h"
#include "foundation/XMLUtils.h"
#include "foundation/XSLProc.h"
#include "platform/win/DateTime.h"
#include "platform/win/Escape.h"
#include "platform/win/Paths.h"
#include "script_engine/XMLDocument.h"
#include "script_engine/XMLGramSupport.h"
#include "script_engine/XMLUpdater.h"

namespace {

constexpr std::u16string_view kSOAPEnvelopeNS = u"http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::u16string_view kSOAPEncodingNS = u"http://schemas.xmlsoap.org/soap/encoding/";
// CreateOutputDoc starts its plain documents with this text and FormatContent searches for the
// same text to put the encoding in. The two uses must keep the same spelling, or the search finds
// nothing and the encoding is left out.
constexpr std::u16string_view kPlainDeclaration = u"<?xml version=\"1.0\"?>";

// The last line of a program's standard error that holds more than blanks
// (UTF-8, as the converter writes); empty when there is none.
WideString LastLine(const WideString& fileName) {
  if (!win::FileExists(fileName)) return WideString();
  AnsiString text;
  ReadAnsiStringFromFile(text, fileName);
  // For "Warn\r\nFail\r\n" the last character that counts is at 9 and the line break before it
  // ends at 5, so begin is 6 and four characters, "Fail", are returned.
  const size_t end = text.find_last_not_of(" \t\r\n");
  if (end == AnsiString::npos) return WideString();
  const size_t begin = text.find_last_of("\r\n", end) + 1;  // npos + 1 is 0
  return Utf8ToWide(text.substr(begin, end + 1 - begin));
}

// The extension of a file name with its dot ("" without one).
WideString ExtractExt(const WideString& name) {
  // A dot before the last slash belongs to a folder: "a.b\page" has no extension, while
  // "a.b\page.xsl" has ".xsl".
  size_t dot = name.rfind(u'.');
  size_t slash = name.find_last_of(u"\\/");
  if (dot == WideString::npos || (slash != WideString::npos && dot < slash)) return WideString();
  return name.substr(dot);
}

WideString ChangeExt(const WideString& name, const WideString& extension) {
  // A name without an extension loses nothing and simply gets the new one appended.
  return name.substr(0, name.size() - ExtractExt(name).size()) + extension;
}

bool EndsWithText(const WideString& text, std::u16string_view suffix) {
  // Only the text is lowered, so the suffix must be given in lower case or it cannot match a text
  // with letters in it.
  return text.size() >= suffix.size() && LowerW(text.substr(text.size() - suffix.size())) == suffix;
}

}  // namespace

// ---- the output document ---------------------------------------------------------------------

TXMLServiceOutput::TOutputDocument TXMLServiceOutput::CreateOutputDoc(IXMLContext* Context, IXMLCursor* OutputDoc) {
  TOutputDocument out;
  // With a document from the caller the output becomes part of it: either a new child element or,
  // with SkipContainer set to 1, the caller's element itself. Standard additions are marked as
  // skipped, and Result is the container, not the caller's whole document.
  if (OutputDoc) {
    out.SkipStandard = true;
    if (ContextValue(Context, ServiceNames().SkipContainer) != u"1") {
      WideString name = ContextValue(Context, ServiceNames().ContainerName);
      if (name.empty()) name = u"document";
      out.Container = OutputDoc->AppendChild(name, WideString());
    } else {
      out.Container = OutputDoc;
    }
    out.Result = out.Container;
    return out;
  }
  out.SkipStandard = ContextValue(Context, ServiceNames().StandardParams) == u"0";
  TComPtr<IXMLCursor> doc = MakeCom<TXMLCursor>();
  // Every format but the SOAP envelope gets a plain document, where the XMLGram writes into the
  // same cursor that is later returned. The standard parameters are inserted here, before this
  // function hands the document on.
  if (OutputFormatOf(ContextValue(Context, ServiceNames().OutputFormat)).Content != TOutputContent::SOAPEnvelope) {
    doc->LoadXML(WideString(kPlainDeclaration) + u"<document/>");
    out.Container = doc;
    out.Result = doc;
    AddStandardParams(doc.get());
    return out;
  }
  // The namespace is made from the host and script name in the context, so it is escaped before it
  // goes into the attribute; a quote in either would otherwise end the attribute early.
  const WideString ns = u"http://" + ContextValue(Context, ServiceNames().Host) +
                        ContextValue(Context, ServiceNames().ScriptName) + u"/wsdl";
  doc->LoadXML(u"<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" + WideString(kSOAPEnvelopeNS) + u"\" SOAP-ENV:encodingStyle=\"" +
               WideString(kSOAPEncodingNS) + u"\" xmlns:tns=\"" + EscapeXmlAttribute(ns) +
               u"\"><SOAP-ENV:Body/></SOAP-ENV:Envelope>");
  TComPtr<IXMLCursor> body = doc->Select(u"/SOAP-ENV:Envelope/SOAP-ENV:Body");
  const WideString bodyName = ContextValue(Context, ServiceNames().SOAPBodyElementName);
  // Without a body element name the XMLGram writes into the Body itself.
  out.Container = bodyName.empty() ? body : body->AppendChild(bodyName, WideString());
  // Here the two differ: the XMLGram writes into Container, deep inside the envelope, while Result
  // is the whole envelope that goes out.
  out.Result = doc;
  return out;
}

// ---- standard parameters ------------------------------------------------------------------------

void TXMLServiceOutput::AddStandardParams(IXMLCursor* Container) {
  // The parameters are there for a stylesheet to read, so a service without one gets none and its
  // XML goes out without them.
  if (FSettings.XSL.empty()) return;
  TComPtr<IXMLContext> context = FService.Request2()->GetContext();
  if (ContextValue(context, ServiceNames().StandardParams) == u"0") return;
  const int64_t start = GetTicks();
  InsertTavrik_Params(Container);
  FStatistics.StandardParamsStats.Book(ElapsedTicks(start));
}

void TXMLServiceOutput::AddAliases(IXMLCursor* OutputDoc) {
  AddFailureContext(
      [&] {
        IXMLServiceApplication* app = XMLServiceApplication();
        // Without an application, or when it has no standard parameters, the document is left as
        // it is.
        if (TComPtr<IXMLCursor> aliases = app ? app->GetStandardParams() : nullptr)
          OutputDoc->AppendXMLCursor(aliases.get());
      },
      [&] { FService.LogError(u"TXMLService.CreateDocument - AddAliases - Name=" + FName); });
}

void TXMLServiceOutput::AppendSession(IXMLCursor* OutputDoc) {
  TComPtr<IXMLCursor> session = FService.Request2()->GetSessionDoc();
  // A session document that is null or positioned on nothing is passed over, since there is no
  // element to append.
  if (session && !session->GetEOF()) OutputDoc->AppendXMLCursor(session.get());
}

void TXMLServiceOutput::SaveReplaySession(IXMLCursor* OutputDoc) {
  TComPtr<IXMLContext> context = FService.Request2()->GetContext();
  const WideString fileName = ContextValue(context, ServiceNames().ReplaySessionFileName);
  if (fileName.empty()) return;
  const WideString root = PathCombine(XMLInitParam(names::kDefaultDataDir), u"ReplaySessions");
  const WideString folder = PathCombine(root, ContextValue(context, ServiceNames().ReplaySessionID));
  // The session's folder works as the switch: it is not created here, so without it nothing is
  // written, even when the context names a file.
  if (!win::DirectoryExists(folder)) return;
  // The given extension is replaced, so "Step1.xml" yields "Step1.Context.xml" and
  // "Step1.OutputDoc.xml" side by side.
  const WideString contextFile = PathCombine(folder, ChangeExt(fileName, u".Context.xml"));
  const WideString outputFile = PathCombine(folder, ChangeExt(fileName, u".OutputDoc.xml"));
  // Both names come from the context: they must stay inside the replay folder.
  if (!win::InsideFolder(contextFile, root) || !win::InsideFolder(outputFile, root))
    throw Exception(u"TXMLService.SaveReplaySession - Name=" + FName + u" - replay file outside " + root + u": " +
                    fileName);
  const std::vector<WideString>& hidden = LogSettings ? LogSettings->HiddenNames : DefaultHiddenNames();
  WriteStringToFile(MaskSecrets(context->GetXML(u"Context"), hidden), contextFile, true);
  // A null document still writes an empty file, so a finished save leaves both files of the pair.
  WriteStringToFile(OutputDoc ? OutputDoc->GetNodeXML() : WideString(), outputFile, true);
}

// ---- stylesheets ----------------------------------------------------------------------------------

WideString TXMLServiceOutput::GetUserXSLFileName(IXMLContext* Params) {
  return AddFailureContext(
      [&]() -> WideString {
        // The flags tell whether the client's value still has a part in the final name. They
        // decide on the folder check at the end, so each branch that drops a value must clear its
        // flag as well.
        bool clientFile = false, clientFormatter = false;
        WideString base, formatter;
        if (TXMLContext* direct = RequestContextOf(Params)) {
          // Find may leave the flag as it likes when the name is missing, so it is reset here.
          if (!direct->Find(ServiceNames().XSLFile, base, clientFile)) clientFile = false;
          if (!direct->Find(ServiceNames().Formatter, formatter, clientFormatter)) clientFormatter = false;
        } else if (TComPtr<IXMLContextMarks> marks = TComPtr<IXMLContext>(Params).As<IXMLContextMarks>()) {
          base = marks->GetValueAndMark(names::kXSLFile, clientFile);
          formatter = marks->GetValueAndMark(names::kFormatter, clientFormatter);
        } else {
          base = ContextValue(Params, ServiceNames().XSLFile);
          formatter = ContextValue(Params, ServiceNames().Formatter);
        }
        if (base.empty()) {
          // The fallback is the service's own setting, which may lie outside the XML folder and
          // must not be held to the check for client names.
          base = FSettings.XSL;
          clientFile = false;
        }
        WideString result = base;
        if (!formatter.empty()) {
          // For the base "page.xsl" and the formatter "print" the variant is "page.print.xsl". It
          // is taken only if the file exists; otherwise the base stays, and the formatter, having
          // no effect on the result, loses its flag.
          WideString variant = ChangeExt(base, u"." + formatter + ExtractExt(base));
          if (win::FileExists(ExpandPath(variant, FSettings.XMLPath))) result = variant;
          else clientFormatter = false;
        } else {
          clientFormatter = false;
        }
        // A stylesheet a request names must lie in the service's folder.
        if ((clientFile || clientFormatter) &&
            !win::InsideFolder(ExpandPath(result, FSettings.XMLPath), FSettings.XMLPath))
          throw Exception(u"Stylesheet outside the XML folder: " + result);
        return result;
      },
      [&] { FService.LogError(u"TXMLService.GetUserXSLFileName - Name=" + FName); });
}

// Finds a processor in three steps: the one last handed to the same request, then the shared
// cache, then a fresh load from the file. The first two are used only while the processor reports
// itself up to date.
TComPtr<IXSLProc> TXMLServiceOutput::GetXSLProc(const WideString& FileName, IXMLContext* /*Params*/) {
  return AddFailureContext(
      [&] {
        TLastXSL& last = FLastXSL;
        // The expanded path is kept as long as the file name and the folder stay the same. A
        // change of either resets the whole record, so the processor of the former file cannot be
        // returned for the new one.
        if (last.Path.empty() || !SameUnits(last.FileName, FileName) || !SameUnits(last.XMLPath, FSettings.XMLPath)) {
          WideString path = ExpandPath(FileName, FSettings.XMLPath);
          last = TLastXSL();
          last.FileName = FileName;
          last.XMLPath = FSettings.XMLPath;
          last.Path = std::move(path);
        }
        const WideString& path = last.Path;
        // Asked twice a request (locales and transformation): the age checked for
        // changes tells as well whether the file is there (-1) or a folder (0).
        if (GetCheckedFileAge(path) <= 0) throw Exception(u"XSL file not found \"" + ShownPath(path) + u"\".");
        IXMLServiceApplication* app = XMLServiceApplication();
        TComPtr<IXMLContext2> cache;
        // The shared cache is optional: without an application, an active cache setting or a part
        // collection the pointer stays null, and the processor is remembered in FLastXSL alone.
        if (app && app->GetXSLCacheActive() && FService.PartCollection()) {
          if (TComPtr<IXMLContext> c = FService.PartCollection()->GetXSLCache()) cache = c.As<IXMLContext2>();
        }
        TComPtr<IXMLRequest2> request = FService.Request2();
        const int32_t requestNo = request ? request->GetRequestNo() : 0;
        // The same request asking again: the stylesheet it was handed, while
        // its files are unchanged.
        if (last.Processor && request && last.Request == request.get() && last.RequestNo == requestNo &&
            last.Cache == cache.get() && last.Processor->IsUpToDate())
          return last.Processor;
        // Cleared before any step that may raise, so a failed load leaves no former processor
        // behind in the record.
        last.Processor = nullptr;
        TComPtr<IXSLProc> processor;
        if (cache) {
          if (TComPtr<IUnknown> object = cache->GetObject(path)) {
            processor = object.As<IXSLProc>();
            if (!processor) throw Exception(u"TXMLService.GetXSLProc - Cached item is not an IXSLProc.");
            if (!processor->IsUpToDate()) {
              // The stale entry is taken out first, and the null processor then leads into the
              // load below, which stores a new one.
              cache->SetObject(path, nullptr);
              processor = nullptr;
            }
          }
        }
        if (!processor) {
          processor = TComPtr<IXSLProc>(static_cast<IXSLProc*>(MakeCom<TXSLProc>().get()));
          // The processor enters the cache before it is loaded, with the file's age as the value
          // of the entry. That is why the handler below has to take it out again when Load raises.
          if (cache) cache->SetValueAndObject(path, IntToStrW(GetFileAge(path)), processor.get());
          try {
            processor->Load(path);
          } catch (...) {
            // A stylesheet that failed to load is not kept for the next request.
            if (cache) cache->SetObject(path, nullptr);
            throw;
          }
        }
        last.Processor = processor;
        // The request is kept together with its number, because one object may serve several
        // requests. Without a request the early return above is not taken, and the cache or the
        // file is asked each time.
        last.Request = request.get();
        last.RequestNo = requestNo;
        last.Cache = cache.get();
        return processor;
      },
      [&] { FService.LogError(u"TXMLService.GetXSLProc - Name=" + FName + u"- FileName=" + ShownPath(FileName)); });
}

// ---- locales -------------------------------------------------------------------------------------

namespace {

// The stylesheet files a processor was built from, the main one first.
std::vector<WideString> FilesOf(IXSLProc* processor) {
  std::vector<WideString> files;
  // A null processor, one without IXSLProcFiles and one without a list all give an empty result,
  // which the callers treat as a stylesheet without locale files.
  TComPtr<IXSLProcFiles> side = processor ? TComPtr<IXSLProc>(processor).As<IXSLProcFiles>() : nullptr;
  if (TWideStrings* list = side ? side->GetFiles() : nullptr)
    for (int i = 0; i < list->Count(); ++i) files.push_back(list->Get(i));
  return files;
}

}  // namespace

bool TXMLServiceOutput::IsTemplate() {
  // The answer is kept for the text of the setting it was worked out from. The separate flag is
  // needed because an empty setting would equal the initial FTemplateOf if that starts empty,
  // before anything was worked out.
  if (!FTemplateKnown || !SameUnits(FTemplateOf, FSettings.XSL)) {
    FTemplate = EndsWithText(FSettings.XSL, u".htm") || EndsWithText(FSettings.XSL, u".html");
    FTemplateOf = FSettings.XSL;
    FTemplateKnown = true;
  }
  return FTemplate;
}

TXMLServiceOutput::TLocaleCache& TXMLServiceOutput::LocalesOf(const WideString& XSLFile) {
  if (!FLastLocales || !SameUnits(FLastLocalesFile, XSLFile)) {
    // The key is in upper case, so spellings that differ in case share one entry. FLastLocales
    // points into the map to spare that lookup, so an entry must not be erased or moved while it
    // is remembered here.
    FLastLocales = &FLocales[UpperW(XSLFile)];
    FLastLocalesFile = XSLFile;
  }
  return *FLastLocales;
}

void TXMLServiceOutput::AddLocales(IXMLCursor* OutputDoc) {
  if (FSettings.XSL.empty() || IsTemplate()) return;
  const int64_t start = GetTicks();
  const bool added = AddFailureContext(
      [&] {
        TComPtr<IXMLContext> context = FService.Request2()->GetContext();
        const WideString xslFile = GetUserXSLFileName(context.get());
        TLocaleCache& cache = LocalesOf(xslFile);
        // Read once, so that the whole call works with one value even if the setting changes
        // meanwhile. When it is off, locales that were built once are reused without looking at
        // any file.
        const bool checked = CheckFileAge.load();
        if (checked) {
          TComPtr<IXSLProc> processor = GetXSLProc(xslFile, context.get());
          if (!processor) return false;
          // The locale file paths are made again when the stylesheet's files change.
          TComPtr<IXSLProcFiles> side = TComPtr<IXSLProc>(processor).As<IXSLProcFiles>();
          TWideStrings* list = side ? side->GetFiles() : nullptr;
          const size_t count = list ? size_t(list->Count()) : 0;
          // The list counts as the same only with equal length, equal names in equal order and the
          // same XML folder, because the locale paths below are derived from all of these.
          bool same = cache.Files.size() == count && SameUnits(cache.XMLPath, FSettings.XMLPath);
          for (size_t i = 0; same && i < count; ++i) same = SameUnits(cache.Files[i], list->Get(int(i)));
          if (!same) {
            cache.Files = FilesOf(processor.get());
            cache.XMLPath = FSettings.XMLPath;
            cache.Paths.clear();
            for (const WideString& file : cache.Files)
              cache.Paths.push_back(ExpandPath(ChangeExt(file, u".Locales.xml"), FSettings.XMLPath));
            // The ages start at 0 and are filled by the loop below. A missing file reports -1, so
            // even that differs from the start value and is recorded on the first pass.
            cache.Ages.assign(cache.Paths.size(), 0);
            cache.Built = false;
          }
          for (size_t i = 0; i < cache.Paths.size(); ++i) {
            const int64_t age = GetCheckedFileAge(cache.Paths[i]);
            // The test is for any difference, not for a newer age. A locale file that appears,
            // vanishes or is replaced by an older copy therefore also makes the locales be built
            // again.
            if (age != cache.Ages[i]) {
              cache.Built = false;
              cache.Ages[i] = age;
            }
          }
        }
        // Without the file check cache.Files was not brought up to date in this call, so null is
        // passed and BuildLocales asks the stylesheet for its files itself.
        if (!cache.Built) BuildLocales(cache, checked ? &cache.Files : nullptr);
        // The keys of the language map are in upper case too. A language that no locale file names
        // adds nothing here; the fallback to English works inside BuildLocales, and only for
        // languages found in some file.
        const WideString language = UpperW(ContextValue(context, ServiceNames().Language));
        if (!language.empty()) {
          auto it = cache.Languages.find(language);
          if (it != cache.Languages.end() && it->second) OutputDoc->AppendXMLCursor(it->second.get());
        }
        return true;
      },
      [&] {
        // A failed attempt has its time added as well, before the error is logged. The normal path
        // does the same after the call, and the two cannot both run for one attempt that raises.
        AddToLastBooking(FStatistics.StandardParamsStats, start);
        FService.LogError(u"TXMLService.CreateDocument - AddLocales - Name=" + FName);
      });
  if (added) AddToLastBooking(FStatistics.StandardParamsStats, start);
}

void TXMLServiceOutput::BuildLocales(TLocaleCache& Cache, const std::vector<WideString>* Files) {
  std::vector<WideString> own;
  if (!Files) {
    TComPtr<IXMLContext> context = FService.Request2()->GetContext();
    TComPtr<IXSLProc> processor = GetXSLProc(GetUserXSLFileName(context.get()), context.get());
    // Built stays false on this way out, so the next call tries again.
    if (!processor) return;
    own = FilesOf(processor.get());
    Files = &own;
  }
  // All files are read before the cache is changed. If one of them fails to load, the former
  // languages stay in place and Built stays false, so the next request makes a new attempt.
  std::vector<TComPtr<IXMLCursor>> docs;
  std::vector<WideString> languages;
  for (size_t i = 0; i < Files->size(); ++i) {
    WideString path = ExpandPath(ChangeExt((*Files)[i], u".Locales.xml"), FSettings.XMLPath);
    // A formatter variant of the main stylesheet falls back to the locales of the XSL setting.
    if (!win::FileExists(path) && i == 0)
      path = ExpandPath(ChangeExt(FSettings.XSL, u".Locales.xml"), FSettings.XMLPath);
    // Locale files are optional, so a stylesheet without one just contributes nothing.
    if (!win::FileExists(path)) continue;
    TXMLDocument file;
    file.LoadXMLFile(path);
    TComPtr<IXMLCursor> doc = file.Document;
    docs.push_back(doc);
    TComPtr<IXMLCursor> entries = doc->Select(u"*");
    for (entries->First(); !entries->GetEOF(); entries->Next()) {
      // Each element under the root is named after a language. The list collects every name found
      // in any of the files, in order of first appearance.
      const WideString name = entries->GetName();
      bool known = false;
      for (const WideString& l : languages) known = known || l == name;
      if (!known) languages.push_back(name);
    }
  }
  const WideString encoding = XMLInitParam(names::kEncoding);
  // The files as they are now: a language taken out of them goes too.
  Cache.Languages.clear();
  for (const WideString& language : languages) {
    TComPtr<IXMLCursor> locales = MakeCom<TXMLCursor>();
    locales->LoadXML(u"<?xml version=\"1.0\"" + (encoding.empty() ? WideString() : u" encoding=\"" + encoding + u"\"") +
                     u"?><Locales/>");
    for (const TComPtr<IXMLCursor>& doc : docs) {
      TComPtr<IXMLCursor> element = doc->Select(language);
      // The fallback is decided file by file. If the main file has GERMAN and ENGLISH but an
      // included one has ENGLISH alone, the German document holds the German texts of the first
      // and the English texts of the second.
      if (element->GetEOF() && language != u"ENGLISH") element = doc->Select(u"ENGLISH");
      if (element->GetEOF()) continue;
      // Only the children of the language element are taken, so the entries of all files stand
      // directly under one Locales root, in the order of the files.
      locales->AppendXMLCursor(element->Select(u"*").get());
    }
    Cache.Languages[UpperW(language)] = locales;
  }
  Cache.Built = true;
}

// ---- content ----------------------------------------------------------------------------------------

void TXMLServiceOutput::FormatContent(IXMLCursor* Doc, IXMLContext* Params, WideString& Content, std::string* Utf8) {
  const TOutputFormat& format = OutputFormatOf(ContextValue(Params, ServiceNames().OutputFormat));
  // These two formats go out as XML and skip the stylesheet even when one is set. Any other format
  // does the same if the service has no stylesheet.
  const bool document = format.Content == TOutputContent::Document || format.Content == TOutputContent::SOAPEnvelope;
  if (document || FSettings.XSL.empty()) {
    // The return comes before the content type is set and the text is made, so the caller's
    // Content and the type stay as they were. The setting has no effect on pages made through a
    // stylesheet.
    if (ContextValue(Params, ServiceNames().SkipContent) == u"1") return;
    SetOutputContentType(u"text/xml");  // also for a page without a stylesheet
    Content = Doc->GetNodeXML();
    const WideString encoding = XMLInitParam(names::kEncoding);
    // The encoding is written in only where the exact plain declaration is found. A document
    // without it, such as the SOAP envelope built above, keeps its text, and the step for
    // characters the encoding lacks is passed over as well.
    size_t at = Content.find(kPlainDeclaration);
    if (at != WideString::npos && !encoding.empty()) {
      Content.replace(at, kPlainDeclaration.size(), u"<?xml version=\"1.0\" encoding=\"" + encoding + u"\"?>");
      Content = ReferenceWhatTheEncodingLacks(Content, encoding);
    }
    return;
  }
  if (Doc->GetEOF()) throw Exception(u"TXMLService.CreateContent - " + FName + u" - Document is empty");
  // A PDF is a file sent to the client: there is none for detached content.
  if (format.Content == TOutputContent::PDF && FDetachedContentType)
    throw Exception(u"TXMLService.CreateContent - " + FName + u" - A PDF page is sent only to its own client");
  // The PDF path reads the page from Content, so it withholds the UTF-8 target; otherwise the text
  // could end up there and the converter would be given an empty page.
  CreateHTMLFromXMLDocument(Doc, Params, Content, format.Content == TOutputContent::PDF ? nullptr : Utf8);
  if (format.Content == TOutputContent::PDF) ConvertHTMLtoPDF(Content);
  else SetOutputContentType(format.ContentType);
}

void TXMLServiceOutput::SetOutputContentType(const WideString& ContentType) {
  // For detached content the type goes to the variable FDetachedContentType points to, and the
  // request's own type is not touched.
  if (FDetachedContentType) *FDetachedContentType = ContentType;
  else FService.Request2()->SetContentType(ContentType);
}

namespace {

// IXSLProc.Process with the text in UTF-8, failing as the dual call fails
// (the message crosses, the class does not); false when the processor
// offers no UTF-8.
bool ProcessInUtf8(IXSLProc* Proc, IXMLCursor* Doc, std::string& Text) {
  TComPtr<IXSLProcUtf8> utf8;
  // On false Text has not been touched, and the caller falls back to the wide Process.
  if (!Supports(Proc, utf8)) return false;
  TDualResult<std::string> result;
  SafeCallCheck(DualCall(IXSLProc::IID, &result, [&] { return utf8->ProcessUtf8(Doc); }), IXSLProc::IID);
  Text = result.Take();
  return true;
}

}  // namespace

void TXMLServiceOutput::CreateHTMLFromXMLDocument(IXMLCursor* Doc, IXMLContext* Params, WideString& HTML,
                                                  std::string* Utf8) {
  AddFailureContext(
      [&] {
        TComPtr<IXMLRequest2> request = FService.Request2();
        gram::TCallStackLine line(request.get(), FName + u" - TXMLService.CreateHTMLFromXMLDocument");
        // The handler runs before the clock starts, and AfterXSL runs after the time is booked, so
        // XSLStats holds the template or stylesheet work without the time of either handler.
        FService.FireBeforeXSL(Doc);
        // Both targets are emptied first because just one of them receives the page. When the
        // UTF-8 way is taken, HTML stays empty and FireAfterXSL is handed that empty text; a
        // template is loaded into HTML even when a UTF-8 target was offered.
        HTML.clear();
        if (Utf8) Utf8->clear();
        const int64_t start = GetTicks();
        try {
          if (IsTemplate()) {
            HTML = LoadTemplate(Params);
          } else {
            TComPtr<IXSLProc> proc = GetUserXSLProc(Params);
            // The code handler of AfterXSL is the only reader of the text.
            if (!(Utf8 && !FEvents.AfterXSL && ProcessInUtf8(proc.get(), Doc, *Utf8))) HTML = proc->Process(Doc);
          }
        } catch (...) {
          // A failed transformation is booked too, so its time is not lost from the statistics.
          FStatistics.XSLStats.Book(ElapsedTicks(start));
          throw;
        }
        FStatistics.XSLStats.Book(ElapsedTicks(start));
        FService.FireAfterXSL(HTML);
      },
      [&] { FService.LogError(u"TXMLService.CreateHTMLFromXMLDocument - Name=" + FName); });
}

TComPtr<IXSLProc> TXMLServiceOutput::GetUserXSLProc(IXMLContext* Params) {
  return AddFailureContext([&]() -> TComPtr<IXSLProc> { return GetXSLProc(GetUserXSLFileName(Params), Params); },
                           [&] { FService.LogError(u"TXMLService.GetUserXSLProc - Name=" + FName); });
}

WideString TXMLServiceOutput::GetTemplateFileName(IXMLContext* Params) {
  WideString base = ContextValue(Params, ServiceNames().XSLFile);
  if (base.empty()) base = FSettings.XSL;
  const WideString ext = ExtractExt(base);
  const WideString formatter = ContextValue(Params, ServiceNames().Formatter);
  // With the base "page.htm", the formatter "print" and the language "DE" the loop tries
  // "page.print.DE.htm", then "page.print.ENGLISH.htm", then "page.print.htm". Unlike
  // GetUserXSLFileName it does not go back to the name without the formatter.
  if (!formatter.empty()) base = ChangeExt(base, u"." + formatter + ext);
  // Names built from request values must stay beside the service's files.
  const WideString own = ExpandPath(FSettings.XSL, FSettings.XMLPath);
  // The XSL setting may point outside XMLPath, so the folder of that file is accepted beside it;
  // language variants next to the template are then still found.
  const WideString ownFolder = own.substr(0, own.find_last_of(u'\\') + 1);
  for (const WideString& candidate : {ChangeExt(base, u"." + ContextValue(Params, ServiceNames().Language) + ext),
                                      ChangeExt(base, u".ENGLISH" + ext), base}) {
    WideString path = ExpandPath(candidate, FSettings.XMLPath);
    // A candidate outside both folders is passed over rather than raised as an error, and the next
    // one gets its turn. The template of the setting itself is accepted wherever it lies.
    if (path != own && !win::InsideFolder(path, FSettings.XMLPath) && !win::InsideFolder(path, ownFolder)) continue;
    if (win::FileExists(path)) return path;
  }
  return WideString();
}

WideString TXMLServiceOutput::LoadTemplate(IXMLContext* Params) {
  const WideString fileName = GetTemplateFileName(Params);
  // No matching file means an empty page, not an error.
  if (fileName.empty()) return WideString();
  WideString text;
  ReadStringFromFile(text, fileName);
  // A value a client sent is text in the page, never markup.
  return ExpandVariables(text, Params, EscapeHtmlText);
}

WideString TXMLServiceOutput::WritePDFFile(const WideString& HTML) {
  // On success the PDF file remains and the caller has to delete it; the other temporary files are
  // removed here. On failure all of them are removed and the error goes on to the caller.
  WideString converter = XMLInitParam(names::kHTML2PDF);
  if (converter.empty())
    throw Exception(u"TXMLService.ConvertHTMLtoPDF - Name=" + FName +
                    u" - No HTML to PDF converter is configured (init parameter Tavrik_HTML2PDF)");
  // A converter named without a folder is the one beside the program.
  if (converter.find_first_of(u"\\/:") == WideString::npos) converter = GetModulePath() + converter;
  if (!win::FileExists(converter)) throw Exception(u"HTML to PDF converter not found \"" + converter + u"\".");
  const WideString workFolder = converter.substr(0, converter.find_last_of(u"\\/") + 1);
  const WideString tempFolder = PathCombine(GetModulePath(), u"Temp", true);
  win::ForceDirectories(tempFolder);
  // A name of its own for each conversion, also within one millisecond.
  const WideString htmlFile = tempFolder + UniqueFileName(u"", u".htm");
  // The page, the PDF and the error text share one unique base name and differ only in extension,
  // so conversions running side by side do not meet in the folder.
  WideString pdfFile = ChangeExt(htmlFile, u".pdf");
  // The converter says on standard error why it wrote no PDF.
  TProgramIO io;
  io.ErrorFile = ChangeExt(htmlFile, u".err");
  const TServerSettings& settings = CurrentSettings();
  // The variable is added only when the setting has a value; otherwise this function hands the
  // converter no memory limit.
  if (settings.HTML2PDFMaxMemory)
    io.Environment.push_back(u"TAVRIK_HTML2PDF_MAXMEMORY=" + IntToStrW(*settings.HTML2PDFMaxMemory));
  try {
    // The converter is a program of this system: it is handed the files' own paths.
    std::vector<WideString> args{Utf8ToWide(win::MapPath(htmlFile)), u"-f", Utf8ToWide(win::MapPath(pdfFile))};
    // Configured options are appended after the two file paths, so they cannot shift the places of
    // the fixed arguments.
    for (const WideString& option : SplitProgramOptions(XMLInitParam(names::kHTML2PDF_OPTIONS))) args.push_back(option);
    WriteAnsiStringToFile(WideToAnsi(HTML), htmlFile);
    {
      // Each conversion holds a collection and a browser: only so many at once.
      TProgramSlot slot(settings.HTML2PDFMaxRunning, FSettings.PDFConverterTimeoutMs);
      // A converter that outlasts the wait is not an error by itself: the missing file is.
      RunProgram(converter, args, workFolder, FSettings.PDFConverterTimeoutMs, io);
    }
    if (!win::FileExists(pdfFile)) {
      // The reason is read here because the handler below deletes the error file before the
      // exception leaves the function.
      const WideString reason = LastLine(io.ErrorFile);
      throw Exception(u"Temp PDF file has not been generated" + (reason.empty() ? WideString() : u"\r\n" + reason));
    }
  } catch (...) {
    FileDelete(htmlFile, false);
    // The PDF is deleted as well, since a step may fail after the converter has begun to write it.
    FileDelete(pdfFile, false);
    FileDelete(io.ErrorFile, false);
    throw;
  }
  FileDelete(htmlFile, false);
  FileDelete(io.ErrorFile, false);
  return pdfFile;
}

void TXMLServiceOutput::ConvertHTMLtoPDF(WideString& Content) {
  TComPtr<IXMLRequest2> request = FService.Request2();
  TComPtr<IXMLContext> context = request->GetContext();
  // Declared outside the work so that the failure handler can see how far it came: the path is
  // empty until WritePDFFile has returned.
  WideString pdfFile;
  auto work = [&] {
    pdfFile = WritePDFFile(Content);
    // A file name already set in the context is kept. Otherwise the client is offered the last
    // part of the temporary path, the unique name with ".pdf".
    if (ContextValue(context, ServiceNames().OutputFileName).empty())
      context->SetValue(names::kOutputFileName, pdfFile.substr(pdfFile.find_last_of(u'\\') + 1));
    context->SetValue(names::kOutputContentType, u"application/pdf");
    request->SendFile(pdfFile, true);
    // The file is now the response, so the HTML is dropped and the caller has no page text left to
    // send beside it.
    Content.clear();
  };
  AddFailureContext(work, [&] {
    // The format is cleared on failure and on success alike, so whatever reads the context
    // afterwards no longer finds PDF asked for.
    context->SetValue(names::kOutputFormat, WideString());
    // An empty path means that WritePDFFile itself failed and has already removed its files. A set
    // path means that a later step failed, and the PDF is still there to delete.
    if (!pdfFile.empty()) FileDelete(pdfFile, false);
    ReRaiseCurrentWithContext(u"ConvertHTMLtoPDF");
  });
  context->SetValue(names::kOutputFormat, WideString());
  // The file goes as soon as the work is done, so SendFile must have finished reading it, or taken
  // its own hold on it, by the time it returns.
  FileDelete(pdfFile, false);
}
