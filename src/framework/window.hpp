// Windows with web views as the framework gives them to the shell: the definition-driven builder
// and the handful of operations other code may ask of a live window (all on the main thread).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/url.hpp"
#include "config/app_config.hpp"

namespace korvaset::framework {

enum class NewWindowAnswer { allow, deny };

// One download, seen twice: when it is requested (destination may be changed) and when it ends.
struct DownloadEvent {
  enum class Stage { requested, finished };
  Stage stage = Stage::requested;
  std::string url;
  std::optional<std::filesystem::path> path;  // requested: destination (changeable); finished: file
  bool success = false;                       // finished only
};

using NavigationHandler = std::function<bool(const base::Url&)>;
using NewWindowHandler = std::function<NewWindowAnswer(const base::Url&)>;
using DownloadHandler = std::function<bool(DownloadEvent&)>;

// Where and how the web view runtime keeps its data and which browser settings it starts with.
struct WebViewEnvironment {
  std::filesystem::path data_dir;   // cookies, local storage; kept across runs
  std::filesystem::path cache_dir;  // may equal data_dir where the runtime has one folder
  std::string browser_args;         // for runtimes that take command-line style arguments
  bool autoplay_without_gesture = true;
  std::optional<std::string> proxy_url;
};

// Everything a backend needs to create one window: the definition plus what the shell attached.
struct WindowSpec {
  config::WindowDefinition definition;
  std::vector<std::string> main_frame_scripts;  // run at document start, top frame only
  NavigationHandler on_navigation;              // false cancels a top-level navigation
  NewWindowHandler on_new_window;
  DownloadHandler on_download;
  std::optional<config::RgbaImage> icon;
  WebViewEnvironment environment;
  std::string local_origin;  // start addresses are resolved against it
  // Called once on the main thread when the window has shown its first page, or has given up
  // on it (the window is gone). Set by the framework; backends that cannot tell never call it.
  std::function<void()> on_first_paint;
};

struct Size {
  double width = 0, height = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> set_focus() = 0;  // take the keyboard focus and come to the foreground
  virtual void hide() = 0;
  virtual std::string title() const = 0;
  virtual Size inner_size() const = 0;  // physical pixels
  virtual double scale_factor() const = 0;
  virtual bool is_maximized() const = 0;
};

}  // namespace korvaset::framework
