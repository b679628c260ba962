// Drawing of a chart with cairo; text through pango.
#include <cairo.h>
#include <pango/pangocairo.h>
#include <algorithm>
#include <cmath>

#include "platform/ui/Chart.h"
#include "platform/win/DateTime.h"
#include "platform/win/Format.h"

namespace ui {

namespace {

// Lays out and paints a whole chart onto a canvas, from the margins inward. TChart::Draw fills the
// background, then passes one shrinking rectangle through the title, foot and legend, each of
// which takes its strip and returns the rest. What remains goes to the pie routine if a pie series
// is active, otherwise to AxisChart, which plans axis ranges and ticks in data units and then maps
// them to pixels. Painter is shared by all the steps and wraps the cairo context, so colour, line
// width, clip and current path carry over from one step to the next unless saved and restored.
constexpr double kPi = 3.14159265358979323846;

// Edges in pixels with y growing downwards, so t is less than b in a box that has a height. Layout
// code may produce a negative width or height, which callers test before they draw.
struct Box {
  double l, t, r, b;
  double w() const { return r - l; }
  double h() const { return b - t; }
};

// Also serves for empty text, where w is 0 but h is still a full line.
struct Size {
  double w = 0, h = 0;
};

// Holds a borrowed cairo context and a reference to the canvas, so it must not outlive either. One
// instance serves one TChart::Draw call, which is what keeps the font height cache valid.
class Painter {
 public:
  explicit Painter(TCanvas& canvas) : cr_(canvas.Handle()), canvas_(canvas) {}
  cairo_t* cr() const { return cr_; }

