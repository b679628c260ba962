// Charts drawn off-screen: the chart with its titles, legend and axes, and
// the series kinds area, bar, fast line, horizontal bar, line, pie and point.
//
// Every class publishes its settings as properties (ChartProps.h), so that a
// script can set any of them by name, a dotted path walking the sub-objects
// ("Legend.Visible", "Title.Text", "LeftAxis.Title.Caption",
// "Marks.Style"). Colours are $00BBGGRR with the "cl" identifiers.
//
// Drawing is flat (View3D is kept for scripts that set it). A chart holding a
// pie series draws as a pie of its first active pie series; otherwise every
// active series is drawn against the bottom axis (x values) and the left
// axis (y values). Point labels, when a series has them, label the category
// axis. A single point, or points of one value, still give a readable axis.
#pragma once

#include <memory>
#include <vector>

#include "platform/ui/ChartImage.h"
#include "platform/ui/ChartProps.h"

namespace ui {

class TChart;

extern const TEnumType FontStyleType;  // fsBold, fsItalic, fsUnderline, fsStrikeOut
enum TFontStyle { fsBold, fsItalic, fsUnderline, fsStrikeOut };

class TChartFont : public TPersistent {
 public:
  WideString Name = u"Arial";
  int Size = 8;  // points
  TColor Color = clBlack;
  uint32_t Style = 0;  // bits of TFontStyle
  const std::vector<TPropInfo>& Properties() const override;
};

class TChartPen : public TPersistent {
 public:
  TColor Color = clBlack;
  int Width = 1;
  bool Visible = true;
  const std::vector<TPropInfo>& Properties() const override;
};

enum class TAlignment { taLeftJustify, taRightJustify, taCenter };
extern const TEnumType AlignmentType;

class TChartTitle : public TPersistent {
 public:
  TChartTitle();
  TStrings Text;
  bool Visible = true;
  TAlignment Alignment = TAlignment::taCenter;
  TChartFont Font;
  TColor Color = clNone;  // background of the text
  const std::vector<TPropInfo>& Properties() const override;
};

enum class TLegendAlignment { laLeft, laRight, laTop, laBottom };
extern const TEnumType LegendAlignmentType;
// lsAuto lists the points of a chart with one series, else the series.
enum class TLegendStyle { lsAuto, lsSeries, lsValues, lsLastValues };
extern const TEnumType LegendStyleType;

class TChartLegend : public TPersistent {
 public:
  bool Visible = true;
  TLegendAlignment Alignment = TLegendAlignment::laRight;
  TLegendStyle LegendStyle = TLegendStyle::lsAuto;
  TColor Color = clWhite;
  TChartFont Font;
  TChartPen Frame;
  const std::vector<TPropInfo>& Properties() const override;
};

class TChartAxisTitle : public TPersistent {
 public:
  WideString Caption;
  bool Visible = true;
  TChartFont Font;
  const std::vector<TPropInfo>& Properties() const override;
};

class TChartAxis : public TPersistent {
 public:
  TChartAxis();
  bool Visible = true;
  // The range follows the data unless Automatic (or AutomaticMinimum /
  // AutomaticMaximum for one end) is off; then Minimum / Maximum apply.
  bool Automatic = true;
  bool AutomaticMinimum = true;
  bool AutomaticMaximum = true;
  double Minimum = 0;
  double Maximum = 0;
  double Increment = 0;  // label step; 0 chooses one
  bool Labels = true;
  TChartFont LabelsFont;
  // Format of date labels; '' is the short date format.
  WideString DateTimeFormat;
  TChartAxisTitle Title;
  TChartPen Axis;
  TChartPen Grid;
  const std::vector<TPropInfo>& Properties() const override;
};

// smsLegend and smsPercentTotal variants are not offered.
enum class TSeriesMarksStyle { smsValue, smsPercent, smsLabel, smsLabelPercent, smsLabelValue, smsXValue };
extern const TEnumType SeriesMarksStyleType;

class TSeriesMarks : public TPersistent {
 public:
  bool Visible = false;
  TSeriesMarksStyle Style = TSeriesMarksStyle::smsLabel;
  TColor BackColor = clInfoBk;
  TChartFont Font;
  TChartPen Frame;
  const std::vector<TPropInfo>& Properties() const override;
};

class TChartValueList : public TPersistent {
 public:
  WideString Name;
  bool DateTime = false;
  std::vector<double> Value;
  const std::vector<TPropInfo>& Properties() const override;
};

enum class TSeriesPointerStyle {
  psRectangle,
  psCircle,
  psTriangle,
  psDownTriangle,
  psCross,
  psDiagCross,
  psStar,
  psDiamond,
  psSmallDot
};
extern const TEnumType SeriesPointerStyleType;

class TSeriesPointer : public TPersistent {
 public:
  bool Visible = false;
  TSeriesPointerStyle Style = TSeriesPointerStyle::psRectangle;
  int HorizSize = 4;
  int VertSize = 4;
  const std::vector<TPropInfo>& Properties() const override;
};

// How a series is drawn.
enum class TSeriesShape { Area, Bar, FastLine, HorizBar, Line, Pie, Point };

class TChartSeries : public TPersistent {
 public:
  ~TChartSeries() override;
  virtual const char* ClassName() const = 0;
  virtual TSeriesShape Shape() const = 0;

