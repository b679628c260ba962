/*
 * Streams a progress bar into the response while a script is still running, one step per run of
 * the instruction. A run passes through DoProcess into Step, which counts up, decides whether this
 * step is worth writing, and sends either a short script call or, at the maximum, the closing
 * script and the footer page. The count, start time and first-run flag sit in the request's
 * context, while the time of the last write stays in the instruction object. Template pages go
 * through SendProgressTemplate, which escapes client values before the other references are
 * expanded. PrepareFromDOMElement has to run first, because it reads the labels, the throttle
 * settings and the name of the maximum's context value.
 */
#include "script_engine/XMLInstrProgress.h"

#include <cstdint>

#include "foundation/DateParse.h"
#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/ServerNames.h"
#include "platform/win/Escape.h"
#include "platform/win/Format.h"
#include "platform/win/Paths.h"
#include "script_engine/XMLFileAccess.h"
#include "script_engine/XMLGramSupport.h"
#include "script_engine/XMLUpdater.h"

namespace {

// A TDateTime counts days, so a difference times this factor is in milliseconds, the unit of
// StepInterval.
constexpr double kMSecsPerDay = 86400000.0;

// An integer of the text; Default for anything else (also outside 32 bits).
int32_t IntOrDefault(const WideString& text, int32_t Default) {
  // Parsed in 64 bits so that the range can be checked before narrowing: "3000000000" gives
  // Default instead of a wrapped number.
  int64_t value = 0;
  if (!TryStrToInt64W(TrimW(text), value) || value < INT32_MIN || value > INT32_MAX) return Default;
  return int32_t(value);
}

// "{$name}" references against the context, as the application expands them.
WideString ExpandAgainst(const WideString& text, IXMLContext* context) {
  const TXMLUpdater::TExpandFunction& expand = TXMLUpdater::DefaultExpand();
  return expand ? expand(text, context) : ExpandContextVariables(text, context);
}

// The references to client-marked context values replaced by those values
// written through Escape (inert where they land, and never expanded again);
// every other reference stays for the application's expansion.
template <class F>
WideString PasteClientValues(const WideString& text, IXMLContext* context, F&& escape) {
  WideString out;
  size_t pos = 0;
  for (;;) {
    // An opening "{$" without a closing brace ends the loop, and the rest of the text is copied as
    // it stands.
    size_t open = text.find(u"{$", pos);
    size_t close = open == WideString::npos ? open : text.find(u'}', open + 2);
    if (close == WideString::npos) break;
    bool client = false;
    WideString value = gram::ContextValueAndMark(context, text.substr(open + 2, close - open - 2), client);
    // One append serves both cases: up to the brace for a client value, whose escaped text
    // follows, or through the closing brace for other references, which stay whole. With X marked
    // and Y not, "a{$X}b{$Y}" becomes "a", the escaped value, "b{$Y}".
    out.append(text, pos, (client ? open : close + 1) - pos);
    if (client) out += escape(value);
    pos = close + 1;
  }
  out.append(text, pos, WideString::npos);
  return out;
}

WideString InitParam(const WideString& name) {
  IXMLGramApplication* application = XMLGramApplication();
  TComPtr<IXMLContext> params = application ? application->GetInitParams() : nullptr;
  return params ? params->GetValue(name) : WideString();
}

}  // namespace

TDateTime (*ProgressClock)() = &Now;

// The fallback path is returned without checking that it exists; SendProgressTemplate does that
// and raises the error.
WideString FindTemplateFile(const WideString& Folder, const WideString& Name) {
  WideString local = PathCombine(Folder, Name);
  if (!Folder.empty() && win::FileExists(local)) return local;
  return PathCombineN({XMLGramRootDir(), u"XML", Name});
}

