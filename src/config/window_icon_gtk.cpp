// The window icon on Linux: the product icon compiled into the binary, decoded by GdkPixbuf.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "base/log.hpp"
#include "config/build_settings.hpp"
#include "config/window_icon.hpp"

namespace korvaset::config {

namespace {

Result<RgbaImage> decode(std::span<const unsigned char> png) {
  GError* error = nullptr;
  // The stream borrows the bytes, since no destroy function is given, so png has to outlive it;
  // the stream is released right after the load.
  GInputStream* stream = g_memory_input_stream_new_from_data(png.data(), png.size(), nullptr);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, &error);
  g_object_unref(stream);
  if (!pixbuf) {
    std::string message = error ? error->message : "cannot decode the icon";
    if (error) g_error_free(error);
    return fail(message);
  }
  // Either branch leaves rgba with a reference of its own, so pixbuf can be released next and a
  // single unref of rgba ends it. With FALSE the colour arguments are ignored and the added alpha
  // is fully opaque.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? g_object_ref(pixbuf)
                                                     : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  g_object_unref(pixbuf);
  RgbaImage image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  image.rgba.reserve(std::size_t{image.width} * image.height * 4);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // Rows may be padded, so they start stride bytes apart while only width * 4 bytes are copied;
    // one bulk copy could skew the image.
    const guchar* row = pixels + static_cast<std::size_t>(y) * stride;
    image.rgba.insert(image.rgba.end(), row, row + std::size_t{image.width} * 4);
  }
  g_object_unref(rgba);
  return image;
}

}  // namespace

Result<RgbaImage> load_default_window_icon() {
  auto icon = decode(build_settings::window_icon_png);
  if (!icon)
    log::warn("failed to load the default window icon from the application icon resource: " +
              icon.error().message);
  return icon;
}

}  // namespace korvaset::config