  void SetColor(TColor c) {
    c = ColorToRGB(c);
    // The lowest byte is red and the third is blue: 0x0000FF gives (1, 0, 0). ColorToRGB has to
    // run first, because the bytes are picked apart directly.
    cairo_set_source_rgb(cr_, (c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0);
  }
  void Fill(const Box& b, TColor c) {
    // clNone means leave what is underneath, so it must be caught before SetColor would turn it
    // into a real colour.
    if (c == clNone) return;
    SetColor(c);
    cairo_rectangle(cr_, b.l, b.t, b.w(), b.h());
    cairo_fill(cr_);
  }
  // Sets colour and width for the next stroke. On false nothing has been set and the caller must
  // not stroke; if it has already built a path, it must also drop it with cairo_new_path, or the
  // path leaks into the next drawing call.
  bool UsePen(const TChartPen& pen, TColor color) {
    if (!pen.Visible || color == clNone) return false;
    SetColor(color);
    cairo_set_line_width(cr_, std::max(1, pen.Width));
    return true;
  }
  void Frame(const Box& b, const TChartPen& pen) {
    if (!UsePen(pen, pen.Color)) return;
    // cairo centres a stroke on its path, so the half pixel inset makes a one pixel pen cover
    // whole pixels and stay inside the box. A box from 10 to 20 is stroked from 10.5 to 19.5 and
    // covers pixels 10 to 19.
    cairo_rectangle(cr_, b.l + 0.5, b.t + 0.5, b.w() - 1, b.h() - 1);
    cairo_stroke(cr_);
  }
  void Line(double x1, double y1, double x2, double y2, const TChartPen& pen, TColor color) {
    if (!UsePen(pen, color)) return;
    cairo_move_to(cr_, x1, y1);
    cairo_line_to(cr_, x2, y2);
    cairo_stroke(cr_);
  }

  // Returns the size in whole pixels as pango lays the text out. Empty text takes its height from
  // LineHeight, which measures a non-empty sample, so the two methods calling each other cannot
  // recurse further.
  Size Measure(const TChartFont& font, const WideString& text) {
    if (text.empty()) return {0, LineHeight(font)};
    PangoLayout* layout = Layout(font, text);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    g_object_unref(layout);
    return {double(w), double(h)};
  }
  // Looks the font up by address, not by content. A font must therefore stay in place and
  // unchanged while this Painter lives, or a stale height is returned.
  double LineHeight(const TChartFont& font) {
    auto it = std::find_if(heights_.begin(), heights_.end(), [&](auto& p) { return p.first == &font; });
    if (it != heights_.end()) return it->second;
    double h = Measure(font, u"Ag").h;
    heights_.emplace_back(&font, h);
    return h;
  }
  // Text with its top left corner at (x, y), turned by Angle degrees counter-clockwise.
  void Text(double x, double y, const TChartFont& font, const WideString& text, double angle = 0) {
    if (text.empty()) return;
    PangoLayout* layout = Layout(font, text);
    // Keeps the font colour and the rotation local to this text.
    cairo_save(cr_);
    SetColor(font.Color);
    // The move comes before the rotation so that (x, y) is taken in unrotated coordinates; the
    // text then turns about that point. The other way round, the position itself would swing about
    // the origin.
    cairo_move_to(cr_, x, y);
    // cairo's positive angles turn clockwise on a canvas whose y grows downwards, hence the minus
    // sign.
    if (angle != 0) cairo_rotate(cr_, -angle * kPi / 180);
    pango_cairo_update_layout(cr_, layout);
    pango_cairo_show_layout(cr_, layout);
    cairo_restore(cr_);
    if (canvas_.OnTextOut) {
      int w = 0, h = 0;
      pango_layout_get_pixel_size(layout, &w, &h);
      // The listener gets integer pixels, with right and bottom naming the last pixel covered:
      // text 30 wide at x 10 is reported as 10 to 39.
      const int left = int(std::floor(x)), top = int(std::floor(y));
      canvas_.OnTextOut(text, TRect{left, top, left + w - 1, top + h - 1});
    }
    g_object_unref(layout);
  }

 private:
  // Builds a new layout for each call. The caller owns it and must release it with g_object_unref,
  // as Measure and Text do.
  PangoLayout* Layout(const TChartFont& font, const WideString& text) {
    PangoLayout* layout = pango_cairo_create_layout(cr_);
    PangoFontDescription* desc = pango_font_description_new();
    std::string family = WideToUtf8(font.Name);
    pango_font_description_set_family(desc, family.empty() ? "Sans" : family.c_str());
    int points = std::clamp(font.Size, 1, 200);
    // Converts points to pixels at 96 dpi, so 9 points become 12 pixels. The absolute size keeps
    // pango from applying a resolution of its own, which would make text and layout differ between
    // surfaces.
    pango_font_description_set_absolute_size(desc, points * 96.0 / 72.0 * PANGO_SCALE);
    if (font.Style & (1u << fsBold)) pango_font_description_set_weight(desc, PANGO_WEIGHT_BOLD);
    if (font.Style & (1u << fsItalic)) pango_font_description_set_style(desc, PANGO_STYLE_ITALIC);
    pango_layout_set_font_description(layout, desc);
    // The layout keeps its own copy of the description, so ours is freed here. The attribute list
    // below is released for a similar reason: the layout holds its own reference.
    pango_font_description_free(desc);
    if (font.Style & ((1u << fsUnderline) | (1u << fsStrikeOut))) {
      PangoAttrList* attrs = pango_attr_list_new();
      if (font.Style & (1u << fsUnderline))
        pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
      if (font.Style & (1u << fsStrikeOut)) pango_attr_list_insert(attrs, pango_attr_strikethrough_new(TRUE));
      pango_layout_set_attributes(layout, attrs);
      pango_attr_list_unref(attrs);
    }
    std::string utf8 = WideToUtf8(text);
    // The length is passed in bytes of UTF-8, not in characters.
    pango_layout_set_text(layout, utf8.data(), int(utf8.size()));
    return layout;
  }

  cairo_t* cr_;
  TCanvas& canvas_;
  std::vector<std::pair<const TChartFont*, double>> heights_;
};

// ---- texts of values ------------------------------------------------------------

WideString NumberText(double v) {
  // Rounding noise around zero, such as 1e-17 left by tick arithmetic, would otherwise show as an
  // exponent or a negative zero.
  if (std::fabs(v) < 1e-12) v = 0;
  return FloatToStrW(v);
}

// Values count days, so with no explicit format a range below 1 lies within a day and shows times,
// while a wider one shows dates. Callers that want a date whatever the axis shows pass 2 as the
// range.
WideString DateText(double v, const WideString& format, double range) {
  WideString f = format;
  if (f.empty()) f = range < 1 ? FormatSettings().ShortTimeFormat : FormatSettings().ShortDateFormat;
  return FormatDateTime(f, v);
}

bool IsBar(const TChartSeries& s) { return s.Shape() == TSeriesShape::Bar; }
bool IsHorizBar(const TChartSeries& s) { return s.Shape() == TSeriesShape::HorizBar; }

// The value a point shows: its length for a horizontal bar, else its y.
double PointValue(const TChartSeries& s, int i) {
  return IsHorizBar(s) ? s.XValues.Value[size_t(i)] : s.YValues.Value[size_t(i)];
}

// Picks the same list as PointValue, but needs the list itself because its DateTime flag decides
// between date and number.
WideString ValueText(const TChartSeries& s, int i) {
  const TChartValueList& list = IsHorizBar(s) ? s.XValues : s.YValues;
  double v = list.Value[size_t(i)];
  return list.DateTime ? DateText(v, WideString(), 2) : NumberText(v);
}

// Shares are taken from absolute values, so negative points count by size and the result is never
// negative. With values 1 and 2, the first gives 33.33 % after rounding to two decimals. A total
// of zero gives 0 instead of a division by zero.
WideString PercentText(const TChartSeries& s, int i) {
  double total = 0;
  for (int k = 0; k < s.Count(); k++) total += std::fabs(PointValue(s, k));
  double pct = total > 0 ? std::fabs(PointValue(s, i)) * 100 / total : 0;
  return NumberText(std::round(pct * 100) / 100) + u" %";
}

// Styles that combine a label with a number fall back to the number alone when the point has no
// label, which avoids a leading space. smsLabel, and a style not listed, leave the switch and show
// the label or, without one, the value.
WideString MarkText(const TChartSeries& s, int i) {
  const WideString& label = s.Label(i);
  switch (s.Marks.Style) {
    case TSeriesMarksStyle::smsValue:
      return ValueText(s, i);
    case TSeriesMarksStyle::smsPercent:
      return PercentText(s, i);
    case TSeriesMarksStyle::smsLabelPercent:
      return label.empty() ? PercentText(s, i) : label + u" " + PercentText(s, i);
    case TSeriesMarksStyle::smsLabelValue:
      return label.empty() ? ValueText(s, i) : label + u" " + ValueText(s, i);
    case TSeriesMarksStyle::smsXValue: {
      double x = s.XValues.Value[size_t(i)];
      return s.XValues.DateTime ? DateText(x, WideString(), 2) : NumberText(x);
    }
    case TSeriesMarksStyle::smsLabel:
      break;
  }
  return label.empty() ? ValueText(s, i) : label;
}

// ---- titles and legend ----------------------------------------------------------

// Draws a title inside Area at its top (or bottom) and returns what is left.
Box DrawTitle(Painter& p, const TChartTitle& title, Box area, bool atTop) {
  if (!title.Visible || title.Text.Count() == 0) return area;
  double lineH = p.LineHeight(title.Font);
  double total = lineH * title.Text.Count();
  // The block is placed as a whole, so the lines of a foot still run downwards from y and end at
  // the bottom of the area.
  double y = atTop ? area.t : area.b - total;
  if (title.Color != clNone) p.Fill({area.l, y, area.r, y + total}, title.Color);
  for (int k = 0; k < title.Text.Count(); k++) {
    const WideString& line = title.Text[k];
    double w = p.Measure(title.Font, line).w;
    double x = title.Alignment == TAlignment::taLeftJustify    ? area.l
               : title.Alignment == TAlignment::taRightJustify ? area.r - w
                                                               : area.l + (area.w() - w) / 2;
    p.Text(x, y, title.Font, line);
    y += lineH;
  }
  // Takes 4 pixels more than the text as a gap to what follows. Two lines of 15 pixels move the
  // edge by 34.
  if (atTop) area.t += total + 4;
  else area.b -= total + 4;
  return area;
}

struct LegendItem {
  WideString text;
  TColor color;
};

// Collects the entries before any layout. Inactive series and those kept out of the legend are
// dropped first, so the automatic style counts only series that will be listed.
std::vector<LegendItem> LegendItems(const TChart& chart) {
  std::vector<const TChartSeries*> shown;
  for (int i = 0; i < chart.SeriesCount(); i++)
    if (chart.Series(i).Active && chart.Series(i).ShowInLegend) shown.push_back(&chart.Series(i));
  std::vector<LegendItem> items;
  if (shown.empty()) return items;
  TLegendStyle style = chart.Legend.LegendStyle;
  // A lone series is explained by its points, several by their titles.
  if (style == TLegendStyle::lsAuto) style = shown.size() == 1 ? TLegendStyle::lsValues : TLegendStyle::lsSeries;
  for (const TChartSeries* s : shown) {
    if (style == TLegendStyle::lsValues) {
      for (int i = 0; i < s->Count(); i++)
        items.push_back({s->Label(i).empty() ? ValueText(*s, i) : s->Label(i), s->ValueColor(i)});
      break;  // the points of the first series only
    }
    WideString text = s->DisplayTitle();
    if (style == TLegendStyle::lsLastValues && s->Count() > 0) text = ValueText(*s, s->Count() - 1) + u" " + text;
    items.push_back({text, s->SeriesColor});
  }
  return items;
}

// Returns the area unchanged when nothing is drawn, and otherwise cuts off the box plus a gap on
// the side where it sits.
Box DrawLegend(Painter& p, const TChart& chart, Box area) {
  const TChartLegend& lg = chart.Legend;
  if (!lg.Visible) return area;
  std::vector<LegendItem> items = LegendItems(chart);
  if (items.empty()) return area;
  // A row is at least as high as the colour mark plus 2 pixels, so marks in neighbouring rows do
  // not touch when the font is tiny.
  const double pad = 4, mark = 10, gap = 8, lineH = std::max(p.LineHeight(lg.Font), mark + 2);
  std::vector<double> widths;
  double maxW = 0;
  for (auto& it : items) {
    // Each width covers mark, space and text, matching what drawItem paints. Both layouts below
    // rely on that agreement.
    widths.push_back(mark + 4 + p.Measure(lg.Font, it.text).w);
    maxW = std::max(maxW, widths.back());
  }
  auto drawItem = [&](const LegendItem& it, double x, double y) {
    p.Fill({x, y + (lineH - mark) / 2, x + mark, y + (lineH + mark) / 2}, it.color);
    TChartPen frame;
    p.Frame({x, y + (lineH - mark) / 2, x + mark, y + (lineH + mark) / 2}, frame);
    p.Text(x + mark + 4, y + (lineH - p.LineHeight(lg.Font)) / 2, lg.Font, it.text);
  };
  bool vertical = lg.Alignment == TLegendAlignment::laLeft || lg.Alignment == TLegendAlignment::laRight;
  if (vertical) {
    // The legend may take at most half of the width; longer texts are cut by the clip set below.
    double boxW = std::min(maxW + 2 * pad, area.w() / 2);
    // Only whole rows are drawn, and items beyond them are left out. With 100 pixels of height, 4
    // of padding each side and rows of 15, 92 / 15 gives 6 rows. The max guards the conversion to
    // size_t against a negative height.
    size_t fit = size_t(std::max(0.0, (area.h() - 2 * pad) / lineH));
    size_t n = std::min(items.size(), fit);
    if (n == 0) return area;
    double boxH = double(n) * lineH + 2 * pad;
    double x = lg.Alignment == TLegendAlignment::laRight ? area.r - boxW : area.l;
    Box box{x, area.t + (area.h() - boxH) / 2, x + boxW, area.t + (area.h() + boxH) / 2};
    p.Fill(box, lg.Color);
    p.Frame(box, lg.Frame);
    cairo_save(p.cr());
    cairo_rectangle(p.cr(), box.l, box.t, box.w(), box.h());
    cairo_clip(p.cr());
    for (size_t i = 0; i < n; i++) drawItem(items[i], box.l + pad, box.t + pad + double(i) * lineH);
    cairo_restore(p.cr());
    if (lg.Alignment == TLegendAlignment::laRight) area.r = box.l - gap;
    else area.l = box.r + gap;
    return area;
  }
  // Top or bottom: items in rows, each row centred.
  std::vector<std::vector<size_t>> rows(1);
  double rowW = 0, avail = area.w() - 2 * pad;
  for (size_t i = 0; i < items.size(); i++) {
    double w = widths[i] + (rows.back().empty() ? 0 : gap);
    // An item wraps only if its row already holds something, so one wider than the whole area
    // still gets a row of its own and no row stays empty.
    if (!rows.back().empty() && rowW + w > avail) {
      rows.emplace_back();
      rowW = 0;
      w = widths[i];
    }
    rows.back().push_back(i);
    rowW += w;
  }
  double boxH = double(rows.size()) * lineH + 2 * pad;
  double y = lg.Alignment == TLegendAlignment::laTop ? area.t : area.b - boxH;
  Box box{area.l, y, area.r, y + boxH};
  p.Fill(box, lg.Color);
  p.Frame(box, lg.Frame);
  for (size_t r = 0; r < rows.size(); r++) {
    double w = 0;
    for (size_t i : rows[r]) w += widths[i] + gap;
    // w has one gap too many, after the last item, so it is taken off before centring. The max
    // keeps an overlong row starting at the left padding instead of outside the box.
    double x = area.l + std::max(pad, (area.w() - (w - gap)) / 2);
    for (size_t i : rows[r]) {
      drawItem(items[i], x, y + pad + double(r) * lineH);
      x += widths[i] + gap;
    }
  }
  if (lg.Alignment == TLegendAlignment::laTop) area.t += boxH + gap;
  else area.b -= boxH + gap;
  return area;
}

// ---- pie ---------------------------------------------------------------------------

void DrawPie(Painter& p, const TPieSeries& s, const Box& area) {
  cairo_t* cr = p.cr();
  double total = 0;
  for (int i = 0; i < s.Count(); i++) total += std::fabs(s.YValues.Value[size_t(i)]);
  double markW = 0, markH = 0;
  if (s.Marks.Visible)
    for (int i = 0; i < s.Count(); i++) {
      Size sz = p.Measure(s.Marks.Font, MarkText(s, i));
      markW = std::max(markW, sz.w + 6);
      markH = std::max(markH, sz.h + 4);
    }
  // Leaves room on both sides for the largest mark, the 8 pixel connector and 4 pixels to spare.
  // The 6 and 4 added to the text size above are the padding used again when the mark box is
  // drawn.
  double rx = (area.w() - 2 * (markW + 12)) / 2, ry = (area.h() - 2 * (markH + 12)) / 2;
  if (rx < 10 || ry < 10) {  // no room for marks around: the pie takes the area
    rx = area.w() / 2 - 2;
    ry = area.h() / 2 - 2;
  }
  if (s.Circled) rx = ry = std::min(rx, ry);
  if (rx < 1 || ry < 1) return;
  double cx = area.l + area.w() / 2, cy = area.t + area.h() / 2;
  // Gives the point on the ellipse at angle theta, moved outwards by grow pixels. Subtracting the
  // sine makes angles run counter-clockwise although y grows downwards.
  auto at = [&](double theta, double grow) {
    return std::pair<double, double>(cx + (rx + grow) * std::cos(theta), cy - (ry + grow) * std::sin(theta));
  };
  auto slicePath = [&](double t0, double t1) {
    // The unit circle is scaled to an ellipse only while the path is built. Restoring before the
    // stroke keeps the pen equally wide all round; the path itself survives cairo_restore.
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, rx, ry);
    cairo_move_to(cr, 0, 0);
    // The negated angles and the negative arc direction together sweep counter-clockwise on
    // screen, in step with the angles used for placing marks.
    cairo_arc_negative(cr, 0, 0, 1, -t0, -t1);
    cairo_close_path(cr);
    cairo_restore(cr);
  };
  double theta = s.RotationAngle * kPi / 180;
  std::vector<double> mids;
  for (int i = 0; i < s.Count(); i++) {
    // Each slice takes its share of the full circle by absolute value: values 1 and 3 give 90 and
    // 270 degrees.
    double sweep = total > 0 ? 2 * kPi * std::fabs(s.YValues.Value[size_t(i)]) / total : 0;
    // Pushed for zero points too, so that mids stays indexed by point number.
    mids.push_back(theta + sweep / 2);
    if (sweep > 0) {
      slicePath(theta, theta + sweep);
      p.SetColor(s.ValueColor(i));
      cairo_fill_preserve(cr);
      if (p.UsePen(s.PiePen, s.PiePen.Color)) cairo_stroke(cr);
      else cairo_new_path(cr);
    }
    theta += sweep;
  }
  if (total <= 0) {  // nothing to share out: the outline only
    slicePath(0, 2 * kPi);
    if (p.UsePen(s.PiePen, s.PiePen.Color)) cairo_stroke(cr);
    cairo_new_path(cr);
  }
  if (!s.Marks.Visible) return;
  for (int i = 0; i < s.Count(); i++) {
    if (total > 0 && s.YValues.Value[size_t(i)] == 0) continue;
    WideString text = MarkText(s, i);
    Size sz = p.Measure(s.Marks.Font, text);
    auto [x0, y0] = at(mids[size_t(i)], 0);
    auto [x1, y1] = at(mids[size_t(i)], 8);
    p.Line(x0, y0, x1, y1, s.Marks.Frame, s.Marks.Frame.Color);
    double bw = sz.w + 6, bh = sz.h + 4;
    // The box continues away from the pie: on the right half it starts at the end of the
    // connector, on the left half it ends there.
    double bx = std::cos(mids[size_t(i)]) >= 0 ? x1 : x1 - bw;
    double by = y1 - bh / 2;
    Box b{bx, by, bx + bw, by + bh};
    p.Fill(b, s.Marks.BackColor);
    p.Frame(b, s.Marks.Frame);
    p.Text(bx + 3, by + 2, s.Marks.Font, text);
  }
}

// ---- axes and the series drawn against them ---------------------------------------

struct Range {
  double min = 0, max = 0;
  bool any = false;
  void Take(double v) {
    if (!std::isfinite(v)) return;
    if (!any) min = max = v;
    else {
      min = std::min(min, v);
      max = std::max(max, v);
    }
    any = true;
  }
};

// What one axis needs for drawing, with min, max and label positions in data units. FixRange must
// run before TickLabels, which reads axis, min and max; dates must be set before either.
struct AxisPlan {
  const TChartAxis* axis = nullptr;
  double min = 0, max = 1;
  bool dates = false;
  std::vector<std::pair<double, WideString>> labels;  // position, text
};

// Rounds the raw step up to 1, 2, 5 or 10 times a power of ten, so there are about as many ticks
// as asked or fewer. Range 100 with 8 ticks: raw 12.5, magnitude 10, factor 1.25, step 20. The
// negated comparison also catches NaN.
double NiceStep(double range, int ticks) {
  if (!(range > 0) || ticks < 1) return 1;
  double raw = range / ticks;
  double mag = std::pow(10, std::floor(std::log10(raw)));
  double f = raw / mag;
  return (f <= 1 ? 1 : f <= 2 ? 2 : f <= 5 ? 5 : 10) * mag;
}

// The smallest distance between neighbouring positions of bars (1 when none).
double BarSlot(const std::vector<const TChartSeries*>& bars, bool horizontal) {
  std::vector<double> pos;
  for (const TChartSeries* s : bars)
    for (double v : horizontal ? s->YValues.Value : s->XValues.Value) pos.push_back(v);
  // Sorting puts nearest neighbours side by side, so one pass finds the smallest gap. Equal
  // positions, as when two series share categories, are skipped: 1, 1, 2, 4 gives 1.
  std::sort(pos.begin(), pos.end());
  double slot = 0;
  for (size_t i = 1; i < pos.size(); i++)
    if (pos[i] > pos[i - 1] && (slot == 0 || pos[i] - pos[i - 1] < slot)) slot = pos[i] - pos[i - 1];
  return slot > 0 ? slot : 1;
}

// Each end follows the data only if both Automatic and its own flag are set; otherwise the fixed
// value of the axis applies. The result has max above min, which X and Y need because they divide
// by the difference.
void FixRange(AxisPlan& plan, const TChartAxis& axis, Range data) {
  plan.axis = &axis;
  double min = data.any ? data.min : 0, max = data.any ? data.max : 1;
  if (!(axis.Automatic && axis.AutomaticMinimum)) min = axis.Minimum;
  if (!(axis.Automatic && axis.AutomaticMaximum)) max = axis.Maximum;
  if (max < min) std::swap(min, max);
  if (max - min < 1e-12 * std::max(1.0, std::fabs(max))) {  // one value: open the axis around it
    // A single value 50 gives an axis from 45 to 55, a single 0 gives -1 to 1, and a date gets one
    // day on either side.
    double half = plan.dates ? 1 : (min == 0 ? 1 : std::fabs(min) * 0.1);
    min -= half;
    max += half;
  }
  plan.min = min;
  plan.max = max;
}

// Appends to plan.labels without clearing it, so a caller planning a second time must empty the
// list first.
void TickLabels(AxisPlan& plan, int ticks) {
  const TChartAxis& axis = *plan.axis;
  double range = plan.max - plan.min;
  // A fixed increment is honoured only while it makes at most 1000 steps; a tiny one on a wide
  // range would flood the axis with labels.
  double step = axis.Increment > 0 && range / axis.Increment <= 1000 ? axis.Increment : NiceStep(range, ticks);
  // First multiple of step at or above the minimum: from 3 with step 2 it is 4. The small
  // tolerance keeps a tick that lies on the minimum but was pushed slightly over by rounding.
  double first = std::ceil(plan.min / step - 1e-9) * step;
  for (int k = 0; k <= 1000; k++) {
    // Multiplying by k instead of adding step repeatedly keeps rounding errors from building up
    // along the axis.
    double v = first + k * step;
    if (v > plan.max + step * 1e-9) break;
    if (std::fabs(v) < step * 1e-9) v = 0;
    plan.labels.emplace_back(v, plan.dates ? DateText(v, axis.DateTimeFormat, range) : NumberText(v));
  }
}

// Labels of the category axis from the point labels of the first series having any.
bool CategoryLabels(AxisPlan& plan, const std::vector<const TChartSeries*>& series, bool horizontal) {
  for (const TChartSeries* s : series) {
    bool any = false;
    for (int i = 0; i < s->Count() && !any; i++) any = !s->Label(i).empty();
    if (!any) continue;
    for (int i = 0; i < s->Count(); i++)
      if (!s->Label(i).empty())
        plan.labels.emplace_back(horizontal ? s->YValues.Value[size_t(i)] : s->XValues.Value[size_t(i)], s->Label(i));
    return true;
  }
  return false;
}

void DrawPointer(Painter& p, const TSeriesPointer& ptr, double x, double y, TColor color) {
  cairo_t* cr = p.cr();
  // Half extents in pixels: a size of 4 makes a figure 8 across. The minimum of 1 keeps the
  // scaling for the circle invertible.
  double hx = std::max(1, ptr.HorizSize), hy = std::max(1, ptr.VertSize);
  switch (ptr.Style) {
    case TSeriesPointerStyle::psCircle:
      cairo_save(cr);
      cairo_translate(cr, x, y);
      cairo_scale(cr, hx, hy);
      // Needs an empty path on entry, since cairo_arc draws a line from a leftover current point
      // to its start.
      cairo_arc(cr, 0, 0, 1, 0, 2 * kPi);
      cairo_restore(cr);
      break;
    case TSeriesPointerStyle::psTriangle:
      cairo_move_to(cr, x, y - hy);
      cairo_line_to(cr, x + hx, y + hy);
      cairo_line_to(cr, x - hx, y + hy);
      cairo_close_path(cr);
      break;
    case TSeriesPointerStyle::psDownTriangle:
      cairo_move_to(cr, x, y + hy);
      cairo_line_to(cr, x + hx, y - hy);
      cairo_line_to(cr, x - hx, y - hy);
      cairo_close_path(cr);
      break;
    case TSeriesPointerStyle::psDiamond:
      cairo_move_to(cr, x, y - hy);
      cairo_line_to(cr, x + hx, y);
      cairo_line_to(cr, x, y + hy);
      cairo_line_to(cr, x - hx, y);
      cairo_close_path(cr);
      break;
    case TSeriesPointerStyle::psCross:
    case TSeriesPointerStyle::psDiagCross:
    case TSeriesPointerStyle::psStar: {
      TChartPen pen;
      pen.Width = 2;
      if (ptr.Style != TSeriesPointerStyle::psDiagCross) {
        p.Line(x - hx, y, x + hx, y, pen, color);
        p.Line(x, y - hy, x, y + hy, pen, color);
      }
      if (ptr.Style != TSeriesPointerStyle::psCross) {
        p.Line(x - hx, y - hy, x + hx, y + hy, pen, color);
        p.Line(x - hx, y + hy, x + hx, y - hy, pen, color);
      }
      // These figures consist of lines that Line has already stroked, so there is no shape left to
      // fill and outline.
      return;
    }
    case TSeriesPointerStyle::psSmallDot:
      cairo_rectangle(cr, x - 1, y - 1, 2, 2);
      break;
    case TSeriesPointerStyle::psRectangle:
      cairo_rectangle(cr, x - hx, y - hy, 2 * hx, 2 * hy);
      break;
  }
  p.SetColor(color);
  cairo_fill_preserve(cr);
  p.SetColor(clBlack);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
}

// Draws the series that share a left and a bottom axis. Use a new object for each drawing: Plan
// adds to the label lists and date flags and does not reset them. It borrows painter, chart and
// series, all of which must outlive it.
class AxisChart {
 public:
  AxisChart(Painter& p, const TChart& chart, std::vector<const TChartSeries*> series)
      : p_(p), chart_(chart), series_(std::move(series)) {}