void SendProgressTemplate(IXMLRequest* Request, IXMLContext* Context, const WideString& FileName) {
  Context->Set_Values(names::kGZIP, u"0");
  // The head goes out now, before the page's own type is known: the templates are HTML.
  Request->SetContentType(u"text/html");
  Request->SendResponse();
  // The portal name is read from the init parameters because the context entry of the same name is
  // overwritten below with the slashed form. "app" gives "/app/" for the header and again for the
  // footer, without doubled slashes.
  WideString base = u"/" + InitParam(names::kPortal) + u"/";
  bool clientSkin = false, clientPictos = false;
  WideString skinPath = base + u"Skins/" + gram::ContextValueAndMark(Context, names::kSkin, clientSkin) + u"/";
  WideString pictosPath = base + u"Pictos/" + gram::ContextValueAndMark(Context, names::kPictos, clientPictos) + u"/";
  if (FileName.empty() || !win::FileExists(FileName))
    throw Exception(u"TProgress.DoProcess - File not found: " + FileName);
  // The context entries below must be set before the final expansion, which is where the page's
  // references to them are resolved.
  AnsiString text;
  ReadAnsiStringFromFile(text, FileName);
  Context->Set_Values(names::kPortal, base);
  // The paths hold the client's skin and pictogram names: they keep their mark.
  gram::SetContextValue(Context, names::kSkinPath, skinPath, clientSkin);
  gram::SetContextValue(Context, names::kPictosPath, pictosPath, clientPictos);
  Context->Set_Values(names::kProgressBodyClass, Context->GetValue(names::kDisplayTabControl) == u"1"
                                                     ? u"ProgressBodyTabControl"
                                                     : u"ProgressBody");
  // The order matters: client values are pasted in first with their braces escaped, so the
  // expansion that follows cannot take a "{$...}" inside one of them for a reference.
  Request->WriteToClient(ExpandAgainst(PasteClientValues(AnsiToWide(text), Context, EscapeHtmlTextAndBrace), Context));
}

void TProgress::PrepareFromDOMElement(IXMLCursor* Element) {
  AddFailureContext(
      [&] {
        TXMLInstruction::PrepareFromDOMElement(Element);
        FMaxField = GetElementValue(Element, u"MaxField");
        FStepValue = IntOrDefault(GetElementValue(Element, u"StepValue"), 1);
        // Every step is a multiple of a step value below 1.
        if (FStepValue < 1) FStepValue = 1;
        // In milliseconds, and used in any update mode other than VALUE.
        FStepInterval = IntOrDefault(GetElementValue(Element, u"StepInterval"), 1000);
        // The labels and the end script are kept unexpanded; Step expands them when it writes, so
        // they show the values of that moment.
        FProgressLabel = GetElementValue(Element, u"ProgressLabel");
        FEndLabel = GetElementValue(Element, u"EndLabel");
        FEndScript = GetElementValue(Element, u"EndScript");
        // Upper case makes the comparison with "VALUE" in Step independent of how the script
        // spells it.
        FUpdateMode = UpperW(GetElementValue(Element, u"UpdateMode"));
        FStart = ProgressClock();
      },
      [&] { gram::LogError(CurrentRequest().get(), u"TProgress.PrepareFromDOMElement - Name=" + FName); });
}

// Without a gram or a collection the text comes back unexpanded.
WideString TProgress::Expand(const WideString& Text) const {
  TComPtr<IXMLCollection2> collection = XMLGram() ? XMLGram()->GetXMLCollection() : nullptr;
  return collection ? collection->ExpandVariables(Text) : Text;
}

void TProgress::DoProcess(IXMLContext* Context, IXMLCursor*, IXMLCursor*) {
  TComPtr<IXMLRequest> request = CurrentRequest();
  AddFailureContext(
      [&] {
        if (!request) throw Exception(u"TProgress.DoProcess - no request");
        Step(request.get(), Context, XMLGram() ? XMLGram()->GetXMLPath() : WideString());
      },
      [&] { gram::LogError(request.get(), u"TProgress.DoProcess - " + FName); });
}

