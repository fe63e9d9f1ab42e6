// The web engine settings chosen for what this product is, one window showing one hosted
// application, and the facts of the machine that some of them depend on, checked at run time.
// Each choice was measured with bench/startup.py (first paint and memory of the process tree).
//
// Kept at WebKit's defaults on purpose:
// - cache model "web browser": the other two made no difference to the start (the start page
//   comes from our own scheme and is never cached), and "document viewer" also turns off the
//   disk cache that lets the hosted application's scripts and styles load from disk on the
//   next start;
// - no process swap on cross-site navigation (off by default in this API): with it, the
//   hand-over from the start page to the hosted application and every trip to the sign-in pages
//   would start another web process.
#include <glob.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "base/own_environment.hpp"
#include "framework/gtk/platform_gtk.hpp"

namespace korvaset::framework::gtk {

namespace {

// Mesa's switch for software rendering, read the way Mesa reads it.
bool software_gl_forced() {
  const char* v = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  if (!v) return false;
  for (const char* yes : {"1", "true", "yes", "y"})
    if (::strcasecmp(v, yes) == 0) return true;
  return false;
}

// A GPU that programs may render with shows up as a DRM render node they can open.
bool render_node_available() {
  glob_t nodes{};
  bool usable = false;
  if (::glob("/dev/dri/renderD*", 0, nullptr, &nodes) == 0) {
    for (std::size_t i = 0; i < nodes.gl_pathc && !usable; ++i)
      usable = ::access(nodes.gl_pathv[i], R_OK | W_OK) == 0;
  }
  ::globfree(&nodes);
  return usable;
}

bool gpu_rendering_available() {
  return !software_gl_forced() && render_node_available();
}

}  // namespace

void choose_process_environment() {
  if (gpu_rendering_available()) return;
  // Without a GPU, both the toolkit and the engine's DMA-BUF renderer start Mesa's software
  // rasteriser in the shell's process only to find out what it can do, though nothing is ever
  // drawn with it: GTK for OpenGL visuals (no widget of ours uses OpenGL), the engine for a
  // renderer that painting without compositing does not use. Each start of it loads and
  // relocates LLVM; skipping both saved 4-6 MB of the process tree and CPU time before the
  // first paint. The engine still opens its own display for the web process.
  static constexpr std::pair<const char*, const char*> settings[] = {
      {"GDK_GL", "disable"},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
  };
  for (const auto& [name, value] : settings) {
    if (std::getenv(name)) continue;  // the user's own setting stands
    if (::setenv(name, value, 0) == 0) base::mark_own_environment(name);
  }
}

void choose_rendering(WebKitSettings* settings) {
  // Without a GPU, accelerated compositing runs on Mesa's software rasteriser: the web process
  // then compiles shaders and composites every frame on the CPU, which on a machine without a
  // GPU doubled its memory (about 175 MB instead of 87) and more than tripled the CPU time it
  // needs before the first paint. Painting without compositing is what such a machine does
  // best. With a GPU, WebKit's own policy stays.
  if (!gpu_rendering_available())
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace korvaset::framework::gtk
