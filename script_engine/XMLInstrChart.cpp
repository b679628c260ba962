/*
 * Draws charts from rows of the gram's output document and delivers them as JPEG images.
 * Preparation keeps cursors on the chart element and its Series elements; a run builds a new
 * ui::TChart from them, sets properties by name, adds points row by row, draws into a bitmap and
 * encodes it. Two context values decide whether the bytes answer the request or go to a file, and
 * child instructions run after that. The property, series and drawing steps each trace a failure
 * and throw it on, so one error can appear in several traces.
 */
#include "script_engine/XMLInstrChart.h"

#include <cmath>
#include <map>

#include "foundation/DateParse.h"
#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/OutputFormats.h"
#include "foundation/ServerNames.h"
#include "foundation/StreamHolder.h"
#include "platform/win/Format.h"
#include "platform/win/Paths.h"
#include "script_engine/XMLFileAccess.h"
#include "script_engine/XMLGramSupport.h"
#include "script_engine/XMLUpdater.h"

namespace {

constexpr std::u16string_view kSource = u"Chart";

void TraceChartError(IXMLRequest* request, std::u16string_view source, const WideString& text) {
  gram::TraceAt(1, request, source, [&] { return text; });
}

void TraceChartDebug(IXMLRequest* request, const WideString& text) {
  gram::TraceAt(4, request, kSource, [&] { return text; });
}

// A null collection gives a null request, which lets LoadProperties and FillSeries trace without
// testing for one themselves.
TComPtr<IXMLRequest> RequestOf(IXMLCollection* collection) {
  return collection ? collection->GetXMLRequest() : nullptr;
}

WideString ExpandBy(IXMLCollection* collection, const WideString& text) {
  return collection ? collection->ExpandVariables(text) : text;
}

// A property without an enumeration type ends in the same error as an unknown name, since both
// leave the ordinal at -1.
int64_t EnumOrdinal(const ui::TPropInfo& prop, std::u16string_view name) {
  int ordinal = prop.Enum ? prop.Enum->ValueOf(name) : -1;
  if (ordinal < 0) throw EConvertError(u"Invalid property element: " + WideString(name));
  return ordinal;
}

// "[a,b]" or "a,b": the bits of the named elements (0 to 31).
int64_t SetBits(const ui::TPropInfo& prop, const WideString& value) {
  WideString text = TrimW(value);
  if (!text.empty() && text.front() == u'[') text.erase(0, 1);
  if (!text.empty() && text.back() == u']') text.pop_back();
  uint32_t bits = 0;
  size_t start = 0;
  // The bound includes text.size() so that the last element, which has no comma after it, is still
  // read. Blank elements add nothing. With ordinals a=0 and c=2, "[a, c]" loses its brackets, then
  // sets bit 0 and bit 2, giving 5; "[]" gives 0.
  while (start <= text.size()) {
    size_t comma = text.find(u',', start);
    if (comma == WideString::npos) comma = text.size();
    WideString element = TrimW(text.substr(start, comma - start));
    if (!element.empty()) {
      // An unknown name throws here, before the caller stores anything, so the property keeps its
      // old set rather than part of the new one.
      int64_t ordinal = EnumOrdinal(prop, element);
      if (ordinal <= 31) bits |= uint32_t(1) << ordinal;
    }
    start = comma + 1;
  }
  return bits;
}

// A date (and time) of the text, with the process settings.
TDateTime DateValue(const WideString& text) {
  // NaN marks unreadable text, because a default such as 0 could not be told from a real date
  // value.
  TDateTime value = WideStrToTimeDef(text, NAN);
  if (std::isnan(value)) throw EConvertError(u"'" + text + u"' is not a valid date and time");
  return value;
}

// A number that is missing or unreadable counts as 0, so its point is still drawn, while an
// unreadable date ends the run with an error.
double FieldValue(IXMLCursor* row, const WideString& path, bool isDate) {
  WideString text = path.empty() ? WideString() : row->GetValue(path);
  return isDate ? DateValue(text) : WideStrToFloatDef(text, 0);
}

WideString RowText(IXMLCursor* row, const WideString& path) {
  return path.empty() ? WideString() : row->GetValue(path);
}

}  // namespace

