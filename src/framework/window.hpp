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

// What a window's web engine reports about the processes behind its page. Backends only report;
// what to do about it is the shell's decision, carried out through Window::load_page and
// Window::end_content.
struct ContentEvent {
  enum class Kind {
    ended,         // the process of the top-level document ended (crash, kill, out of memory):
                   // the page is gone until something is loaded again
    unresponsive,  // that process does not answer; repeated every few seconds while it stays so
    responsive,    // it answers again after having been reported unresponsive
    engine_ended,  // the engine behind the web view ended and took the web view with it
    helper_ended,  // another engine process ended (network, GPU, utility, a sub-frame's
                   // renderer); the engine replaces it by itself and the page stays
  };
  Kind kind = Kind::ended;
  // The address of the top-level document the window showed, as the engine's reload would load
  // it again; empty when none was shown yet.
  std::string address;
  // The engine's own word for what happened ("crashed", "out of memory", "gpu"…): diagnostics.
  std::string detail;
};

class Window;
// Called on the main thread, never from inside the engine's own callback stack.
using ContentHandler = std::function<void(Window&, const ContentEvent&)>;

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
  // The engine's processes behind the page ended or stopped answering. Without a handler a
  // window whose page process ended stays as it is.
  ContentHandler on_content;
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
  // Loads `address` as the top-level document, or the window's start page when it is empty.
  // The address the window shows is loaded with the engine's reload (its history entry stays);
  // a window whose engine has ended gets a new web view first. Fails only when no web view can
  // be had; a window that is closing does nothing.
  virtual Result<void> load_page(const std::string& address) = 0;
  // Ends the process behind the page (one that does not answer); reported as `ended` like any
  // other end, without the page being loaded again.
  virtual void end_content() = 0;
};

}  // namespace korvaset::framework
