// Off-screen bitmaps (cairo image surfaces) and JPEG images (libjpeg-turbo).
//
//   TBitmap bmp(chart.Width, chart.Height);
//   chart.Draw(bmp.Canvas(), TRect{0, 0, chart.Width - 1, chart.Height - 1});
//   TJPEGImage jpg;
//   jpg.Assign(bmp);
//   std::string bytes = jpg.SaveToBytes();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ChartProps.h"
#include "platform/win/Exceptions.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace ui {

DECLARE_EXCEPTION(EInvalidGraphic, Exception)

// Right and Bottom are the last pixel column and row inside the rectangle.
struct TRect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
  int Width() const { return Right - Left + 1; }
  int Height() const { return Bottom - Top + 1; }
};

// A drawing surface; the chart draws through its cairo context.
class TCanvas {
 public:
  explicit TCanvas(cairo_t* cr) : cr_(cr) {}
  cairo_t* Handle() const { return cr_; }
  // When set, told of every text drawn: the text and the box it was laid
  // out in (before any turn).
  std::function<void(const WideString& text, const TRect& box)> OnTextOut;

 private:
  cairo_t* cr_;
};

// A 24-bit bitmap in memory, white when created.
class TBitmap {
 public:
  // Raises EInvalidGraphic for a side below 1 or above 8192 pixels, or more
  // than 4096 x 4096 pixels in all.
  TBitmap(int width, int height);
  ~TBitmap();
  TBitmap(const TBitmap&) = delete;
  TBitmap& operator=(const TBitmap&) = delete;

  int Width() const { return width_; }
  int Height() const { return height_; }
  TCanvas& Canvas() { return *canvas_; }
  // The colour at a pixel ($00BBGGRR); clNone outside the bitmap.
  TColor Pixel(int x, int y);
  // Rows of width x 3 bytes, red, green, blue.
  std::vector<uint8_t> RGBRows();

 private:
  int width_, height_;
  cairo_surface_t* surface_;
  cairo_t* cr_;
  std::unique_ptr<TCanvas> canvas_;
};

class TJPEGImage {
 public:
  // 1..100; 90 unless set.
  int CompressionQuality = 90;

  // Takes the picture of a bitmap.
  void Assign(TBitmap& bitmap);
  // The encoded image; raises EInvalidGraphic when there is no picture.
  std::string SaveToBytes() const;
  // Decodes a JPEG file image; raises EInvalidGraphic for data that is not one.
  void LoadFromBytes(const std::string& data);

  int Width() const { return width_; }
  int Height() const { return height_; }
  bool Empty() const { return rgb_.empty(); }
  // The colour at a pixel of the picture; clNone outside it.
  TColor Pixel(int x, int y) const;

 private:
  int width_ = 0, height_ = 0;
  std::vector<uint8_t> rgb_;  // rows of red, green, blue
};

}  // namespace ui