// ---- properties ---------------------------------------------------------------------------

void SetPropertyValue(ui::TPersistent& Instance, const WideString& Name, const WideString& Value,
                      IXMLRequest* Request) {
  using ui::TTypeKind;
  try {
    const ui::TPropInfo* prop = ui::GetPropInfo(Instance, Name);
    if (!prop) return;
    switch (prop->Kind) {
      case TTypeKind::tkInteger: {
        // Empty text leaves integer, character, enumeration and float properties unchanged, so an
        // empty element keeps the default. String and set properties do take it: the string
        // becomes empty and the set is cleared.
        if (Value.empty()) return;
        int64_t number = 0;
        // Named constants are tried before digits. Text that is neither becomes 0, unlike the
        // float case below, which throws.
        if (!(prop->IdentToInt && prop->IdentToInt(TrimW(Value), number)) && !TryStrToInt64W(TrimW(Value), number))
          number = 0;
        prop->SetOrd(Instance, number);
        break;
      }
      case TTypeKind::tkChar:
        if (!Value.empty()) prop->SetOrd(Instance, int64_t(Value.front()));
        break;
      case TTypeKind::tkEnumeration:
        if (!Value.empty()) prop->SetOrd(Instance, EnumOrdinal(*prop, TrimW(Value)));
        break;
      case TTypeKind::tkFloat: {
        if (Value.empty()) return;
        double number = 0;
        if (!TryStrToFloatW(TrimW(Value), number))
          throw EConvertError(u"'" + Value + u"' is not a valid floating point value");
        prop->SetFloat(Instance, number);
        break;
      }
      case TTypeKind::tkString:
        prop->SetStr(Instance, Value);
        break;
      case TTypeKind::tkSet:
        prop->SetOrd(Instance, SetBits(*prop, Value));
        break;
      case TTypeKind::tkClass:
        // Of the object properties only string lists can take text. Others are left alone here,
        // and their members are reached through dotted names in LoadProperties.
        if (auto* strings = dynamic_cast<ui::TStrings*>(prop->GetObject ? prop->GetObject(Instance) : nullptr))
          strings->SetText(Value);
        break;
      default:
        break;
    }
  } catch (...) {
    TraceChartError(Request, kSource, u"SetPropertyValue - Exception: " + gram::CurrentMessage());
    throw;
  }
}

void LoadProperties(ui::TPersistent& Instance, IXMLCursor* Element, IXMLCollection* Collection) {
  TComPtr<IXMLRequest> request = RequestOf(Collection);
  TraceChartDebug(request.get(), u"begin LoadProperties");
  try {
    for (TComPtr<IXMLCursor> child = Element->Select(u"*"); !child->GetEOF(); child->Next()) {
      WideString name = child->GetName();
      if (UpperW(name) == u"NAME") continue;
      ui::TPersistent* instance = &Instance;
      size_t start = 0;
      // Each part before a dot moves to a sub-object, and the rest after the last dot is the
      // property to set. For "Legend.Visible" the dot is at 6, so "Legend" is looked up, start
      // becomes 7 and "Visible" is set on the legend. A part that yields no object leaves the
      // instance where it was.
      for (size_t dot = name.find(u'.'); dot != WideString::npos; dot = name.find(u'.', start)) {
        const ui::TPropInfo* prop = ui::GetPropInfo(*instance, name.substr(start, dot - start));
        if (prop && prop->Kind == ui::TTypeKind::tkClass && prop->GetObject)
          if (ui::TPersistent* next = prop->GetObject(*instance)) instance = next;
        start = dot + 1;
      }
      WideString value = ExpandBy(Collection, child->GetValue(u"."));
      SetPropertyValue(*instance, name.substr(start), value, request.get());
    }
  } catch (...) {
    TraceChartError(request.get(), kSource, u"LoadProperties - Exception: " + gram::CurrentMessage());
    throw;
  }
  TraceChartDebug(request.get(), u"end LoadProperties");
}