  // Resolves a circular dependency: label widths fix the plot size, while the plot size fixes the
  // number of ticks. Provisional ticks give the margins, then the ticks are planned again for the
  // real plot.
  void Draw(Box area) {
    Plan();
    const TChartAxis& la = chart_.LeftAxis;
    const TChartAxis& ba = chart_.BottomAxis;
    double leftW = 0, bottomH = 0;
    if (la.Visible) {
      if (la.Labels)
        for (auto& [v, text] : left_.labels) leftW = std::max(leftW, p_.Measure(la.LabelsFont, text).w);
      if (la.Title.Visible && !la.Title.Caption.empty()) leftW += p_.LineHeight(la.Title.Font) + 4;
      leftW += 6;
    }
    if (ba.Visible) {
      if (ba.Labels) bottomH += p_.LineHeight(ba.LabelsFont);
      if (ba.Title.Visible && !ba.Title.Caption.empty()) bottomH += p_.LineHeight(ba.Title.Font) + 2;
      bottomH += 6;
    }
    // The topmost label is centred on the upper end of the axis, so half of it stands above the
    // plot.
    double top = la.Visible && la.Labels ? p_.LineHeight(la.LabelsFont) / 2 : 0;
    double right = 4;
    if (ba.Visible && ba.Labels && !bottomCategories_) {  // the last label is centred on the end
      // Planned on a copy, so that bottom_ stays without labels until the plot width is known.
      AxisPlan guess = bottom_;
      TickLabels(guess, std::max(2, int((area.w() - leftW) / 90)));
      if (!guess.labels.empty()) right = std::max(right, p_.Measure(ba.LabelsFont, guess.labels.back().second).w / 2);
    }
    for (const TChartSeries* s : series_) {  // marks and pointers stand out of the data
      if (s->Marks.Visible) {
        // Covers the mark box, which is 4 pixels higher than its text, and its distance from the
        // bar or point as set in DrawMarks.
        double markH = p_.LineHeight(s->Marks.Font) + 10;
        if (IsHorizBar(*s)) {
          double w = 0;
          for (int i = 0; i < s->Count(); i++) w = std::max(w, p_.Measure(s->Marks.Font, MarkText(*s, i)).w);
          right = std::max(right, w + 12);
        } else {
          top = std::max(top, markH + (IsBar(*s) ? 0 : 6));
        }
      }
      if (auto* ls = dynamic_cast<const TCustomLineSeries*>(s); ls && ls->Pointer.Visible)
        top = std::max(top, double(ls->Pointer.VertSize) + 1);
    }
    plot_ = {area.l + leftW, area.t + top, area.r - right, area.b - bottomH};
    // Leaves before any mapping to pixels when margins and labels have used up the space.
    if (plot_.w() < 2 || plot_.h() < 2) return;
    if (!leftCategories_) {  // the ticks were planned for a guessed height
      left_.labels.clear();
      // About one tick per 40 pixels of height, but at least 2 asked for: 200 pixels give 5. Along
      // the bottom 90 pixels are allowed, because labels are wider than high.
      TickLabels(left_, std::max(2, int(plot_.h() / 40)));
    }
    if (!bottomCategories_) {
      bottom_.labels.clear();
      TickLabels(bottom_, std::max(2, int(plot_.w() / 90)));
    }
    // From here the order is the stacking order: background, grid, bars, lines, pointers, axes,
    // marks. Bars and lines are clipped to the plot, as fixed axis limits can put data outside it.
    // Marks come after the clips are undone, since they may stand in the margins.
    p_.Fill(plot_, chart_.BackColor);
    DrawGrid();
    cairo_save(p_.cr());
    cairo_rectangle(p_.cr(), plot_.l, plot_.t, plot_.w(), plot_.h());
    cairo_clip(p_.cr());
    DrawBars(false);
    DrawBars(true);
    for (const TChartSeries* s : series_)
      if (!IsBar(*s) && !IsHorizBar(*s)) DrawLineLike(*s);
    cairo_restore(p_.cr());
    // Pointers on the edges of the plot show whole.
    cairo_save(p_.cr());
    cairo_rectangle(p_.cr(), plot_.l - 12, plot_.t - 12, plot_.w() + 24, plot_.h() + 24);
    cairo_clip(p_.cr());
    for (const TChartSeries* s : series_)
      if (!IsBar(*s) && !IsHorizBar(*s)) DrawPointers(*s);
    cairo_restore(p_.cr());
    DrawAxes(area);
    for (const TChartSeries* s : series_)
      if (s->Marks.Visible) DrawMarks(*s);
  }

