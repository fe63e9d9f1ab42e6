// The default window icon: icon group 32512 of the executable, at the system's large-icon size,
// read back as top-down RGBA pixels.
#include <windows.h>

#include "base/log.hpp"
#include "config/window_icon.hpp"
#include "base/system_win32.hpp"

namespace korvaset::config {

namespace {

constexpr WORD icon_group = 32512;

Result<RgbaImage> load() {
  int size = GetSystemMetrics(SM_CXICON);
  if (size <= 0) size = 32;
  // Loaded without LR_SHARED, the icon belongs to this function, so IconGuard destroys it on every
  // later return.
  HICON icon =
      static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(icon_group),
                                    IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
  if (!icon) return fail(win32::system_message(GetLastError()));
  struct IconGuard {
    HICON h;
    ~IconGuard() { DestroyIcon(h); }
  } icon_guard{icon};

  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) return fail(win32::system_message(GetLastError()));
  // GetIconInfo hands over copies of both bitmaps for the caller to delete. The guard comes before
  // the colour check so that the mask is also freed when there is no colour bitmap, as with a
  // black-and-white icon.
  struct BitmapGuard {
    HBITMAP a, b;
    ~BitmapGuard() {
      if (a) DeleteObject(a);
      if (b) DeleteObject(b);
    }
  } bitmaps{info.hbmColor, info.hbmMask};
  if (!info.hbmColor) return fail("the icon has no colour image");

  BITMAPINFO bmi{};
  bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bmi.bmiHeader.biWidth = size;
  bmi.bmiHeader.biHeight = -size;  // top-down rows, as RgbaImage keeps them
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = 32;
  bmi.bmiHeader.biCompression = BI_RGB;
  // Rows of 32-bit pixels need no padding, so the buffer is exactly size * size * 4 bytes: 4096
  // for a size of 32.
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(size) * size * 4);
  HDC dc = GetDC(nullptr);
  const int rows =
      GetDIBits(dc, info.hbmColor, 0, static_cast<UINT>(size), bgra.data(), &bmi, DIB_RGB_COLORS);
  ReleaseDC(nullptr, dc);
  // GetDIBits returns the number of rows copied, 0 on failure, so a partial read is refused too.
  if (rows != size) return fail("the icon's pixels cannot be read");

  RgbaImage image{static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(size), {}};
  image.rgba.resize(bgra.size());
  // The bitmap stores blue first: bytes 10, 20, 30, 255 become 30, 20, 10, 255. Alpha is copied
  // unchanged.
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    image.rgba[i] = bgra[i + 2];
    image.rgba[i + 1] = bgra[i + 1];
    image.rgba[i + 2] = bgra[i];
    image.rgba[i + 3] = bgra[i + 3];
  }
  return image;
}

}  // namespace

Result<RgbaImage> load_default_window_icon() {
  auto icon = load();
  if (!icon)
    log::warn("failed to load the default window icon from the application icon resource: " +
              icon.error().message);
  return icon;
}

}  // namespace korvaset::config