// ---- drawing ------------------------------------------------------------------------------

std::unique_ptr<TMemoryStream> CreateJpgFromChart(ui::TChart& Chart, IXMLRequest* Request) {
  TraceChartDebug(Request, u"begin CreateJpgFromChart");
  try {
    ui::TBitmap bitmap(Chart.Width, Chart.Height);
    TraceChartDebug(Request, u"BITMAP Created");
    // The rectangle is given by its last pixels, not its size: a chart of 400 by 300 is drawn into
    // 0, 0, 399, 299.
    auto draw = [&] { Chart.Draw(bitmap.Canvas(), ui::TRect{0, 0, Chart.Width - 1, Chart.Height - 1}); };
    AddFailureContext(draw, [] {
      RaiseCurrentAs(
          u"CreateJpgFromChart - Must be a TeeChart bug. You have only one data and no Label for this data - "
          u"Exception: ");
    });
    ui::TJPEGImage jpeg;
    jpeg.Assign(bitmap);
    auto stream = std::make_unique<TMemoryStream>(jpeg.SaveToBytes());
    stream->SetPosition(0);
    TraceChartDebug(Request, u"end CreateJpgFromChart");
    return stream;
  } catch (...) {
    TraceChartError(Request, kSource, u"CreateJpgFromChart - Exception: " + gram::CurrentMessage());
    throw;
  }
}

// Kind is compared exactly, so callers must pass it in upper case, as BuildChart does; "Bar" or an
// empty kind throws. The returned pointer is valid only as long as the chart that owns the series.
ui::TChartSeries* CreateChartSeries(ui::TChart& Chart, const WideString& Kind) {
  std::unique_ptr<ui::TChartSeries> series;
  if (Kind == u"AREA") series = std::make_unique<ui::TAreaSeries>();
  else if (Kind == u"BAR") series = std::make_unique<ui::TBarSeries>();
  else if (Kind == u"FASTLINE") series = std::make_unique<ui::TFastLineSeries>();
  else if (Kind == u"HORIZONTALBAR") series = std::make_unique<ui::THorizBarSeries>();
  else if (Kind == u"LINE") series = std::make_unique<ui::TLineSeries>();
  else if (Kind == u"PIE") series = std::make_unique<ui::TPieSeries>();
  else if (Kind == u"POINT") series = std::make_unique<ui::TPointSeries>();
  else throw Exception(u"Unknown SeriesType - " + Kind);
  return Chart.AddSeries(std::move(series));
}

// ---- the instruction ----------------------------------------------------------------------

struct TChart::TSeriesSettings {
  // The first three are kept in upper case because they are compared with fixed words. GroupBy
  // stays as written, since it is a path evaluated on each row.
  WideString Kind, XFieldType, YFieldType, GroupBy;
};

void TChart::PrepareFromDOMElement(IXMLCursor* Element) {
  AddFailureContext(
      [&] {
        TXMLInstruction::PrepareFromDOMElement(Element);
        FElement = Element->Select(u".");
        // Cleared first, so that preparing the instruction again does not draw each series twice.
        // The loop's cursor moves on, hence each element is kept through a cursor selected from
        // it.
        FSeries.clear();
        for (TComPtr<IXMLCursor> series = Element->Select(u"Series"); !series->GetEOF(); series->Next())
          FSeries.push_back(series->Select(u"."));
      },
      [&] { gram::LogError(CurrentRequest().get(), u"TChart.PrepareFromDOMElement - Name=" + FName); });
}

