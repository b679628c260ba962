// TChart: draws a chart from rows of the gram's output document and returns
// it as a JPEG image, as the response of the request or as a file under
// the application's root folder.
//
// Every child element of the Chart element sets a published property of
// the chart by name (a dotted name walks its sub-objects: Legend.Visible,
// Title.Text), with its variable references expanded; elements that name
// no property are ignored, so the instruction's own elements do no harm.
// Each Series element gives one series (or, with GroupBy, one per distinct
// group value): its Kind, the rows (Select), the x and y fields with their
// types, point labels and title; its other children are series properties.
//
// The chart and its series exist only while one run draws them.
//
// Tavrik_OutputDestination "DISK" with Tavrik_OutputFileName writes the
// image to a file instead: both must come from the application (a value
// the client sent is refused), and the file must be a .jpg or .jpeg file
// inside the application's root folder, replaced whole (never written
// through a link).
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/ui/Chart.h"
#include "platform/win/Streams.h"
#include "script_engine/XMLInstruction.h"

// One published property of the instance, converted from text by its kind;
// nothing when the class has no such property. Failures are traced as
// "SetPropertyValue - Exception: " + message and pass on.
void SetPropertyValue(ui::TPersistent& Instance, const WideString& Name, const WideString& Value,
                      IXMLRequest* Request = nullptr);

// Sets properties from the child elements of Element (except Name): the
// element name is the property (a dotted path through object properties),
// its text with variable references expanded by the collection the value.
void LoadProperties(ui::TPersistent& Instance, IXMLCursor* Element, IXMLCollection* Collection);

// The chart drawn at its size, as a JPEG in a memory stream at position 0.
std::unique_ptr<TMemoryStream> CreateJpgFromChart(ui::TChart& Chart, IXMLRequest* Request = nullptr);

// A new series of the kind ("AREA", "BAR", "FASTLINE", "HORIZONTALBAR",
// "LINE", "PIE", "POINT"), owned by the chart; fails with
// "Unknown SeriesType - " + Kind.
ui::TChartSeries* CreateChartSeries(ui::TChart& Chart, const WideString& Kind);

class TChart : public TXMLInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TChart";
  TChart() : TXMLInstruction(ClassName) {}
  void PrepareFromDOMElement(IXMLCursor* Element) override;
  // The chart of the settings and series over the gram's output document.
  std::unique_ptr<ui::TChart> BuildChart(IXMLContext* Context);

 protected:
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override;

 private:
  struct TSeriesSettings;
  void FillSeries(ui::TChart& Chart, IXMLCursor* Series, const TSeriesSettings& Settings, IXMLCollection* Collection,
                  IXMLContext* Context);
  void Deliver(IXMLRequest* Request, IXMLContext* Context, IXMLCollection* Collection,
               std::unique_ptr<TMemoryStream> Stream);

  TComPtr<IXMLCursor> FElement;
  std::vector<TComPtr<IXMLCursor>> FSeries;
};
