// Pictures to JPEG with GdkPixbuf; needs no display.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>

#include "clientui/platform/Platform.h"

namespace pl::clientui::platform {
namespace {

// Larger pictures are refused from their header, before any decoding: a
// small file can declare a size that would need gigabytes.
constexpr double kMaxPixels = 100.0 * 1000 * 1000;

// The size the picture gets: longer side at most maxSide, never enlarged,
// rounded, at least 1.
void ScaledSize(int w, int h, int maxSide, int& outW, int& outH) {
  const double scale = std::min(1.0, static_cast<double>(maxSide) / std::max(w, h));
  outW = std::max(1, static_cast<int>(w * scale + 0.5));
  outH = std::max(1, static_cast<int>(h * scale + 0.5));
}

}  // namespace

bool ImageToJpeg(GdkPixbuf* image, int maxSide, std::string& jpeg, std::string& error) {
  const int w = image ? gdk_pixbuf_get_width(image) : 0;
  const int h = image ? gdk_pixbuf_get_height(image) : 0;
  if (w <= 0 || h <= 0) {
    error = "empty picture";
    return false;
  }
  int nw = 0;
  int nh = 0;
  ScaledSize(w, h, std::max(1, maxSide), nw, nh);
  g_autoptr(GdkPixbuf) canvas = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, nw, nh);
  if (!canvas) {
    error = "cannot scale the picture";
    return false;
  }
  // White under everything, so transparent areas come out white.
  gdk_pixbuf_fill(canvas, 0xFFFFFFFFu);
  gdk_pixbuf_composite(image, canvas, 0, 0, nw, nh, 0, 0, static_cast<double>(nw) / w,
                       static_cast<double>(nh) / h, GDK_INTERP_BILINEAR, 255);
  // The library's reason is not shown: the texts of failure are our own.
  g_autofree gchar* buffer = nullptr;
  gsize size = 0;
  if (!gdk_pixbuf_save_to_buffer(canvas, &buffer, &size, "jpeg", nullptr, "quality", "85", nullptr) || !buffer ||
      size == 0) {
    error = "cannot write the picture";
    return false;
  }
  jpeg.assign(buffer, size);
  return true;
}

bool PictureToJpeg(const std::string& path, int maxSide, std::string& jpeg, std::string& error) {
  int w = 0;
  int h = 0;
  if (!gdk_pixbuf_get_file_info(path.c_str(), &w, &h)) {
    error = "not a picture: " + path;
    return false;
  }
  if (static_cast<double>(w) * h > kMaxPixels) {
    error = "the picture is too large: " + path;
    return false;
  }
  g_autoptr(GdkPixbuf) image = nullptr;
  if (w > 0 && h > 0) {
    // Decoded straight at the final size: a large photo never exists at full size.
    int nw = 0;
    int nh = 0;
    ScaledSize(w, h, std::max(1, maxSide), nw, nh);
    image = gdk_pixbuf_new_from_file_at_scale(path.c_str(), nw, nh, FALSE, nullptr);
  } else {
    image = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  }
  if (!image) {
    error = "cannot read " + path;
    return false;
  }
  return ImageToJpeg(image, maxSide, jpeg, error);
}

}  // namespace pl::clientui::platform