void TChart::FillSeries(ui::TChart& Chart, IXMLCursor* Series, const TSeriesSettings& Settings,
                        IXMLCollection* Collection, IXMLContext* Context) {
  try {
    // Types other than these, blank included, are read as numbers. VARCHAR has a meaning for the x
    // field only.
    bool xDate = Settings.XFieldType == u"DATE", yDate = Settings.YFieldType == u"DATE";
    bool xText = Settings.XFieldType == u"VARCHAR";
    WideString titleText = GetElementValue(Series, u"Title");
    auto create = [&] {
      ui::TChartSeries* s = CreateChartSeries(Chart, Settings.Kind);
      s->XValues.DateTime = xDate;
      s->YValues.DateTime = yDate;
      // The title is set after the properties because a Title child would otherwise leave its
      // unexpanded or differently loaded text in place of the value chosen here.
      LoadProperties(*s, Series, Collection);
      s->Title = ExpandBy(Collection, titleText);
      return s;
    };

    WideString select = GetElementValue(Series, u"Select");
    // A value from the client may stand in the path only as a plain token.
    CheckXPathVariables(select, Context);
    // The rows come from what the gram has already put out, so instructions that produce them must
    // run before the chart.
    TComPtr<IXMLCursor> output = XMLGram()->GetOutputDoc();
    if (!output) throw Exception(u"TChart.DoProcess.FillSeries - no output document");
    TComPtr<IXMLCursor> rows = output->Select(ExpandBy(Collection, select));

    WideString xField = GetElementValue(Series, u"XField"), yField = GetElementValue(Series, u"YField");
    WideString dataLabel = GetElementValue(Series, u"DataLabel");
    // Without GroupBy the series is made before any row is read, so an empty selection still gives
    // one empty series. With GroupBy an empty selection gives none.
    ui::TChartSeries* single = Settings.GroupBy.empty() ? create() : nullptr;
    // Serves only to find a group's series again; the chart owns them, in order of first
    // appearance. Rows of groups B, A, B make two series, B first, and the third row joins the
    // first series. The map is local to one Series element, so equal group values in another
    // element get their own series.
    std::map<WideString, ui::TChartSeries*> groups;
    for (; !rows->GetEOF(); rows->Next()) {
      TComPtr<IXMLCursor> row = rows->Select(u".");
      ui::TChartSeries* series = single;
      if (!series) {
        WideString group = row->GetValue(Settings.GroupBy);
        auto it = groups.find(group);
        if (it == groups.end()) {
          series = create();
          // In a grouped series the Title text is a path read from the group's first row, and it
          // replaces the expanded text that create() had set.
          series->Title = titleText.empty() ? titleText : row->GetValue(titleText);
          groups.emplace(group, series);
        } else {
          series = it->second;
        }
      }
      double x = xText ? 0 : FieldValue(row.get(), xField, xDate);
      double y = FieldValue(row.get(), yField, yDate);
      // For text x values the field becomes the point's label and no x is passed, so DataLabel is
      // not used in this case.
      if (xText) series->Add(y, RowText(row.get(), xField), ui::clTeeColor);
      else series->AddXY(x, y, RowText(row.get(), dataLabel), ui::clTeeColor);
    }
  } catch (...) {
    TraceChartError(RequestOf(Collection).get(), FName,
                    u"TChart.DoProcess.FillSeries - Exception: " + gram::CurrentMessage());
    throw;
  }
}