void TProgress::Step(IXMLRequest* Request, IXMLContext* Context, const WideString& Folder) {
  // Anything but "0" counts as the first run. The flag is set only after the header has gone out,
  // so a failed header leaves it unset.
  if (Context->GetValue(names::kFirstWrite) != u"0") {
    SendProgressTemplate(Request, Context, FindTemplateFile(Folder, names::kProgressHeaderHtml));
    Context->Set_Values(names::kFirstWrite, u"0");
    FCurrent = 0;
    FStart = ProgressClock();
    Context->Set_Values(names::kProgressStart, DateTimeToStr(FStart));
    // Zero lies far in the past for the real clock, so in interval mode the first step is written
    // at once.
    FLastWrite = 0;
  } else {
    // An unreadable start time falls back to the current clock, which restarts the elapsed time
    // near zero.
    FStart = WideStrToTimeDef(Context->GetValue(names::kProgressStart), ProgressClock());
  }

  // A missing or non-numeric maximum counts as 100. Zero is refused below because the percentage
  // divides by it.
  int32_t max = IntOrDefault(Context->GetValue(FMaxField), 100);
  if (max == 0) {
    Request->RaiseError(u"ERR_MAXFIELD_EQUALS_ZERO", u"TProgress.DoProcess");
    throw Exception(u"ERR_MAXFIELD_EQUALS_ZERO");  // a request that did not raise
  }

  int32_t current = IntOrDefault(Context->GetValue(names::kProgressCurrent), 0);
  // The count stops at the largest 32-bit value, since adding one there would overflow.
  FCurrent = current == INT32_MAX ? current : current + 1;
  Context->Set_Values(names::kProgressCurrent, IntToStrW(FCurrent));
  Context->Set_Values(names::kProgressMax, IntToStrW(max));
  // Multiplied in 64 bits, as a count above 21,474,836 times 100 no longer fits in 32. The
  // division truncates: step 3 of 8 shows 37.
  int64_t percent = int64_t(FCurrent) * 100 / max;

  TDateTime now = ProgressClock();
  // In VALUE mode a step value of 5 writes steps 5, 10, 15 and so on; otherwise more than
  // StepInterval milliseconds must have passed since the last write.
  bool write =
      FUpdateMode == u"VALUE" ? FCurrent % FStepValue == 0 : (now - FLastWrite) * kMSecsPerDay > double(FStepInterval);
  // A step at or past the maximum is written whatever the throttle says, so the closing output is
  // not lost.
  if (!write && FCurrent < max) return;

  TDateTime elapsed = now - FStart;
  TDateTime remaining = 0.99;
  // The average time per step so far, times the steps left: 30 seconds after 3 of 12 steps gives
  // 10 seconds times 9, or 90 seconds. With no time elapsed there is no rate yet and 0.99 stays,
  // shown as 23:45:36. Estimates over one day get the same value, because a time of day cannot
  // show whole days.
  if (elapsed != 0) remaining = elapsed / FCurrent * (max - FCurrent);
  if (remaining > 1) remaining = 0.99;
  // Expanded first and escaped second, so quotes brought in by a variable cannot end the script
  // string either.
  WideString label = EscapeScriptStringText(Expand(FProgressLabel));
  if (FCurrent < max) {
    WideString info = Format(u"Elapsed: %s - Remaining: %s", {TimeToStr(elapsed), TimeToStr(remaining)});
    Request->WriteToClient(Format(u"<script>SPC(%d,%d);SPBW(%d);SPL('%s');STI('%s');</script>",
                                  {FCurrent, max, percent, label, EscapeScriptStringText(info)}));
  } else {
    WideString info = Format(u"Elapsed: %s - Remaining: %s", {TimeToStr(elapsed), WideString(u"00:00:00")});
    // The end script is code: a client value in it goes in as script string text.
    WideString endScript = Expand(PasteClientValues(FEndScript, Context, EscapeScriptStringText));
    // The percentage is a fixed 100, as a count past the maximum would compute to more. The end
    // script is placed outside the quotes because it runs as code.
    Request->WriteToClient(Format(u"<script>SPC(%d,%d);SPBW(%d);SPL('%s');STI('%s');STE('%s'); %s</script>",
                                  {FCurrent, max, 100, label, EscapeScriptStringText(info),
                                   EscapeScriptStringText(Expand(FEndLabel)), endScript}));
    SendProgressTemplate(Request, Context, FindTemplateFile(Folder, names::kProgressFooterHtml));
  }
  // The clock is read again so that the time spent writing does not count towards the next
  // interval.
  FLastWrite = ProgressClock();
}