 private:
  // Linear mapping from data to pixels, valid only once Plan has set the ranges and Draw has set
  // plot_. Y counts from the bottom edge, so larger values lie higher: on an axis from 0 to 10
  // with 200 pixels, 2.5 lies 50 above plot_.b.
  double X(double v) const { return plot_.l + (v - bottom_.min) / (bottom_.max - bottom_.min) * plot_.w(); }
  double Y(double v) const { return plot_.b - (v - left_.min) / (left_.max - left_.min) * plot_.h(); }

  // Gathers everything that does not depend on pixels. Date flags have to be complete before
  // FixRange reads them, and the slots must be known before the ranges are widened by them.
  void Plan() {
    Range xr, yr;
    std::vector<const TChartSeries*> vbars, hbars;
    for (const TChartSeries* s : series_) {
      if (IsBar(*s)) vbars.push_back(s);
      if (IsHorizBar(*s)) hbars.push_back(s);
      for (int i = 0; i < s->Count(); i++) {
        xr.Take(s->XValues.Value[size_t(i)]);
        yr.Take(s->YValues.Value[size_t(i)]);
      }
      bottom_.dates = bottom_.dates || s->XValues.DateTime;
      left_.dates = left_.dates || s->YValues.DateTime;
    }
    vslot_ = BarSlot(vbars, false);
    hslot_ = BarSlot(hbars, true);
    if (!vbars.empty() && xr.any) {  // bars stand from 0 and take half a slot either side
      // Bars at 1, 2 and 3 have slot 1, so the axis runs from 0.5 to 3.5 and the outer bars are
      // not cut in half.
      xr.Take(xr.min - vslot_ / 2);
      xr.Take(xr.max + vslot_ / 2);
      yr.Take(0);
    }
    // The same with the axes exchanged: horizontal bars have their position in y and their length
    // in x.
    if (!hbars.empty() && yr.any) {
      yr.Take(yr.min - hslot_ / 2);
      yr.Take(yr.max + hslot_ / 2);
      xr.Take(0);
    }
    FixRange(bottom_, chart_.BottomAxis, xr);
    FixRange(left_, chart_.LeftAxis, yr);
    // Horizontal bars name their categories on the left axis, the other series on the bottom one,
    // so each group can label only its own axis.
    std::vector<const TChartSeries*> vert, horiz;
    for (const TChartSeries* s : series_) (IsHorizBar(*s) ? horiz : vert).push_back(s);
    bottomCategories_ = CategoryLabels(bottom_, vert, false);
    leftCategories_ = CategoryLabels(left_, horiz, true);
    // A provisional count, just to measure label widths. The bottom axis gets no ticks here
    // because their number depends on the width left over.
    if (!leftCategories_) TickLabels(left_, 5);
  }

