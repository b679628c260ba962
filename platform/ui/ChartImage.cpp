/*
 * Draws charts into cairo image surfaces and converts their pixels to and from JPEG data. TBitmap
 * owns the surface and its context and lends the context to a TCanvas; TJPEGImage::Assign then
 * takes a packed red, green, blue copy, which SaveToBytes encodes and LoadFromBytes replaces. Both
 * the bitmap constructor and the decoder apply SizeAllowed before they allocate pixels. libjpeg
 * errors leave through a longjmp back into the calling method, which frees the codec and throws
 * EInvalidGraphic.
 */
#include "platform/ui/ChartImage.h"

#include <cairo.h>
#include <jpeglib.h>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "platform/win/Format.h"

namespace ui {

namespace {

// A request cannot ask for more memory than this (64 MB of surface).
constexpr int kMaxSide = 8192;
constexpr int64_t kMaxPixels = int64_t(4096) * 4096;

// Each side is checked before the product, so w * h stays small. Both limits count: 8192 x 2048 is
// exactly 16,777,216 pixels and passes, 8192 x 2049 does not.
bool SizeAllowed(int64_t w, int64_t h) {
  return w >= 1 && h >= 1 && w <= kMaxSide && h <= kMaxSide && w * h <= kMaxPixels;
}

// libjpeg reports faults through error_exit, which must not return: jump
// back to the call and raise there.
struct JpegError {
  // Must stay the first member: JpegErrorExit casts libjpeg's pointer to mgr back to the whole
  // JpegError.
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void JpegErrorExit(j_common_ptr info) {
  auto* err = reinterpret_cast<JpegError*>(info->err);
  err->mgr.format_message(info, err->message);
  longjmp(err->jump, 1);
}

// Drops warnings and traces, so data that libjpeg can decode with only a warning still loads.
void JpegQuiet(j_common_ptr, int) {}

// Red goes to the low byte: bytes 0x12, 0x34, 0x56 give 0x563412.
TColor RGBAt(const uint8_t* p) { return TColor(p[0] | (p[1] << 8) | (p[2] << 16)); }

}  // namespace

TBitmap::TBitmap(int width, int height) : width_(width), height_(height) {
  if (!SizeAllowed(width, height)) throw EInvalidGraphic(Format(u"Invalid bitmap size %d x %d", {width, height}));
  surface_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cr_ = cairo_create(surface_);
  // A failed surface puts the context in an error state too, so one check covers both. The
  // destructor does not run when a constructor throws, so both are released here.
  if (cairo_status(cr_) != CAIRO_STATUS_SUCCESS) {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
    throw EOutOfMemory(u"Out of memory");
  }
  cairo_set_source_rgb(cr_, 1, 1, 1);
  cairo_paint(cr_);
  canvas_ = std::make_unique<TCanvas>(cr_);
}

TBitmap::~TBitmap() {
  cairo_destroy(cr_);
  cairo_surface_destroy(surface_);
}

std::vector<uint8_t> TBitmap::RGBRows() {
  cairo_surface_flush(surface_);
  const unsigned char* data = cairo_image_surface_get_data(surface_);
  int stride = cairo_image_surface_get_stride(surface_);
  std::vector<uint8_t> rgb(size_t(width_) * height_ * 3);
  uint8_t* out = rgb.data();
  for (int y = 0; y < height_; y++) {
    // Rows are found by cairo's stride, not by width; the flush above completes pending drawing
    // before the memory is read.
    auto* row = reinterpret_cast<const uint32_t*>(data + size_t(y) * stride);
    for (int x = 0; x < width_; x++) {
      uint32_t px = row[x];  // 0x00RRGGBB in native order
      *out++ = uint8_t(px >> 16);
      *out++ = uint8_t(px >> 8);
      *out++ = uint8_t(px);
    }
  }
  return rgb;
}

TColor TBitmap::Pixel(int x, int y) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return clNone;
  cairo_surface_flush(surface_);
  const unsigned char* data = cairo_image_surface_get_data(surface_);
  uint32_t px = reinterpret_cast<const uint32_t*>(data + size_t(y) * cairo_image_surface_get_stride(surface_))[x];
  uint8_t rgb[3] = {uint8_t(px >> 16), uint8_t(px >> 8), uint8_t(px)};
  return RGBAt(rgb);
}

void TJPEGImage::Assign(TBitmap& bitmap) {
  width_ = bitmap.Width();
  height_ = bitmap.Height();
  rgb_ = bitmap.RGBRows();
}

TColor TJPEGImage::Pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return clNone;
  return RGBAt(&rgb_[(size_t(y) * width_ + x) * 3]);
}

std::string TJPEGImage::SaveToBytes() const {
  if (rgb_.empty()) throw EInvalidGraphic(u"Cannot save an empty JPEG image");
  jpeg_compress_struct cinfo{};
  JpegError err{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // The error manager goes in before the create call, which can already fail. cinfo starts zeroed,
  // so destroying it is valid even then.
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegErrorExit;
  err.mgr.emit_message = JpegQuiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    free(buffer);
    throw EInvalidGraphic(Format(u"JPEG error: %s", {std::string(err.message)}));
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = JDIMENSION(width_);
  cinfo.image_height = JDIMENSION(height_);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Reads in_color_space and resets quality and sampling, so it has to come after the first and
  // before the other two.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, CompressionQuality < 1 ? 1 : CompressionQuality > 100 ? 100 : CompressionQuality, TRUE);
  // Full colour resolution: charts are line art, and halving the colour
  // planes would wash out thin coloured lines and small marks.
  cinfo.comp_info[0].h_samp_factor = 1;
  cinfo.comp_info[0].v_samp_factor = 1;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&rgb_[size_t(cinfo.next_scanline) * width_ * 3]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  jpeg_destroy_compress(&cinfo);
  free(buffer);
  return out;
}

void TJPEGImage::LoadFromBytes(const std::string& data) {
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegErrorExit;
  err.mgr.emit_message = JpegQuiet;
  std::vector<uint8_t> rgb;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    throw EInvalidGraphic(Format(u"JPEG error: %s", {std::string(err.message)}));
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()), (unsigned long)data.size());
  jpeg_read_header(&cinfo, TRUE);
  // The header alone gives the size, so an oversized picture is refused before rgb takes memory
  // for its pixels. The jump shares the cleanup above.
  if (!SizeAllowed(cinfo.image_width, cinfo.image_height))
    longjmp(err.jump, (snprintf(err.message, sizeof err.message, "image too large"), 1));
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  int w = int(cinfo.output_width), h = int(cinfo.output_height);
  rgb.resize(size_t(w) * h * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = &rgb[size_t(cinfo.output_scanline) * w * 3];
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  // Members change only after a complete decode, so a failed load keeps the former picture.
  width_ = w;
  height_ = h;
  rgb_ = std::move(rgb);
}

}  // namespace ui
