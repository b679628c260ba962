/*
 * Publishes the settings of the chart classes as property tables and keeps the data of the series:
 * their points, colours and titles. Each table is built on the first call of its Properties method
 * and then shared by the objects of that class. A series stores its points in parallel lists, and
 * the chart owns the series and hands out palette colours as they join. A series points back to
 * its chart, because its fallback colour and title depend on its position there. No drawing is
 * done here.
 */
#include "platform/ui/Chart.h"

#include <algorithm>

namespace ui {

// These lists hold names without values, in the order of the enums in Chart.h, so a new enumerator
// must go to the same place in both. For the font style the place is a bit number: fsBold with
// fsUnderline is 1 + 4 = 5.
const TEnumType FontStyleType{{u"fsBold", u"fsItalic", u"fsUnderline", u"fsStrikeOut"}};
const TEnumType AlignmentType{{u"taLeftJustify", u"taRightJustify", u"taCenter"}};
const TEnumType LegendAlignmentType{{u"laLeft", u"laRight", u"laTop", u"laBottom"}};
const TEnumType LegendStyleType{{u"lsAuto", u"lsSeries", u"lsValues", u"lsLastValues"}};
const TEnumType SeriesMarksStyleType{
    {u"smsValue", u"smsPercent", u"smsLabel", u"smsLabelPercent", u"smsLabelValue", u"smsXValue"}};
const TEnumType SeriesPointerStyleType{{u"psRectangle", u"psCircle", u"psTriangle", u"psDownTriangle", u"psCross",
                                        u"psDiagCross", u"psStar", u"psDiamond", u"psSmallDot"}};
const TEnumType MultiBarType{{u"mbNone", u"mbSide"}};

TColor ChartPaletteColor(int index) {
  static const TColor palette[] = {clRed,    clGreen, clYellow, clBlue,   clFuchsia, clGray,   clTeal,  clNavy,
                                   clMaroon, clLime,  clOlive,  clPurple, clAqua,    clSilver, clBlack, clSkyBlue};
  constexpr int n = int(sizeof palette / sizeof palette[0]);
  // Wraps any index into the table, negative ones too, since % keeps the sign in C++. With 16
  // colours, index 16 gives 0 (clRed), and -1 gives (-1 + 16) % 16 = 15 (clSkyBlue).
  return palette[((index % n) + n) % n];
}

// ---- property tables ----------------------------------------------------------

const std::vector<TPropInfo>& TChartFont::Properties() const {
  // The table holds pointers to members, not values, which is why one static table can serve every
  // font. Colours are plain integers with IdentToColor added for the "cl" names.
  static const auto t = TPropTable<TChartFont>()
                            .Str(u"Name", &TChartFont::Name)
                            .Int(u"Size", &TChartFont::Size)
                            .Int(u"Color", &TChartFont::Color, IdentToColor)
                            .Set(u"Style", &TChartFont::Style, FontStyleType)
                            .List();
  return t;
}

const std::vector<TPropInfo>& TChartPen::Properties() const {
  static const auto t = TPropTable<TChartPen>()
                            .Int(u"Color", &TChartPen::Color, IdentToColor)
                            .Int(u"Width", &TChartPen::Width)
                            .Bool(u"Visible", &TChartPen::Visible)
                            .List();
  return t;
}

// Applies to the chart's Title and its Foot alike; other fonts keep the 8 points of TChartFont
// unless their owner changes them.
TChartTitle::TChartTitle() { Font.Size = 10; }

const std::vector<TPropInfo>& TChartTitle::Properties() const {
  static const auto t = TPropTable<TChartTitle>()
                            .Object(u"Text", &TChartTitle::Text)
                            .Bool(u"Visible", &TChartTitle::Visible)
                            .Enum(u"Alignment", &TChartTitle::Alignment, AlignmentType)
                            .Object(u"Font", &TChartTitle::Font)
                            .Int(u"Color", &TChartTitle::Color, IdentToColor)
                            .List();
  return t;
}

const std::vector<TPropInfo>& TChartLegend::Properties() const {
  // Font and Frame are published as objects with tables of their own, so "Legend.Frame.Color"
  // passes through the tables of the chart, the legend and the pen in turn.
  static const auto t = TPropTable<TChartLegend>()
                            .Bool(u"Visible", &TChartLegend::Visible)
                            .Enum(u"Alignment", &TChartLegend::Alignment, LegendAlignmentType)
                            .Enum(u"LegendStyle", &TChartLegend::LegendStyle, LegendStyleType)
                            .Int(u"Color", &TChartLegend::Color, IdentToColor)
                            .Object(u"Font", &TChartLegend::Font)
                            .Object(u"Frame", &TChartLegend::Frame)
                            .List();
  return t;
}

const std::vector<TPropInfo>& TChartAxisTitle::Properties() const {
  static const auto t = TPropTable<TChartAxisTitle>()
                            .Str(u"Caption", &TChartAxisTitle::Caption)
                            .Bool(u"Visible", &TChartAxisTitle::Visible)
                            .Object(u"Font", &TChartAxisTitle::Font)
                            .List();
  return t;
}

// Only the grid is made lighter; the axis line keeps the black of TChartPen.
TChartAxis::TChartAxis() { Grid.Color = clSilver; }

const std::vector<TPropInfo>& TChartAxis::Properties() const {
  // Axis and Grid are separate pens, each with its own Visible, apart from the Visible of the
  // whole axis. "LeftAxis.Grid.Visible" therefore concerns the grid lines alone.
  static const auto t = TPropTable<TChartAxis>()
                            .Bool(u"Visible", &TChartAxis::Visible)
                            .Bool(u"Automatic", &TChartAxis::Automatic)
                            .Bool(u"AutomaticMinimum", &TChartAxis::AutomaticMinimum)
                            .Bool(u"AutomaticMaximum", &TChartAxis::AutomaticMaximum)
                            .Float(u"Minimum", &TChartAxis::Minimum)
                            .Float(u"Maximum", &TChartAxis::Maximum)
                            .Float(u"Increment", &TChartAxis::Increment)
                            .Bool(u"Labels", &TChartAxis::Labels)
                            .Object(u"LabelsFont", &TChartAxis::LabelsFont)
                            .Str(u"DateTimeFormat", &TChartAxis::DateTimeFormat)
                            .Object(u"Title", &TChartAxis::Title)
                            .Object(u"Axis", &TChartAxis::Axis)
                            .Object(u"Grid", &TChartAxis::Grid)
                            .List();
  return t;
}

const std::vector<TPropInfo>& TSeriesMarks::Properties() const {
  // Visible starts as false here, but the constructors of the bar and pie series turn it on, so
  // the default a script finds depends on the kind of series.
  static const auto t = TPropTable<TSeriesMarks>()
                            .Bool(u"Visible", &TSeriesMarks::Visible)
                            .Enum(u"Style", &TSeriesMarks::Style, SeriesMarksStyleType)
                            .Int(u"BackColor", &TSeriesMarks::BackColor, IdentToColor)
                            .Object(u"Font", &TSeriesMarks::Font)
                            .Object(u"Frame", &TSeriesMarks::Frame)
                            .List();
  return t;
}

const std::vector<TPropInfo>& TChartValueList::Properties() const {
  // The numbers in Value are not published: points come in through AddXY and Add, which keep the
  // labels and colours in step with them.
  static const auto t = TPropTable<TChartValueList>()
                            .Str(u"Name", &TChartValueList::Name)
                            .Bool(u"DateTime", &TChartValueList::DateTime)
                            .List();
  return t;
}

const std::vector<TPropInfo>& TSeriesPointer::Properties() const {
  // Off by default as well; TPointSeries turns it on in its constructor.
  static const auto t = TPropTable<TSeriesPointer>()
                            .Bool(u"Visible", &TSeriesPointer::Visible)
                            .Enum(u"Style", &TSeriesPointer::Style, SeriesPointerStyleType)
                            .Int(u"HorizSize", &TSeriesPointer::HorizSize)
                            .Int(u"VertSize", &TSeriesPointer::VertSize)
                            .List();
  return t;
}

const std::vector<TPropInfo>& TChartSeries::Properties() const {
  // The settings common to all kinds of series. Derived classes with more settings copy this list
  // and append to it, so a property added here reaches them too.
  static const auto t = TPropTable<TChartSeries>()
                            .Str(u"Name", &TChartSeries::Name)
                            .Str(u"Title", &TChartSeries::Title)
                            .Int(u"SeriesColor", &TChartSeries::SeriesColor, IdentToColor)
                            .Bool(u"ColorEachPoint", &TChartSeries::ColorEachPoint)
                            .Bool(u"Active", &TChartSeries::Active)
                            .Bool(u"ShowInLegend", &TChartSeries::ShowInLegend)
                            .Object(u"Marks", &TChartSeries::Marks)
                            .Object(u"XValues", &TChartSeries::XValues)
                            .Object(u"YValues", &TChartSeries::YValues)
                            .List();
  return t;
}

const std::vector<TPropInfo>& TCustomLineSeries::Properties() const {
  // The base table is asked for by its qualified name, which bypasses virtual dispatch. A plain
  // Properties() would call this same method again while its static is still being built. The
  // line, fast line, point and area series all use this table.
  static const auto t = TPropTable<TCustomLineSeries>(TChartSeries::Properties())
                            .Object(u"LinePen", &TCustomLineSeries::LinePen)
                            .Object(u"Pointer", &TCustomLineSeries::Pointer)
                            .List();
  return t;
}

const std::vector<TPropInfo>& TCustomBarSeries::Properties() const {
  // Shared by the vertical and horizontal bars, which differ only in ClassName and Shape.
  static const auto t = TPropTable<TCustomBarSeries>(TChartSeries::Properties())
                            .Int(u"BarWidthPercent", &TCustomBarSeries::BarWidthPercent)
                            .Enum(u"MultiBar", &TCustomBarSeries::MultiBar, MultiBarType)
                            .Object(u"BarPen", &TCustomBarSeries::BarPen)
                            .List();
  return t;
}

const std::vector<TPropInfo>& TPieSeries::Properties() const {
  // ColorEachPoint stays an inherited property, but the TPieSeries constructor sets it, so slices
  // get different palette colours unless a script turns it off.
  static const auto t = TPropTable<TPieSeries>(TChartSeries::Properties())
                            .Bool(u"Circled", &TPieSeries::Circled)
                            .Int(u"RotationAngle", &TPieSeries::RotationAngle)
                            .Object(u"PiePen", &TPieSeries::PiePen)
                            .List();
  return t;
}

const std::vector<TPropInfo>& TChart::Properties() const {
  // The series are not in this table. Code gets at them through Series(index) or the pointer
  // AddSeries returns, and then uses the table of the series itself.
  static const auto t = TPropTable<TChart>()
                            .Int(u"Width", &TChart::Width)
                            .Int(u"Height", &TChart::Height)
                            .Int(u"Color", &TChart::Color, IdentToColor)
                            .Int(u"BackColor", &TChart::BackColor, IdentToColor)
                            .Bool(u"View3D", &TChart::View3D)
                            .Int(u"MarginLeft", &TChart::MarginLeft)
                            .Int(u"MarginTop", &TChart::MarginTop)
                            .Int(u"MarginRight", &TChart::MarginRight)
                            .Int(u"MarginBottom", &TChart::MarginBottom)
                            .Object(u"Title", &TChart::Title)
                            .Object(u"Foot", &TChart::Foot)
                            .Object(u"Legend", &TChart::Legend)
                            .Object(u"LeftAxis", &TChart::LeftAxis)
                            .Object(u"BottomAxis", &TChart::BottomAxis)
                            .List();
  return t;
}

// ---- series -------------------------------------------------------------------

TChartSeries::TChartSeries() {
  // Default names only; a script can replace them through "XValues.Name" and "YValues.Name".
  XValues.Name = u"X";
  YValues.Name = u"Y";
}

TChartSeries::~TChartSeries() = default;

// A point is one entry at the same index in four lists, so all four must grow together. Count
// reads the labels alone, and a value pushed straight into XValues or YValues would not be
// counted. The first point returns 0, the third 2.
int TChartSeries::AddXY(double x, double y, const WideString& label, TColor color) {
  XValues.Value.push_back(x);
  YValues.Value.push_back(y);
  labels_.push_back(label);
  colors_.push_back(color);
  return Count() - 1;
}

int TChartSeries::Add(double value, const WideString& label, TColor color) {
  // The position is the number of points before this one, not the last x plus one. With two points
  // present, Add(7) stores (2, 7), or (7, 2) for a horizontal bar. After a single AddXY(10, 5),
  // the next Add goes to x = 1.
  double position = Count();
  return Shape() == TSeriesShape::HorizBar ? AddXY(value, position, label, color)
                                           : AddXY(position, value, label, color);
}

// Empties the four lists together to keep them the same length. Name, Title, SeriesColor and the
// other settings stay, and Add starts again at position 0.
void TChartSeries::Clear() {
  XValues.Value.clear();
  YValues.Value.clear();
  labels_.clear();
  colors_.clear();
}

TColor TChartSeries::ValueColor(int index) const {
  // at() throws std::out_of_range for an index without a point. A colour given with the point wins
  // over everything below.
  TColor c = colors_.at(size_t(index));
  if (c != clTeeColor) return c;
  // The palette goes by the point's index here, so points 0 and 16 share clRed. SeriesColor is not
  // consulted.
  if (ColorEachPoint) return ChartPaletteColor(index);
  // SeriesColor can still be clTeeColor when the series is in no chart, or when it was set back
  // after joining. The position in the chart then picks the colour: the second series gets
  // clGreen, one without a chart clRed.
  return SeriesColor == clTeeColor ? ChartPaletteColor(chart_ ? chart_->SeriesIndex(this) : 0) : SeriesColor;
}

WideString TChartSeries::DisplayTitle() const {
  if (!Title.empty()) return Title;
  if (!Name.empty()) return Name;
  // The index counts from 0 and the title from 1: the third series of a chart is "Series3", and a
  // series outside a chart is "Series1".
  return u"Series" + IntToStrW((chart_ ? chart_->SeriesIndex(this) : 0) + 1);
}

// ---- chart --------------------------------------------------------------------

TChart::TChart() = default;
TChart::~TChart() = default;

TChartSeries* TChart::AddSeries(std::unique_ptr<TChartSeries> series) {
  // Taken before the move below, which leaves the unique_ptr empty. The series must not be null.
  TChartSeries* s = series.get();
  // A colour set before joining is kept, even when another series already has it.
  if (s->SeriesColor == clTeeColor) {
    for (int i = 0;; i++) {
      TColor c = ChartPaletteColor(i);
      // Compares with the SeriesColor of the series already here, active or not; colours of single
      // points do not count. If clRed and clYellow are taken, i = 0 fails and i = 1 gives clGreen.
      bool taken =
          std::any_of(series_.begin(), series_.end(), [c](const auto& other) { return other->SeriesColor == c; });
      // Without the bound the loop would never end once all 16 colours are taken. It then stops at
      // i = 64, and 64 % 16 = 0 gives clRed.
      if (!taken || i >= 64) {
        s->SeriesColor = c;
        break;
      }
    }
  }
  // A plain pointer back to the owner. It stays valid because TChart cannot be copied or moved and
  // destroys its series with itself.
  s->chart_ = this;
  series_.push_back(std::move(series));
  return s;
}

// Looks for the object itself by address, not for an equal name or title. The result is the order
// of joining, or -1 for a series that is not in this chart.
int TChart::SeriesIndex(const TChartSeries* series) const {
  for (size_t i = 0; i < series_.size(); i++)
    if (series_[i].get() == series) return int(i);
  return -1;
}

// Destroys the series, so pointers got from AddSeries or Series must not be used afterwards. No
// colours are taken then, and the next series without one starts again at clRed.
void TChart::RemoveAllSeries() { series_.clear(); }

}  // namespace ui