  void DrawGrid() {
    const TChartAxis& la = chart_.LeftAxis;
    const TChartAxis& ba = chart_.BottomAxis;
    // Rounding and adding half a pixel places a one pixel line on exactly one pixel row. Positions
    // outside the range, possible for category labels under fixed limits, are skipped.
    if (la.Visible && la.Grid.Visible)
      for (auto& [v, text] : left_.labels)
        if (v >= left_.min && v <= left_.max)
          p_.Line(plot_.l, std::round(Y(v)) + 0.5, plot_.r, std::round(Y(v)) + 0.5, la.Grid, la.Grid.Color);
    if (ba.Visible && ba.Grid.Visible)
      for (auto& [v, text] : bottom_.labels)
        if (v >= bottom_.min && v <= bottom_.max)
          p_.Line(std::round(X(v)) + 0.5, plot_.t, std::round(X(v)) + 0.5, plot_.b, ba.Grid, ba.Grid.Color);
  }

  void DrawAxes(const Box& area) {
    const TChartAxis& la = chart_.LeftAxis;
    const TChartAxis& ba = chart_.BottomAxis;
    if (la.Visible) {
      p_.Line(plot_.l + 0.5, plot_.t, plot_.l + 0.5, plot_.b, la.Axis, la.Axis.Color);
      // Holds the upper edge of the last label drawn. Ticks come in rising order and so move up
      // the screen; a label is drawn only if its lower edge stays at or above that edge. The huge
      // start value lets the first one through.
      double lastTop = 1e300;
      double lh = p_.LineHeight(la.LabelsFont);
      if (la.Labels)
        for (auto& [v, text] : left_.labels) {
          if (v < left_.min || v > left_.max) continue;
          double y = Y(v) - lh / 2;
          if (y + lh > lastTop) continue;  // would overlap the label above
          p_.Text(plot_.l - 4 - p_.Measure(la.LabelsFont, text).w, y, la.LabelsFont, text);
          lastTop = y;
        }
      if (la.Title.Visible && !la.Title.Caption.empty()) {
        double w = p_.Measure(la.Title.Font, la.Title.Caption).w;
        // Turned by 90 degrees the text runs upwards from its start, so it begins half its width
        // below the middle of the plot.
        p_.Text(area.l, plot_.t + (plot_.h() + w) / 2, la.Title.Font, la.Title.Caption, 90);
      }
    }
    if (ba.Visible) {
      p_.Line(plot_.l, plot_.b + 0.5, plot_.r, plot_.b + 0.5, ba.Axis, ba.Axis.Color);
      double lastRight = -1e300;
      if (ba.Labels)
        for (auto& [v, text] : bottom_.labels) {
          if (v < bottom_.min || v > bottom_.max) continue;
          double w = p_.Measure(ba.LabelsFont, text).w;
          double x = X(v) - w / 2;
          // Keeps at least 4 pixels between labels. A skipped label does not move lastRight, so
          // the next one is measured against the last one really drawn.
          if (x < lastRight + 4) continue;
          p_.Text(x, plot_.b + 3, ba.LabelsFont, text);
          lastRight = x + w;
        }
      if (ba.Title.Visible && !ba.Title.Caption.empty()) {
        double w = p_.Measure(ba.Title.Font, ba.Title.Caption).w;
        double y = area.b - p_.LineHeight(ba.Title.Font);
        p_.Text(plot_.l + (plot_.w() - w) / 2, y, ba.Title.Font, ba.Title.Caption);
      }
    }
  }

