/*
 * Prepares grams with a Chart instruction, runs them over four fixed sales rows and checks the
 * resulting chart, the JPEG response or the file on disk. The fixture loads the rows as the output
 * document, which the Select paths of the series read. Run returns the failure message, or an
 * empty text on success. Tests of the chart's contents use Build, which runs without drawing and
 * then asks the instruction for its chart object, so points and properties can be compared
 * exactly. Context values steer a run: output format, destination, file name and series kind, and
 * it matters whether a value was set by the program or marked as sent by the client.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "WebGramTest.h"
#include "foundation/Files.h"
#include "platform/ui/ChartImage.h"
#include "script_engine/XMLInstrChart.h"

namespace {

// Monthly sales of three regions (decimals with the process's separator).
const char16_t* kRows =
    u"<Output>"
    u"<Row><Month>1</Month><Name>Jan</Name><Day>05/01/2026</Day><Region>Nord</Region><Amount>5</Amount></Row>"
    u"<Row><Month>2</Month><Name>Feb</Name><Day>05/02/2026</Day><Region>Sud</Region><Amount>8,5</Amount></Row>"
    u"<Row><Month>3</Month><Name>Mar</Name><Day>05/03/2026</Day><Region>Est</Region><Amount>3</Amount></Row>"
    u"<Row><Month>4</Month><Name>Apr</Name><Day>05/04/2026</Day><Region>Nord</Region><Amount>6</Amount></Row>"
    u"</Output>";

// The settings stand directly under Chart and set properties of the chart, while the second text
// fills a single Series element. Both are inserted as raw XML. Tests that need two series or a
// child instruction write out the whole gram.
WideString ChartGram(const WideString& settings, const WideString& series) {
  return u"<Gram><Chart Name=\"C\">" + settings + u"<Series>" + series + u"</Series></Chart></Gram>";
}

class ChartTest : public WebGramTest {
 public:
  void SetUp() override {
    // The base set-up comes first because the rows are loaded into the output document of the
    // running fixture.
    WebGramTest::SetUp();
    output->LoadXML(kRows);
  }
  // The chart the prepared gram builds (after a run that skipped the drawing).
  std::unique_ptr<ui::TChart> Build() {
    // With the XML format the run neither draws nor sends a response. The format is emptied
    // afterwards so that it does not affect a later run in the same test.
    Context()->Set_Values(u"Tavrik_OutputFormat", u"XML");
    EXPECT_EQ(Run(), "");
    Context()->Set_Values(u"Tavrik_OutputFormat", u"");
    // The lookup is by instruction name, so a gram used with Build has to call its chart C. The
    // caller owns the chart that is returned.
    auto* chart = dynamic_cast<TChart*>(InstructionObject(gram->FindInstruction(u"C").get()));
    return chart->BuildChart(Context());
  }
  ui::TJPEGImage SentImage() {
    ui::TJPEGImage img;
    img.LoadFromBytes(webResponse.SentBody);
    return img;
  }
};

// Pixels clearly different from the chart's background.
int Marked(const ui::TJPEGImage& img, ui::TColor background) {
  // Every second pixel in both directions is sampled, which is a quarter of the image and enough
  // to tell a drawn chart from an empty one.
  int n = 0;
  for (int y = 0; y < img.Height(); y += 2)
    for (int x = 0; x < img.Width(); x += 2) {
      ui::TColor c = img.Pixel(x, y);
      int d = 0;
      // The three colour bytes are compared one at a time and their differences added. Against
      // white, 0xE0E0E0 gives 3 * 31 = 93 and is not counted, so slight JPEG noise stays below the
      // limit of 120, while black gives 765.
      for (int shift : {0, 8, 16}) d += std::abs(((c >> shift) & 0xFF) - ((background >> shift) & 0xFF));
      if (d > 120) n++;
    }
  return n;
}

// The parameter is the text of the Kind element. The lower-case "point" in the list shows that the
// case of the word does not matter.
class ChartKindTest : public ChartTest, public ::testing::WithParamInterface<const char16_t*> {};

// The background is set to white explicitly because Marked needs to know the colour it compares
// with.
TEST_P(ChartKindTest, DrawsTheRowsAsAJpegResponse) {
  Prepare(ChartGram(u"<Width>600</Width><Height>300</Height><Color>clWhite</Color>",
                    u"<Name>Sales</Name><Kind>" + WideString(GetParam()) +
                        u"</Kind><Select>/Output/Row</Select><XField>Month</XField><YField>Amount</YField>"
                        u"<SeriesColor>clBlue</SeriesColor>"));
  ASSERT_EQ(Run(), "");
  EXPECT_EQ(webResponse.SendCount, 1);
  EXPECT_EQ(webResponse.ContentType, "image/jpeg");
  EXPECT_GT(webResponse.Expires, 0);
  ui::TJPEGImage img = SentImage();
  EXPECT_EQ(img.Width(), 600);
  EXPECT_EQ(img.Height(), 300);
  // A 600 by 300 image gives 300 * 150 = 45000 samples, of which more than 200 must stand out from
  // the background.
  EXPECT_GT(Marked(img, ui::clWhite), 200);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ChartKindTest,
                         ::testing::Values(u"AREA", u"BAR", u"FASTLINE", u"HORIZONTALBAR", u"LINE", u"PIE", u"point"));

TEST_F(ChartTest, SeriesTakeTheirPointsFromTheRows) {
  Prepare(ChartGram(u"",
                    u"<Name>S</Name><Kind>LINE</Kind><Select>/Output/Row</Select>"
                    u"<XField>Month</XField><YField>Amount</YField><DataLabel>Name</DataLabel>"
                    u"<Title>Sales {$Year}</Title>"));
  // Year is set after Prepare, so the placeholder in the title is filled when the chart is built
  // and not when the gram is prepared.
  Context()->Set_Values(u"Year", u"2026");
  auto chart = Build();
  ASSERT_EQ(chart->SeriesCount(), 1);
  ui::TChartSeries& s = chart->Series(0);
  EXPECT_STREQ(s.ClassName(), "TLineSeries");
  EXPECT_EQ(s.Title, u"Sales 2026");
  ASSERT_EQ(s.Count(), 4);
  EXPECT_EQ(s.XValues.Value, (std::vector<double>{1, 2, 3, 4}));
  // The second amount is written "8,5" in the rows and is read with the process's decimal
  // separator as 8.5.
  EXPECT_EQ(s.YValues.Value, (std::vector<double>{5, 8.5, 3, 6}));
  EXPECT_EQ(s.Label(1), u"Feb");
  // No colour is given for single points, so a point reports the colour of its series.
  EXPECT_EQ(s.ValueColor(0), s.SeriesColor);
}

// Within a group the Title is taken as a field name, so "Region" becomes the region of the row.
// The series follow the first appearance of their value: Nord, Sud, Est. Nord collects the first
// and fourth rows, which gives the amounts 5 and 6. Without a SeriesColor the series get different
// colours.
TEST_F(ChartTest, GroupByMakesOneSeriesPerValueTitledByTheRow) {
  Prepare(ChartGram(u"",
                    u"<Name>S</Name><Kind>BAR</Kind><Select>/Output/Row</Select><GroupBy>Region</GroupBy>"
                    u"<Title>Region</Title><XField>Month</XField><YField>Amount</YField>"));
  auto chart = Build();
  ASSERT_EQ(chart->SeriesCount(), 3);
  EXPECT_EQ(chart->Series(0).Title, u"Nord");
  EXPECT_EQ(chart->Series(1).Title, u"Sud");
  EXPECT_EQ(chart->Series(2).Title, u"Est");
  EXPECT_EQ(chart->Series(0).YValues.Value, (std::vector<double>{5, 6}));
  EXPECT_NE(chart->Series(0).SeriesColor, chart->Series(1).SeriesColor);
}

TEST_F(ChartTest, VarcharXTextsBecomeLabelsAndDatesAreDateTimes) {
  Prepare(
      u"<Gram><Chart Name=\"C\">"
      u"<Series><Name>A</Name><Kind>BAR</Kind><Select>/Output/Row</Select><XField>Name</XField>"
      u"<XFieldType>varchar</XFieldType><YField>Amount</YField></Series>"
      u"<Series><Name>B</Name><Kind>LINE</Kind><Select>/Output/Row</Select><XField>Day</XField>"
      u"<XFieldType>DATE</XFieldType><YField>Amount</YField></Series>"
      u"</Chart></Gram>");
  auto chart = Build();
  ASSERT_EQ(chart->SeriesCount(), 2);
  ui::TChartSeries& a = chart->Series(0);
  EXPECT_EQ(a.Label(0), u"Jan");
  EXPECT_EQ(a.Label(3), u"Apr");
  // Text has no numeric position, so the points are numbered from 0 in row order and the text is
  // kept as their label.
  EXPECT_EQ(a.XValues.Value, (std::vector<double>{0, 1, 2, 3}));
  ui::TChartSeries& b = chart->Series(1);
  // The field type concerns the X values alone; the amounts remain plain numbers.
  EXPECT_TRUE(b.XValues.DateTime);
  EXPECT_FALSE(b.YValues.DateTime);
  // The second row's "05/02/2026" is read day first, as 5 February. A month-first reading would
  // give 2 May.
  EXPECT_EQ(b.XValues.Value[1], EncodeDate(2026, 2, 5));
}

TEST_F(ChartTest, TheContextKindOverridesTheElement) {
  Prepare(ChartGram(u"",
                    u"<Name>Sales</Name><Kind>BAR</Kind><Select>/Output/Row</Select>"
                    u"<XField>Month</XField><YField>Amount</YField>"));
  // The override is looked up under the series name followed by ".Kind". Blanks around the word
  // are cut off and its case is ignored, so " pie " replaces BAR with a pie series.
  Context()->Set_Values(u"Sales.Kind", u" pie ");
  auto chart = Build();
  EXPECT_STREQ(chart->Series(0).ClassName(), "TPieSeries");
}

// A dotted name walks from the chart or series to one of its parts and sets the last name there.
// The text is converted by the kind of the property: a set in brackets becomes a bit mask, "12,5"
// becomes 12.5 and a leading $ marks a hexadecimal colour. An unknown property such as NoSuchThing
// raises no error.
TEST_F(ChartTest, PropertiesAreSetByDottedNamesAndUnknownOnesIgnored) {
  Prepare(
      ChartGram(u"<Width>320</Width><Legend.Visible>False</Legend.Visible><Title.Text>Sales {$Year}</Title.Text>"
                u"<Title.Font.Style>[fsBold, fsItalic]</Title.Font.Style><NoSuchThing>1</NoSuchThing>"
                u"<LeftAxis.Maximum>12,5</LeftAxis.Maximum><BackColor>$00FF00</BackColor>"
                u"<Nowhere.Height>120</Nowhere.Height>",
                u"<Name>S</Name><Kind>BAR</Kind><Select>/Output/Row</Select><YField>Amount</YField>"
                u"<Marks.Visible>False</Marks.Visible><BarWidthPercent>abc</BarWidthPercent>"));
  Context()->Set_Values(u"Year", u"2026");
  auto chart = Build();
  EXPECT_EQ(chart->Width, 320);
  EXPECT_EQ(chart->Height, 120);  // a missing part leaves the chart itself
  EXPECT_FALSE(chart->Legend.Visible);
  ASSERT_EQ(chart->Title.Text.Count(), 1);
  EXPECT_EQ(chart->Title.Text[0], u"Sales 2026");
  EXPECT_EQ(chart->Title.Font.Style, (1u << ui::fsBold) | (1u << ui::fsItalic));
  EXPECT_EQ(chart->LeftAxis.Maximum, 12.5);
  EXPECT_EQ(chart->BackColor, 0x00FF00);
  auto& bar = dynamic_cast<ui::TBarSeries&>(chart->Series(0));
  EXPECT_FALSE(bar.Marks.Visible);
  // Text that is no number ends up as 0 here, whereas LeftAxis.Minimum in the next test raises an
  // error for it.
  EXPECT_EQ(bar.BarWidthPercent, 0);  // not a number
}

TEST(ChartProperties, ConversionByKind) {
  ui::TChart chart;
  struct Case {
    const char16_t* name;
    const char16_t* value;
    std::function<bool(ui::TChart&)> check;
  } cases[] = {
      {u"Color", u"clRed", [](ui::TChart& c) { return c.Color == ui::clRed; }},
      {u"MarginLeft", u"", [](ui::TChart& c) { return c.MarginLeft == 3; }},
      {u"MarginLeft", u"7", [](ui::TChart& c) { return c.MarginLeft == 7; }},
      {u"View3D", u"true", [](ui::TChart& c) { return c.View3D; }},
      {u"View3D", u"", [](ui::TChart& c) { return c.View3D; }},
      {u"width", u"500", [](ui::TChart& c) { return c.Width == 500; }},
  };
  // All rows work on the same chart, so their order counts. An empty value leaves a property as it
  // was: MarginLeft is still 3 when the second row is checked, and View3D keeps the true set one
  // row earlier. The lower-case "width" finds Width as well.
  for (auto& c : cases) {
    SetPropertyValue(chart, c.name, c.value);
    EXPECT_TRUE(c.check(chart)) << U8s(c.name) << "=" << U8s(c.value);
  }
  SetPropertyValue(chart.Title, u"Text", u"one\r\ntwo");
  // A line list takes its text split at the line break, which gives two entries.
  EXPECT_EQ(chart.Title.Text.Count(), 2);
  EXPECT_THROW(SetPropertyValue(chart.LeftAxis, u"Minimum", u"low"), EConvertError);
  EXPECT_THROW(SetPropertyValue(chart, u"View3D", u"Maybe"), EConvertError);
  // One unknown member is enough to reject the whole set, although fsBold is valid.
  EXPECT_THROW(SetPropertyValue(chart.Title.Font, u"Style", u"[fsBold,fsShadow]"), EConvertError);
}

TEST_F(ChartTest, FailuresEndTheInstructionWithTheirMessages) {
  struct Case {
    WideString series;
    std::string message;
  } cases[] = {
      {u"<Name>S</Name><Kind>Bubble</Kind><Select>/Output/Row</Select>", "Unknown SeriesType - BUBBLE"},
      {u"<Name>S</Name><Kind>LINE</Kind><Select>/Output/Row</Select><XField>Name</XField>"
       u"<XFieldType>DATE</XFieldType><YField>Amount</YField>",
       "'Jan' is not a valid date and time"},
  };
  for (auto& c : cases) {
    // The gram is prepared anew for each series, so the preparation before it is undone first. On
    // the first pass there is nothing to undo yet, and the call has to cope with that.
    gram->UnPrepare();
    request->ClearErrors();
    Prepare(ChartGram(u"", c.series));
    // The unknown kind is reported in upper case, so "Bubble" appears as BUBBLE. The date message
    // quotes the text of the first row, Jan.
    EXPECT_EQ(Run(), c.message);
    std::vector<std::string> log = LogLines();
    EXPECT_NE(std::find(log.begin(), log.end(), "TChart.Process - Name=C"), log.end());
    // The failure comes before any response is sent, so the client does not receive half a chart.
    EXPECT_EQ(webResponse.SendCount, 0);
  }
}

// The Bubble kind would fail if the series were built, so the empty result shows that the series
// are not even evaluated. The chart's own child is left out, while the instruction after the chart
// runs as usual.
TEST_F(ChartTest, XmlOutputFormatDrawsNothingAndRunsNoChildren) {
  RegisterTestInstructions();
  Prepare(
      u"<Gram><Chart Name=\"C\"><Series><Kind>Bubble</Kind></Series><TestStep Name=\"inner\"/></Chart>"
      u"<TestStep Name=\"after\"/></Gram>");
  Context()->Set_Values(u"Tavrik_OutputFormat", u"XML");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(webResponse.SendCount, 0);
  EXPECT_EQ(webResponse.ContentType, "");
  EXPECT_EQ(Steps(), (std::vector<std::string>{"run:after"}));
}

// A chart without any Series is still drawn and sent at its given size. The child runs here,
// unlike with the XML output format.
TEST_F(ChartTest, ChildrenRunAfterTheResponse) {
  Prepare(u"<Gram><Chart Name=\"C\"><Width>50</Width><Height>40</Height><TestStep Name=\"inner\"/></Chart></Gram>");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(SentImage().Width(), 50);
  EXPECT_EQ(Steps(), (std::vector<std::string>{"run:inner"}));
}

TEST_F(ChartTest, DiskDestinationSavesInsideTheRootOnly) {
  Prepare(ChartGram(u"<Width>80</Width><Height>60</Height>",
                    u"<Name>S</Name><Kind>BAR</Kind><Select>/Output/Row</Select><YField>Amount</YField>"));
  // The lower-case word is accepted as well as DISK. The file name is expanded and taken relative
  // to the root folder, so with Who set to sales the chart lands in Charts\sales.jpg.
  Context()->Set_Values(u"Tavrik_OutputDestination", u"disk");
  Context()->Set_Values(u"Tavrik_OutputFileName", u"Charts\\{$Who}.jpg");
  Context()->Set_Values(u"Who", u"sales");
  win::ForceDirectories(rootDir + u"\\Charts");
  ASSERT_EQ(Run(), "");
  EXPECT_EQ(webResponse.SendCount, 0);
  // Both values are emptied by the run, so one chart's destination does not carry over to the
  // next. That is why the loop below sets them again on each pass.
  EXPECT_EQ(Context()->GetValue(u"Tavrik_OutputFileName"), u"");
  EXPECT_EQ(Context()->GetValue(u"Tavrik_OutputDestination"), u"");
  EXPECT_GT(win::FileSize(rootDir + u"\\Charts\\sales.jpg"), 100);

  // One name climbs out of the root with "..", the other is an absolute path. Both must be refused
  // with the same message.
  for (WideString outside : {WideString(u"..\\escape.jpg"), WideString(u"Z:\\tmp\\escape.jpg")}) {
    Context()->Set_Values(u"Tavrik_OutputDestination", u"DISK");
    Context()->Set_Values(u"Tavrik_OutputFileName", outside);
    EXPECT_NE(Run().find("The file lies outside the application folder"), std::string::npos) << U8s(outside);
    EXPECT_FALSE(win::FileExists(u"Z:\\tmp\\escape.jpg"));
  }
}

TEST_F(ChartTest, AClientCannotChooseTheChartFile) {
  Prepare(ChartGram(u"<Width>80</Width><Height>60</Height>",
                    u"<Name>S</Name><Kind>BAR</Kind><Select>/Output/Row</Select><YField>Amount</YField>"));
  // The file gets known contents first, so that any overwriting would show in the comparison at
  // the end.
  WriteFile(u"Service\\Report.xml", "<Gram/>");
  win::ForceDirectories(rootDir + u"\\Charts");
  TComPtr<IXMLContextMarks> marks;
  ASSERT_TRUE(Supports(Context(), marks));
  Context()->Set_Values(u"DbPassword", u"db-secret-9");
  struct Case {
    bool clientDestination, clientName;
    const char16_t* name;
  } cases[] = {
      {true, false, u"Charts\\chart.jpg"},
      {false, true, u"Charts\\chart.jpg"},
      {true, true, u"Service\\Report.xml"},
      {false, true, u"..\\{$DbPassword}.jpg"},  // never expanded: refused as it is
  };
  // Each value is set either through the marks, as coming from the client, or directly, as coming
  // from the program. One client value among the two is enough for a refusal, even when the name
  // itself is a proper image inside the root.
  for (const Case& c : cases) {
    if (c.clientDestination) marks->SetClientValue(u"Tavrik_OutputDestination", u"DISK");
    else Context()->Set_Values(u"Tavrik_OutputDestination", u"DISK");
    if (c.clientName) marks->SetClientValue(u"Tavrik_OutputFileName", c.name);
    else Context()->Set_Values(u"Tavrik_OutputFileName", c.name);
    std::string failure = Run();
    // The text is compared whole and contains no file name. For Report.xml it is also this message
    // and not the one about the extension, so the origin of the values is checked first.
    EXPECT_EQ(failure, "TChart.DoProcess - A chart file destination or name sent by the client is refused")
        << U8s(c.name);
    EXPECT_EQ(failure.find("db-secret-9"), std::string::npos);
    EXPECT_EQ(webResponse.SendCount, 0);
  }
  EXPECT_FALSE(win::FileExists(rootDir + u"\\Charts\\chart.jpg"));
  std::string report;
  ReadAnsiStringFromFile(report, rootDir + u"\\Service\\Report.xml");
  EXPECT_EQ(report, "<Gram/>");
}

// Here both values come from the program, and the name still has to end in .jpg or .jpeg.
// "Charts\jpg" has no dot before the ending, and in "Charts.jpg\x" the ending belongs to the
// folder, so both are refused.
TEST_F(ChartTest, AConfiguredChartFileIsOnlyEverAnImage) {
  Prepare(ChartGram(u"<Width>80</Width><Height>60</Height>",
                    u"<Name>S</Name><Kind>BAR</Kind><Select>/Output/Row</Select><YField>Amount</YField>"));
  WriteFile(u"Service\\Report.xml", "<Gram/>");
  for (const char16_t* name : {u"Service\\Report.xml", u"XML\\Style.xsl", u"Service\\Events.js", u"Tavrik.ini",
                               u"Charts\\jpg", u"Charts.jpg\\x"}) {
    Context()->Set_Values(u"Tavrik_OutputDestination", u"DISK");
    Context()->Set_Values(u"Tavrik_OutputFileName", name);
    std::string failure = Run();
    // Only the start of the message is compared, because text that differs per name follows the
    // colon.
    EXPECT_EQ(failure.rfind("TChart.DoProcess - A chart is written only to a .jpg or .jpeg file: ", 0), 0u)
        << U8s(name) << ": " << failure;
  }
  std::string report;
  ReadAnsiStringFromFile(report, rootDir + u"\\Service\\Report.xml");
  EXPECT_EQ(report, "<Gram/>");
  EXPECT_FALSE(win::FileExists(rootDir + u"\\Tavrik.ini"));

  // A link named like an image is replaced, never written through.
  win::ForceDirectories(rootDir + u"\\Charts");
  // The link is made through the POSIX path of the same root folder. Its upper-case ending passes
  // the extension check, so this run gets as far as writing.
  std::filesystem::create_symlink(posixRoot + "/Service/Report.xml", posixRoot + "/Charts/link.JPEG");
  Context()->Set_Values(u"Tavrik_OutputDestination", u"DISK");
  Context()->Set_Values(u"Tavrik_OutputFileName", u"Charts\\link.JPEG");
  ASSERT_EQ(Run(), "");
  EXPECT_FALSE(std::filesystem::is_symlink(posixRoot + "/Charts/link.JPEG"));
  EXPECT_GT(win::FileSize(rootDir + u"\\Charts\\link.JPEG"), 100);
  ReadAnsiStringFromFile(report, rootDir + u"\\Service\\Report.xml");
  EXPECT_EQ(report, "<Gram/>");
}

// The value of R lands between the quotes of an XPath condition. "Nord" gives [Region='Nord'],
// which selects two rows. The second value would close the quote and turn the condition into one
// that is true for every row, so the run has to fail instead of drawing them all.
TEST_F(ChartTest, AClientValueInTheSelectPathMustBeAPlainToken) {
  Prepare(ChartGram(u"",
                    u"<Name>S</Name><Kind>BAR</Kind><Select>/Output/Row[Region='{$R}']</Select>"
                    u"<YField>Amount</YField>"));
  TComPtr<IXMLContextMarks> marks;
  ASSERT_TRUE(Supports(Context(), marks));
  marks->SetClientValue(u"R", u"Nord");
  EXPECT_EQ(Run(), "");
  marks->SetClientValue(u"R", u"x' or '1'='1");
  EXPECT_NE(Run(), "");
}

}  // namespace