  WideString Name;
  WideString Title;
  // clTeeColor until the series joins a chart, which gives it a colour of its
  // palette not yet taken.
  TColor SeriesColor = clTeeColor;
  bool ColorEachPoint = false;
  bool Active = true;
  bool ShowInLegend = true;
  TSeriesMarks Marks;
  TChartValueList XValues;
  TChartValueList YValues;

  TChart* ParentChart() const { return chart_; }
  int Count() const { return int(labels_.size()); }
  // Adds a point; Colour clTeeColor takes the series' own colour. Returns its index.
  int AddXY(double x, double y, const WideString& label = WideString(), TColor color = clTeeColor);
  // Adds a value at the next position (x = 0, 1, 2...; a horizontal bar's
  // position is its y).
  int Add(double value, const WideString& label = WideString(), TColor color = clTeeColor);
  void Clear();
  const WideString& Label(int index) const { return labels_.at(size_t(index)); }
  // The colour a point is drawn with.
  TColor ValueColor(int index) const;
  // Title, else Name, else "Series" and its number in the chart.
  WideString DisplayTitle() const;

  const std::vector<TPropInfo>& Properties() const override;

 protected:
  TChartSeries();

 private:
  friend class TChart;
  TChart* chart_ = nullptr;
  std::vector<WideString> labels_;
  std::vector<TColor> colors_;
};

class TCustomLineSeries : public TChartSeries {
 public:
  TChartPen LinePen;
  TSeriesPointer Pointer;
  const std::vector<TPropInfo>& Properties() const override;
};

class TLineSeries : public TCustomLineSeries {
 public:
  const char* ClassName() const override { return "TLineSeries"; }
  TSeriesShape Shape() const override { return TSeriesShape::Line; }
};

class TFastLineSeries : public TCustomLineSeries {
 public:
  const char* ClassName() const override { return "TFastLineSeries"; }
  TSeriesShape Shape() const override { return TSeriesShape::FastLine; }
};

class TPointSeries : public TCustomLineSeries {
 public:
  TPointSeries() { Pointer.Visible = true; }
  const char* ClassName() const override { return "TPointSeries"; }
  TSeriesShape Shape() const override { return TSeriesShape::Point; }
};

class TAreaSeries : public TCustomLineSeries {
 public:
  const char* ClassName() const override { return "TAreaSeries"; }
  TSeriesShape Shape() const override { return TSeriesShape::Area; }
};

// mbNone draws the bars of several series over each other, mbSide side by side.
enum class TMultiBar { mbNone, mbSide };
extern const TEnumType MultiBarType;

class TCustomBarSeries : public TChartSeries {
 public:
  TCustomBarSeries() { Marks.Visible = true; }
  int BarWidthPercent = 70;
  TMultiBar MultiBar = TMultiBar::mbSide;
  TChartPen BarPen;
  const std::vector<TPropInfo>& Properties() const override;
};

class TBarSeries : public TCustomBarSeries {
 public:
  const char* ClassName() const override { return "TBarSeries"; }
  TSeriesShape Shape() const override { return TSeriesShape::Bar; }
};

class THorizBarSeries : public TCustomBarSeries {
 public:
  const char* ClassName() const override { return "THorizBarSeries"; }
  TSeriesShape Shape() const override { return TSeriesShape::HorizBar; }
};

class TPieSeries : public TChartSeries {
 public:
  TPieSeries() {
    ColorEachPoint = true;
    Marks.Visible = true;
  }
  const char* ClassName() const override { return "TPieSeries"; }
  TSeriesShape Shape() const override { return TSeriesShape::Pie; }
  bool Circled = true;    // round even in a wide rectangle
  int RotationAngle = 0;  // degrees, counter-clockwise from three o'clock
  TChartPen PiePen;
  const std::vector<TPropInfo>& Properties() const override;
};

class TChart : public TPersistent {
 public:
  TChart();
  ~TChart() override;
  TChart(const TChart&) = delete;
  TChart& operator=(const TChart&) = delete;

  int Width = 400;
  int Height = 250;
  TColor Color = clBtnFace;
  TColor BackColor = clNone;  // the plot area; clNone leaves the chart colour
  bool View3D = false;
  // Margins around the chart's content, in percent of its width or height.
  int MarginLeft = 3, MarginTop = 4, MarginRight = 3, MarginBottom = 4;
  TChartTitle Title;
  TChartTitle Foot;
  TChartLegend Legend;
  TChartAxis LeftAxis;
  TChartAxis BottomAxis;

  // The chart owns its series; a new series takes a palette colour.
  TChartSeries* AddSeries(std::unique_ptr<TChartSeries> series);
  template <class S>
  S* AddSeries() {
    return static_cast<S*>(AddSeries(std::make_unique<S>()));
  }
  int SeriesCount() const { return int(series_.size()); }
  TChartSeries& Series(int index) const { return *series_.at(size_t(index)); }
  int SeriesIndex(const TChartSeries* series) const;
  void RemoveAllSeries();

  // Draws the whole chart into Rect of the canvas.
  void Draw(TCanvas& canvas, const TRect& rect);

  const std::vector<TPropInfo>& Properties() const override;

 private:
  std::vector<std::unique_ptr<TChartSeries>> series_;
};

// The palette new series take their colours from, and pie slices by position.
TColor ChartPaletteColor(int index);

}  // namespace ui