  // The pixel rectangle of bar I of series S.
  Box BarBox(const TChartSeries& s, int i) const {
    bool horizontal = IsHorizBar(s);
    // Holds every series of this shape, including s itself, so front() and the search below find
    // an entry. s must be one of the series given to the constructor.
    std::vector<const TChartSeries*> same;
    for (const TChartSeries* o : series_)
      if (o->Shape() == s.Shape()) same.push_back(o);
    const auto& bar = static_cast<const TCustomBarSeries&>(s);
    // The first series of the shape decides for all of them, since bars can only stand side by
    // side if they agree on it. In the other modes all bars share one position and later series
    // cover earlier ones.
    bool side = static_cast<const TCustomBarSeries*>(same.front())->MultiBar == TMultiBar::mbSide;
    double n = side ? double(same.size()) : 1;
    double j = side ? double(std::find(same.begin(), same.end(), &s) - same.begin()) : 0;
    double slot =
        horizontal ? hslot_ * plot_.h() / (left_.max - left_.min) : vslot_ * plot_.w() / (bottom_.max - bottom_.min);
    // The slot is shared by the n series: 60 pixels at 70 percent with two series makes bars 21
    // wide, at offsets -10.5 and +10.5 from the position.
    double width = slot * std::clamp(bar.BarWidthPercent, 1, 100) / 100 / n;
    double offset = (j - (n - 1) / 2) * width;
    if (horizontal) {
      double cy = Y(s.YValues.Value[size_t(i)]) + offset;
      // Bars start at zero, or at the nearer end of the axis when zero is outside it: on an axis
      // from 10 to 50 they start at 10. Taking min and max afterwards keeps the box upright for
      // negative values.
      double base = X(std::clamp(0.0, bottom_.min, bottom_.max)), end = X(s.XValues.Value[size_t(i)]);
      return {std::min(base, end), cy - width / 2, std::max(base, end), cy + width / 2};
    }
    double cx = X(s.XValues.Value[size_t(i)]) + offset;
    double base = Y(std::clamp(0.0, left_.min, left_.max)), end = Y(s.YValues.Value[size_t(i)]);
    return {cx - width / 2, std::min(base, end), cx + width / 2, std::max(base, end)};
  }