void TChart::Deliver(IXMLRequest* Request, IXMLContext* Context, IXMLCollection* Collection,
                     std::unique_ptr<TMemoryStream> Stream) {
  bool clientDestination = false, clientFileName = false;
  WideString destination = UpperW(gram::ContextValueAndMark(Context, names::kOutputDestination, clientDestination));
  WideString fileName = gram::ContextValueAndMark(Context, names::kOutputFileName, clientFileName);
  // A file is written only when both values are present. "DISK" without a file name still answers
  // the request.
  if (destination != u"DISK" || fileName.empty()) {
    Request->SetContentType(u"image/jpeg");
    TComPtr<IStreamHolder> holder(new TStreamHolder(std::move(Stream)));
    Request->SetContentStream(holder.get());
    Request->SetResponseExpires(Now());
    Request->SendResponse();
    return;
  }
  // Where a chart is written is the application's choice, never the client's
  // (and the client's text is never expanded).
  if (clientDestination || clientFileName)
    throw Exception(u"TChart.DoProcess - A chart file destination or name sent by the client is refused");
  // Only relative text is expanded. The result may have become absolute, which is why the path is
  // tested again before it is joined to the root.
  if (IsRelativePath(fileName)) fileName = ExpandBy(Collection, fileName);
  WideString root = XMLGramRootDir();
  WideString path = IsRelativePath(fileName) ? PathCombine(root, fileName) : fileName;
  // Tested on the final path, after expansion and joining, since either step can change the folder
  // it points to. An empty root refuses every file.
  if (root.empty() || !win::InsideFolder(path, root))
    throw Exception(u"TChart.DoProcess - The file lies outside the application folder: " + path);
  // Only an image file: never a script, stylesheet or setting the application reads.
  size_t dot = path.find_last_of(u".\\/");
  // The search stops at a dot or a separator, whichever comes last, so a dot in a folder name is
  // not taken for an extension: "a.b\chart" has none and is refused, while "out\chart.JPG" gives
  // ".jpg".
  WideString extension = dot == WideString::npos || path[dot] != u'.' ? WideString() : LowerW(path.substr(dot));
  if (extension != u".jpg" && extension != u".jpeg")
    throw Exception(u"TChart.DoProcess - A chart is written only to a .jpg or .jpeg file: " + path);
  const std::string& bytes = Stream->Bytes();
  // The bytes go to the file name passed to the callback, not to path, because the helper controls
  // how the old file is replaced.
  gram::WriteFileReplacing(path, [&](const WideString& file) {
    TFileStream out(file, TFileStream::fmCreate);
    if (!bytes.empty()) out.WriteBuffer(bytes.data(), int32_t(bytes.size()));
  });
  // Cleared only after the write has succeeded. A later chart in the same context then answers the
  // request unless both values are set anew.
  Context->Set_Values(names::kOutputDestination, u"");
  Context->Set_Values(names::kOutputFileName, u"");
}

std::unique_ptr<ui::TChart> TChart::BuildChart(IXMLContext* Context) {
  TComPtr<IXMLCollection2> collection = XMLGram()->GetXMLCollection();
  auto chart = std::make_unique<ui::TChart>();
  LoadProperties(*chart, FElement.get(), collection.get());
  for (const TComPtr<IXMLCursor>& series : FSeries) {
    WideString name = GetElementValue(series.get(), u"Name");
    TSeriesSettings settings;
    // A context value named after the series overrides its Kind element: for a series named
    // "Sales", "Sales.Kind" set to "pie" draws a PIE whatever the element says.
    settings.Kind = UpperW(TrimW(Context->GetValue(name + u".Kind")));
    if (settings.Kind.empty()) settings.Kind = UpperW(GetElementValue(series.get(), u"Kind"));
    settings.XFieldType = UpperW(GetElementValue(series.get(), u"XFieldType"));
    settings.YFieldType = UpperW(GetElementValue(series.get(), u"YFieldType"));
    settings.GroupBy = GetElementValue(series.get(), u"GroupBy");
    FillSeries(*chart, series.get(), settings, collection.get(), Context);
  }
  return chart;
}

void TChart::DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) {
  TComPtr<IXMLRequest> request = CurrentRequest();
  auto work = [&] {
    // When the output format takes no images the whole instruction is passed over, its children
    // included.
    if (!OutputFormatOf(Context->GetValue(names::kOutputFormat)).Images) return;
    {
      // The inner block frees the chart before the children run, so its memory is not held while
      // they work.
      std::unique_ptr<ui::TChart> chart = BuildChart(Context);
      std::unique_ptr<TMemoryStream> stream = CreateJpgFromChart(*chart, request.get());
      TComPtr<IXMLCollection2> collection = XMLGram()->GetXMLCollection();
      Deliver(request.get(), Context, collection.get(), std::move(stream));
    }
    TXMLInstruction::DoProcess(Context, Input, Output);
  };
  AddFailureContext(work, [&] {
    TraceChartError(request.get(), kSource, u"TChart.DoProcess - Exception: " + gram::CurrentMessage());
    gram::LogError(request.get(), u"TChart.Process - Name=" + FName);
  });
}
