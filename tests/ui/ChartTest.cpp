/*
 * Draws charts into bitmaps and checks the sizes, pixels and texts that come out, then the access
 * to chart properties by name and the JPEG coding. Most pixel tests go through Render, which
 * encodes and decodes the picture, so Near and Count compare colours with a tolerance, over
 * regions given as fractions of the image. The label tests stay on the bitmap and collect each
 * text with its box through the canvas's OnTextOut hook. The property tests follow dotted names
 * with Walk and use the TPropInfo and the owner it yields together.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "platform/ui/Chart.h"
#include "platform/win/DateTime.h"

using namespace ui;

namespace {

// Draws the chart at its size and goes through JPEG and back, as a chart
// response does.
TJPEGImage Render(TChart& chart, std::string* bytes = nullptr) {
  // The bitmap takes the full size, while the rectangle names its last column and row, hence the -
  // 1. A chart one pixel wide is drawn from 0 to 0.
  TBitmap bmp(chart.Width, chart.Height);
  chart.Draw(bmp.Canvas(), TRect{0, 0, chart.Width - 1, chart.Height - 1});
  TJPEGImage jpg;
  jpg.Assign(bmp);
  std::string data = jpg.SaveToBytes();
  if (bytes) *bytes = data;
  TJPEGImage back;
  back.LoadFromBytes(data);
  return back;
}

// Compares the three 8-bit channels one by one and lets each differ by up to 50, which absorbs the
// loss from JPEG: 200 against 250 passes, 199 against 250 does not. Colours that a test must tell
// apart need a larger gap in at least one channel.
bool Near(TColor a, TColor b) {
  for (int shift : {0, 8, 16})
    if (std::abs(((a >> shift) & 0xFF) - ((b >> shift) & 0xFF)) > 50) return false;
  return true;
}

// Pixels of about Colour within the fractions [x0, x1) x [y0, y1) of the image.
int Count(const TJPEGImage& img, TColor color, double x0, double y0, double x1, double y1) {
  // Bounds are cut to whole pixels and the upper ones are left out, so adjoining regions share no
  // pixel: at height 300, 0 to 0.5 covers rows 0 to 149.
  int n = 0;
  for (int y = int(y0 * img.Height()); y < int(y1 * img.Height()); y++)
    for (int x = int(x0 * img.Width()); x < int(x1 * img.Width()); x++)
      if (Near(img.Pixel(x, y), color)) n++;
  return n;
}

// Any other name gives a point series. POINT relies on this, and a misspelt kind would give points
// too, not an error.
std::unique_ptr<TChartSeries> MakeSeries(const std::string& kind) {
  if (kind == "AREA") return std::make_unique<TAreaSeries>();
  if (kind == "BAR") return std::make_unique<TBarSeries>();
  if (kind == "FASTLINE") return std::make_unique<TFastLineSeries>();
  if (kind == "HORIZONTALBAR") return std::make_unique<THorizBarSeries>();
  if (kind == "LINE") return std::make_unique<TLineSeries>();
  if (kind == "PIE") return std::make_unique<TPieSeries>();
  return std::make_unique<TPointSeries>();
}

TEST(Chart, EachSeriesKindDrawsItsDataWhereExpected) {
  // Rising values 1, 1.2, 3: the top of the right half holds the series colour
  // and the top of the left half does not (for horizontal bars the longest
  // bar is the top one, and the right half of the bottom stays empty).
  for (std::string kind : {"AREA", "BAR", "FASTLINE", "HORIZONTALBAR", "LINE", "POINT"}) {
    TChart chart;
    chart.Width = 600;
    chart.Height = 300;
    chart.Color = clWhite;
    // The legend repeats the series colour, so it would add to the pixels counted below.
    chart.Legend.Visible = false;
    // AddSeries takes the series over and hands back a plain pointer, which is valid as long as
    // the chart lives.
    TChartSeries* s = chart.AddSeries(MakeSeries(kind));
    s->SeriesColor = clBlue;
    s->Marks.Visible = false;
    // A thicker line keeps pixels of full colour in its middle, where a thin one could blur into
    // the white during JPEG coding.
    if (auto* line = dynamic_cast<TCustomLineSeries*>(s)) line->LinePen.Width = 3;
    for (double v : {1.0, 1.2, 3.0}) s->Add(v);
    TJPEGImage img = Render(chart);
    ASSERT_EQ(img.Width(), 600) << kind;
    ASSERT_EQ(img.Height(), 300) << kind;
    EXPECT_GT(Count(img, clBlue, 0.5, 0, 1, 0.5), 20) << kind;
    if (kind == "HORIZONTALBAR") {
      // The first value, 1, is the lowest bar and about a third as long as the 3, so it ends well
      // left of the middle.
      EXPECT_EQ(Count(img, clBlue, 0.5, 0.75, 1, 1), 0) << kind;
    } else {
      EXPECT_EQ(Count(img, clBlue, 0, 0, 0.5, 0.35), 0) << kind;
      // Without this check, a series that draws nothing at all on the left would pass the one
      // above.
      EXPECT_GT(Count(img, clBlue, 0, 0.5, 0.5, 1), 0) << kind;
    }
  }
}

TEST(Chart, PieSlicesFollowTheirValues) {
  TChart chart;
  chart.Width = 400;
  chart.Height = 400;
  chart.Color = clWhite;
  chart.Legend.Visible = false;
  auto* pie = chart.AddSeries<TPieSeries>();
  pie->Marks.Visible = false;
  pie->Add(25, u"A", clBlue);  // three o'clock to twelve o'clock
  pie->Add(75, u"B");          // the rest, in the palette's second colour
  TJPEGImage img = Render(chart);
  // The values add up to 100, so 25 takes 90 degrees. With the centre at 200, 200, the point 60 to
  // the right and 60 up lies in that quarter. The lower left and upper left points lie in the 270
  // degrees of B, and the corner is outside the circle.
  EXPECT_TRUE(Near(img.Pixel(260, 140), clBlue));
  EXPECT_TRUE(Near(img.Pixel(140, 260), pie->ValueColor(1)));
  EXPECT_TRUE(Near(img.Pixel(140, 140), pie->ValueColor(1)));
  EXPECT_TRUE(Near(img.Pixel(5, 5), clWhite));
}

TEST(Chart, OutputHasTheRequestedSizeAndIsNotBlank) {
  // Besides a usual size there are a single pixel and two very narrow shapes, which leave hardly
  // any room for title and axes; drawing must still give a picture of the exact size.
  for (auto [w, h] : {std::pair{600, 300}, {1, 1}, {37, 900}, {2000, 40}}) {
    TChart chart;
    chart.Width = w;
    chart.Height = h;
    chart.Title.Text.Add(u"Ventes 2026");
    auto* s = chart.AddSeries<TBarSeries>();
    s->Add(5, u"Nord");
    s->Add(8, u"Sud");
    std::string bytes;
    TJPEGImage img = Render(chart, &bytes);
    // Asserted, not just expected, because the next lines index the bytes.
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(uint8_t(bytes[0]), 0xFF);  // SOI
    EXPECT_EQ(uint8_t(bytes[1]), 0xD8);
    EXPECT_EQ(img.Width(), w);
    EXPECT_EQ(img.Height(), h);
    // Only 600 x 300 meets this. In the other sizes the plot may be too small to show 50 pixels of
    // bar.
    if (w > 100 && h > 100) {
      EXPECT_GT(Count(img, s->SeriesColor, 0, 0, 1, 1), 50);
    }
  }
  // Refused in the constructor, before any drawing: a width of 0, a height of 20000, and 8000 x
  // 8000, which is 64 million pixels.
  EXPECT_THROW(TBitmap(0, 10), EInvalidGraphic);
  EXPECT_THROW(TBitmap(10, 20000), EInvalidGraphic);
  EXPECT_THROW(TBitmap(8000, 8000), EInvalidGraphic);
}

TEST(Chart, ChartsThatLittleDataGivesStillDraw) {
  // One point without a label, one value repeated, no points at all, a
  // negative bar and a pie of zeros.
  std::vector<std::function<void(TChart&)>> fills = {
      [](TChart& c) { c.AddSeries<TBarSeries>()->Add(42); },
      [](TChart& c) { c.AddSeries<TLineSeries>()->AddXY(3, 7); },
      [](TChart& c) {
        // Two equal values leave a range of zero between smallest and largest, which must not
        // upset the scaling of the axis.
        auto* s = c.AddSeries<TAreaSeries>();
        s->Add(2);
        s->Add(2);
      },
      [](TChart& c) { c.AddSeries<TPointSeries>(); },
      [](TChart& c) {
        auto* s = c.AddSeries<THorizBarSeries>();
        s->Add(-3);
        s->Add(4);
      },
      [](TChart& c) {
        // The slices add up to zero, so no share of the circle can be worked out for them.
        auto* s = c.AddSeries<TPieSeries>();
        s->Add(0);
        s->Add(0);
      },
      [](TChart& c) { c.AddSeries<TPieSeries>()->Add(1); },
  };
  for (size_t i = 0; i < fills.size(); i++) {
    TChart chart;
    chart.Width = 300;
    chart.Height = 200;
    fills[i](chart);
    TJPEGImage img;
    ASSERT_NO_THROW(img = Render(chart)) << i;
    EXPECT_EQ(img.Width(), 300);
    // The count comes first because a series without points has no value at index 0. Zeros are
    // exempt as well, since they have no area to colour.
    if (chart.Series(0).Count() > 0 && chart.Series(0).YValues.Value[0] != 0) {
      EXPECT_GT(Count(img, chart.Series(0).ValueColor(0), 0, 0, 1, 1), 10) << i;
    }
  }
}

TEST(Chart, LegendListsSeriesInTheirColours) {
  TChart chart;
  chart.Width = 500;
  chart.Height = 300;
  chart.Color = clGray;  // the legend is white on it
  std::vector<TChartSeries*> series;
  for (const char16_t* region : {u"Nord", u"Sud", u"Est"}) {
    auto* s = chart.AddSeries<TLineSeries>();
    s->Title = region;
    s->Add(1);
    s->Add(2);
    series.push_back(s);
  }
  // No colour was set, so the chart has to give neighbouring series different ones by itself.
  EXPECT_NE(series[0]->SeriesColor, series[1]->SeriesColor);
  EXPECT_NE(series[1]->SeriesColor, series[2]->SeriesColor);
  TJPEGImage shown = Render(chart);
  chart.Legend.Visible = false;
  TJPEGImage hidden = Render(chart);
  // The region starts at x = 425 of 500. With the legend on, its white box fills part of it; with
  // the legend off, nothing there may come near white, so the pixels counted do belong to the
  // legend.
  EXPECT_GT(Count(shown, clWhite, 0.85, 0, 1, 1), 500);
  EXPECT_EQ(Count(hidden, clWhite, 0.85, 0, 1, 1), 0);
  for (TChartSeries* s : series) EXPECT_GT(Count(shown, s->SeriesColor, 0.85, 0, 1, 1), 20);
  EXPECT_EQ(series[2]->DisplayTitle(), u"Est");
  // Without a title, the shown name is made from the position counted from 1, so index 2 gives
  // Series3.
  series[2]->Title.clear();
  EXPECT_EQ(series[2]->DisplayTitle(), u"Series3");
}

struct DrawnText {
  WideString text;
  TRect box;
};

// 500 x 250 on white, without a legend.
void PlainChart(TChart& chart) {
  chart.Width = 500;
  chart.Height = 250;
  chart.Color = clWhite;
  chart.Legend.Visible = false;
}

// Texts under the plot, right of the left axis' labels.
bool UnderThePlot(const DrawnText& t, const TChart& chart) {
  // Whole-number arithmetic: at 500 x 250 the box must start below row 187 and to the right of
  // column 50.
  return t.box.Top > chart.Height * 3 / 4 && t.box.Left > chart.Width / 10;
}

// Draws the chart and keeps the texts drawn, with their boxes.
std::vector<DrawnText> DrawRecordingTexts(TChart& chart, TBitmap& bmp) {
  std::vector<DrawnText> drawn;
  bmp.Canvas().OnTextOut = [&](const WideString& text, const TRect& box) { drawn.push_back({text, box}); };
  chart.Draw(bmp.Canvas(), TRect{0, 0, chart.Width - 1, chart.Height - 1});
  // The hook refers to the local vector, so it has to be removed before the function returns; a
  // later text drawn on this bitmap would otherwise be added to a vector that no longer exists.
  bmp.Canvas().OnTextOut = nullptr;
  return drawn;
}

// Pixels of about Colour in a box of the bitmap.
int Ink(TBitmap& bmp, const TRect& box, TColor color) {
  // Right and bottom are included here, unlike in Count, because a TRect names its last pixels.
  int n = 0;
  for (int y = box.Top; y <= box.Bottom; y++)
    for (int x = box.Left; x <= box.Right; x++)
      if (Near(bmp.Pixel(x, y), color)) n++;
  return n;
}

// A date in the default short format, dd/mm/yyyy.
bool ReadShortDate(const WideString& text, TDateTime& out) {
  const std::string t = U8(text);
  int d = 0, m = 0, y = 0;
  // The length rules out forms such as 1/12/2026, sscanf must read three numbers, and
  // TryEncodeDate rejects days that do not exist. It runs last, so it is called just for text of
  // the right shape.
  return t.size() == 10 && std::sscanf(t.c_str(), "%2d/%2d/%4d", &d, &m, &y) == 3 && TryEncodeDate(y, m, d, out);
}

TEST(Chart, DateAxesAndTextLabels) {
  {
    // A date series: the bottom axis is labelled with dates of its range,
    // left to right under the plot, each one inked.
    TChart chart;
    PlainChart(chart);
    auto* s = chart.AddSeries<TLineSeries>();
    s->XValues.DateTime = true;
    s->Marks.Visible = false;
    // Five days from 1 to 5 December with the values 1, 4, 9, 16 and 25. Both axes are checked
    // against these ends below.
    for (int d = 1; d <= 5; d++) s->AddXY(EncodeDate(2026, 12, d), d * d);
    TBitmap bmp(chart.Width, chart.Height);
    std::vector<DrawnText> drawn = DrawRecordingTexts(chart, bmp);
    std::vector<DrawnText> dates;
    for (const DrawnText& t : drawn) {
      TDateTime day = 0;
      if (t.box.Top > chart.Height * 3 / 4 && ReadShortDate(t.text, day)) dates.push_back(t);
    }
    // Two labels are the least that can show an order from left to right, and front() further down
    // needs one.
    ASSERT_GE(dates.size(), 2u);
    // Starts at -1 so that a first label at column 0 passes; after that each label must begin
    // further right than the one before.
    int lastX = -1;
    for (const DrawnText& t : dates) {
      SCOPED_TRACE(U8(t.text));
      TDateTime day = 0;
      ReadShortDate(t.text, day);
      EXPECT_GE(day, EncodeDate(2026, 12, 1));
      EXPECT_LE(day, EncodeDate(2026, 12, 5));
      EXPECT_GT(t.box.Left, lastX);
      lastX = t.box.Left;
      EXPECT_GT(Ink(bmp, t.box, chart.BottomAxis.LabelsFont.Color), 10);
    }
    EXPECT_EQ(dates.front().text, u"01/12/2026");
    // The left axis shows the values' numbers, up to 25.
    bool top = false;
    for (const DrawnText& t : drawn)
      if (t.box.Right < chart.Width / 4 && t.text == u"25") top = true;
    EXPECT_TRUE(top);
  }
  {
    // Point labels name the bars on the bottom axis, each one under its bar.
    TChart chart;
    PlainChart(chart);
    auto* bars = chart.AddSeries<TBarSeries>();
    bars->SeriesColor = clBlue;
    bars->Marks.Visible = false;
    bars->Add(3, u"Janvier");
    bars->Add(4, u"F\u00e9vrier");
    TBitmap bmp(chart.Width, chart.Height);
    std::vector<DrawnText> drawn = DrawRecordingTexts(chart, bmp);
    std::vector<DrawnText> labels;
    for (const DrawnText& t : drawn)
      if (UnderThePlot(t, chart)) labels.push_back(t);
    // Gathers each text with its position as the failure message, so a wrong number of labels can
    // be traced from the test output.
    std::string seen;
    for (const DrawnText& t : drawn)
      seen += U8(t.text) + " @" + std::to_string(t.box.Left) + "," + std::to_string(t.box.Top) + "; ";
    ASSERT_EQ(labels.size(), 2u) << seen;
    EXPECT_EQ(labels[0].text, u"Janvier");
    EXPECT_EQ(labels[1].text, u"F\u00e9vrier");
    EXPECT_LT(labels[0].box.Right, labels[1].box.Left);
    for (const DrawnText& t : labels) {
      SCOPED_TRACE(U8(t.text));
      EXPECT_GT(Ink(bmp, t.box, chart.BottomAxis.LabelsFont.Color), 10);
      const int middle = (t.box.Left + t.box.Right) / 2;
      // Looks 8 pixels above the label's top, at its middle. Blue there shows that the label is
      // centred under its bar and that the bar reaches down to the axis.
      EXPECT_TRUE(Near(bmp.Pixel(middle, t.box.Top - 8), clBlue));  // the bar stands right above
    }
  }
}

// ---- properties by name -------------------------------------------------------

const TPropInfo* Walk(TPersistent& root, const std::u16string& path, TPersistent*& owner) {
  // On success owner is the object that holds the last property, which the accessors of TPropInfo
  // need: for Title.Font.Style it moves from the chart to the title, then to its font. Null is
  // returned for an unknown name and for a path that goes on behind a property that is not a
  // class.
  owner = &root;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find(u'.', start);
    // At the last part dot is npos, so the length is far too large and substr cuts it to the rest
    // of the path. An empty path gives an empty name, which finds nothing.
    const TPropInfo* p = GetPropInfo(*owner, path.substr(start, dot - start));
    if (!p || dot == std::u16string::npos) return p;
    if (p->Kind != TTypeKind::tkClass) return nullptr;
    owner = p->GetObject(*owner);
    start = dot + 1;
  }
}

TEST(ChartProperties, PublishedPropertiesByKind) {
  struct Case {
    const char16_t* path;
    TTypeKind kind;
  };
  // On/off properties such as Legend.Visible count as enumerations, colours as integers and font
  // styles as sets, which decides how a value given as text has to be converted. The lower-case
  // height shows that the case of a name does not matter.
  const Case chartCases[] = {
      {u"Width", TTypeKind::tkInteger},
      {u"height", TTypeKind::tkInteger},
      {u"Color", TTypeKind::tkInteger},
      {u"View3D", TTypeKind::tkEnumeration},
      {u"Title.Text", TTypeKind::tkClass},
      {u"Title.Font.Style", TTypeKind::tkSet},
      {u"Title.Font.Name", TTypeKind::tkString},
      {u"Legend.Visible", TTypeKind::tkEnumeration},
      {u"Legend.Alignment", TTypeKind::tkEnumeration},
      {u"BottomAxis.Minimum", TTypeKind::tkFloat},
      {u"LeftAxis.Title.Caption", TTypeKind::tkString},
  };
  TChart chart;
  TPersistent* owner;
  for (const Case& c : chartCases) {
    const TPropInfo* p = Walk(chart, c.path, owner);
    ASSERT_NE(p, nullptr) << U8(c.path);
    EXPECT_EQ(p->Kind, c.kind) << U8(c.path);
  }
  // These fail at different places: Legend.Nothing at its second part, Width.Value because a
  // number has no properties of its own, and the others at their first name.
  for (const char16_t* missing : {u"Series", u"Skip", u"Legend.Nothing", u"Width.Value", u""})
    EXPECT_EQ(Walk(chart, missing, owner), nullptr) << U8(missing);

  TBarSeries bar;
  TLineSeries line;
  TPieSeries pie;
  // The properties depend on the class: a bar series has a bar width but no Pointer, while a line
  // series has one.
  EXPECT_NE(GetPropInfo(bar, u"BarWidthPercent"), nullptr);
  EXPECT_EQ(GetPropInfo(bar, u"Pointer"), nullptr);
  EXPECT_EQ(Walk(line, u"Pointer.Visible", owner)->Kind, TTypeKind::tkEnumeration);
  EXPECT_EQ(Walk(pie, u"Marks.Style", owner)->Enum->ValueOf(u"smsPercent"), 1);
  EXPECT_EQ(Walk(pie, u"XValues.DateTime", owner)->Kind, TTypeKind::tkEnumeration);
  // Colours carry a function that turns names such as clRed into numbers, besides their integer
  // kind.
  EXPECT_NE(GetPropInfo(pie, u"SeriesColor")->IdentToInt, nullptr);
}

// Each step writes through the property and reads the C++ member directly, which shows that Walk
// delivered the live object and not a copy.
TEST(ChartProperties, SettersReachTheObjects) {
  TChart chart;
  TPersistent* owner;
  const TPropInfo* p = Walk(chart, u"Legend.Visible", owner);
  // Enumerations are set by ordinal, so the name false is converted with ValueOf first.
  p->SetOrd(*owner, p->Enum->ValueOf(u"false"));
  EXPECT_FALSE(chart.Legend.Visible);

  int64_t red = 0;
  p = Walk(chart, u"Color", owner);
  // Asserted because red is stored in the chart on the next line. The capitals show that colour
  // names are found in any case.
  ASSERT_TRUE(p->IdentToInt(u"CLRED", red));
  p->SetOrd(*owner, red);
  EXPECT_EQ(chart.Color, clRed);
  EXPECT_FALSE(p->IdentToInt(u"clNoSuchColour", red));

  p = Walk(chart, u"Title.Text", owner);
  auto* text = dynamic_cast<TStrings*>(p->GetObject(*owner));
  ASSERT_NE(text, nullptr);
  // CR LF and a single LF both end a line, so this gives two lines. Read back, each line ends in
  // CR LF, the last one included.
  text->SetText(u"Ventes\r\npar r\u00e9gion\n");
  ASSERT_EQ(chart.Title.Text.Count(), 2);
  EXPECT_EQ(chart.Title.Text[1], u"par r\u00e9gion");
  EXPECT_EQ(chart.Title.Text.Text(), u"Ventes\r\npar r\u00e9gion\r\n");

  p = Walk(chart, u"Title.Font.Style", owner);
  // A set is passed as an integer with one bit for each member, placed at the member's ordinal.
  p->SetOrd(*owner, (1 << p->Enum->ValueOf(u"fsBold")) | (1 << p->Enum->ValueOf(u"fsItalic")));
  EXPECT_EQ(chart.Title.Font.Style, (1u << fsBold) | (1u << fsItalic));

  p = Walk(chart, u"BottomAxis.Maximum", owner);
  // 12.5 has an exact binary form, so comparing with plain equality is sound here.
  p->SetFloat(*owner, 12.5);
  EXPECT_EQ(chart.BottomAxis.Maximum, 12.5);
  EXPECT_EQ(p->GetFloat(*owner), 12.5);

  TLineSeries line;
  p = Walk(line, u"Pointer.Style", owner);
  p->SetOrd(*owner, p->Enum->ValueOf(u"psCircle"));
  EXPECT_EQ(line.Pointer.Style, TSeriesPointerStyle::psCircle);
  p = Walk(line, u"Title", owner);
  p->SetStr(*owner, u"Chiffre");
  EXPECT_EQ(line.Title, u"Chiffre");
}

TEST(ChartImage, BadJpegDataIsRefused) {
  TJPEGImage img;
  EXPECT_THROW(img.LoadFromBytes("not a picture"), EInvalidGraphic);
  // Begins like a JPEG and breaks off after four bytes, so looking at the start alone is not
  // enough to accept data.
  EXPECT_THROW(img.LoadFromBytes(std::string("\xFF\xD8\xFF\xE0", 4)), EInvalidGraphic);
  // Both loads failed, so the image holds no picture and has nothing to encode.
  EXPECT_THROW(img.SaveToBytes(), EInvalidGraphic);
}

TEST(ChartImage, QualityChangesTheEncoding) {
  TChart chart;
  chart.Width = 300;
  chart.Height = 200;
  auto* s = chart.AddSeries<TPieSeries>();
  for (int i = 1; i <= 8; i++) s->Add(i, u"P" + IntToStrW(i));
  TBitmap bmp(300, 200);
  chart.Draw(bmp.Canvas(), TRect{0, 0, 299, 199});
  TJPEGImage low, high;
  // Both images take the same bitmap and have their quality set before Assign, so the quality is
  // the only difference behind the two sizes.
  low.CompressionQuality = 10;
  high.CompressionQuality = 100;
  low.Assign(bmp);
  high.Assign(bmp);
  EXPECT_LT(low.SaveToBytes().size(), high.SaveToBytes().size());
}

}  // namespace