  // Called once for each direction, so horizontal bars lie over vertical ones whatever the order
  // of the series.
  void DrawBars(bool horizontal) {
    for (const TChartSeries* s : series_) {
      if (horizontal ? !IsHorizBar(*s) : !IsBar(*s)) continue;
      const auto& bar = static_cast<const TCustomBarSeries&>(*s);
      for (int i = 0; i < s->Count(); i++) {
        Box b = BarBox(*s, i);
        p_.Fill(b, s->ValueColor(i));
        p_.Frame(b, bar.BarPen);
      }
    }
  }

  // Sorts point numbers rather than points, so the series stays as it is and every value list can
  // be read through the same index. The stable sort keeps points of equal x in their given order,
  // which leaves vertical steps intact.
  std::vector<int> XOrder(const TChartSeries& s) const {
    std::vector<int> order(size_t(s.Count()));
    for (int i = 0; i < s.Count(); i++) order[size_t(i)] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return s.XValues.Value[size_t(a)] < s.XValues.Value[size_t(b)]; });
    return order;
  }

  void DrawLineLike(const TChartSeries& s) {
    // The cast is unchecked. Callers have filtered out bars, and a chart with an active pie does
    // not come here.
    const auto& ls = static_cast<const TCustomLineSeries&>(s);
    cairo_t* cr = p_.cr();
    std::vector<int> order = XOrder(s);
    if (order.empty()) return;
    auto pt = [&](int i) {
      return std::pair<double, double>(X(s.XValues.Value[size_t(i)]), Y(s.YValues.Value[size_t(i)]));
    };
    if (s.Shape() == TSeriesShape::Area) {
      // The area is closed along zero, or along the plot edge nearer to zero if the axis does not
      // include it.
      double base = Y(std::clamp(0.0, left_.min, left_.max));
      cairo_move_to(cr, pt(order.front()).first, base);
      for (int i : order) cairo_line_to(cr, pt(i).first, pt(i).second);
      cairo_line_to(cr, pt(order.back()).first, base);
      cairo_close_path(cr);
      p_.SetColor(s.SeriesColor);
      cairo_fill_preserve(cr);
      if (p_.UsePen(ls.LinePen, ls.LinePen.Color)) cairo_stroke(cr);
      else cairo_new_path(cr);
    } else if (s.Shape() != TSeriesShape::Point && order.size() > 1) {
      // A copy, because a FastLine is forced to one pixel without changing the series. The line
      // takes the colour of the series, while the area outline above takes that of the pen.
      TChartPen pen = ls.LinePen;
      if (s.Shape() == TSeriesShape::FastLine) pen.Width = 1;
      if (p_.UsePen(pen, s.SeriesColor)) {
        cairo_move_to(cr, pt(order.front()).first, pt(order.front()).second);
        for (int i : order) cairo_line_to(cr, pt(i).first, pt(i).second);
        // Round joins keep sharp peaks from growing long pointed tips.
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        cairo_stroke(cr);
      }
    }
  }

  void DrawPointers(const TChartSeries& s) {
    const auto& ls = static_cast<const TCustomLineSeries&>(s);
    // A lone point of a line still shows.
    bool lone = s.Count() == 1;
    if (!ls.Pointer.Visible && !lone) return;
    TSeriesPointer ptr = ls.Pointer;
    if (s.Shape() == TSeriesShape::FastLine) ptr = TSeriesPointer{};
    for (int i = 0; i < s.Count(); i++)
      DrawPointer(p_, ptr, X(s.XValues.Value[size_t(i)]), Y(s.YValues.Value[size_t(i)]), s.ValueColor(i));
  }

  // Places each mark beyond the end of its bar, on the side the bar grows towards, so one for a
  // negative value goes below or to the left. For other series it sits centred, 6 pixels above the
  // point.
  void DrawMarks(const TChartSeries& s) {
    for (int i = 0; i < s.Count(); i++) {
      WideString text = MarkText(s, i);
      Size sz = p_.Measure(s.Marks.Font, text);
      double bw = sz.w + 6, bh = sz.h + 4, bx, by;
      if (IsBar(s)) {
        Box b = BarBox(s, i);
        bx = (b.l + b.r - bw) / 2;
        by = s.YValues.Value[size_t(i)] >= 0 ? b.t - bh - 3 : b.b + 3;
      } else if (IsHorizBar(s)) {
        Box b = BarBox(s, i);
        bx = s.XValues.Value[size_t(i)] >= 0 ? b.r + 3 : b.l - bw - 3;
        by = (b.t + b.b - bh) / 2;
      } else {
        bx = X(s.XValues.Value[size_t(i)]) - bw / 2;
        by = Y(s.YValues.Value[size_t(i)]) - bh - 6;
      }
      Box b{bx, by, bx + bw, by + bh};
      p_.Fill(b, s.Marks.BackColor);
      p_.Frame(b, s.Marks.Frame);
      p_.Text(bx + 3, by + 2, s.Marks.Font, text);
    }
  }

  Painter& p_;
  const TChart& chart_;
  std::vector<const TChartSeries*> series_;
  AxisPlan bottom_, left_;
  bool bottomCategories_ = false, leftCategories_ = false;
  // Distance between bar positions in axis units, not pixels; BarBox converts it with the scale of
  // the plot.
  double vslot_ = 1, hslot_ = 1;
  // Pixel rectangle of the data, set by Draw once the margins are known. X, Y and everything that
  // uses them depend on it.
  Box plot_{};
};

}  // namespace

// An empty rectangle returns before cairo_save, so save and restore stay paired. The clip holds
// for all that follows, which lets the parts overrun their own area without painting outside the
// rectangle.
void TChart::Draw(TCanvas& canvas, const TRect& rect) {
  if (rect.Width() < 1 || rect.Height() < 1) return;
  cairo_t* cr = canvas.Handle();
  cairo_save(cr);
  cairo_rectangle(cr, rect.Left, rect.Top, rect.Width(), rect.Height());
  cairo_clip(cr);
  Painter p(canvas);
  Box whole{double(rect.Left), double(rect.Top), double(rect.Left + rect.Width()), double(rect.Top + rect.Height())};
  p.Fill(whole, Color);
  // Margins are percentages of the whole. Capping each at 45 leaves at least a tenth of the width
  // and height even if both sides ask for more.
  Box area{whole.l + whole.w() * std::clamp(MarginLeft, 0, 45) / 100.0,
           whole.t + whole.h() * std::clamp(MarginTop, 0, 45) / 100.0,
           whole.r - whole.w() * std::clamp(MarginRight, 0, 45) / 100.0,
           whole.b - whole.h() * std::clamp(MarginBottom, 0, 45) / 100.0};
  // The order matters: title and foot take the full width, and the legend only gets what lies
  // between them.
  area = DrawTitle(p, Title, area, true);
  area = DrawTitle(p, Foot, area, false);
  area = DrawLegend(p, *this, area);
  std::vector<const TChartSeries*> active;
  const TPieSeries* pie = nullptr;
  for (const auto& s : series_) {
    if (!s->Active) continue;
    // The first active pie takes over the whole area, and the other active series are then not
    // drawn, though the legend may still list them.
    if (s->Shape() == TSeriesShape::Pie && !pie) pie = static_cast<const TPieSeries*>(s.get());
    active.push_back(s.get());
  }
  // Title, foot and legend may have used up the space or even turned the area negative; then only
  // they are shown.
  if (area.w() > 1 && area.h() > 1) {
    if (pie) DrawPie(p, *pie, area);
    else AxisChart(p, *this, active).Draw(area);
  }
  cairo_restore(cr);
}

}  // namespace ui
