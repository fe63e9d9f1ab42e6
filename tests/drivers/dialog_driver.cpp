// Test driver for the message dialogs: builds the framework app with the dialog facility, shows
// the dialogs its command line names and prints one line per answer for end-to-end tests.
//
//   dialog_driver prompt    the update prompt: two custom buttons, titled "Güncelleme var"
//   dialog_driver untitled  the download-failure notice without a title (OK only)
//   dialog_driver two       two dialogs, "Birinci" then "İkinci", requested back to back
//   dialog_driver kinds     a warning "Uyarı" and an error "Hata"
//   dialog_driver silent    "Sessiz" with no callback, then "Sesli" with one
//   dialog_driver owned     a window labelled "main" (title "Sahip") and a dialog it owns
//   dialog_driver withdrawn "Geri alınan", taken away by the code that showed it after 2 s
//
// Each answer prints "answer=<true|false> thread=<id> main=<id> title=<title asked for>"; the
// driver ends with exit code 0 once every callback has run. Requests are made from a pool worker,
// never from the main thread.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/app_config.hpp"
#include "dialog/facility.hpp"
#include "dialog/show.hpp"
#include "framework/app.hpp"
#include "webview_env/environment.hpp"

namespace {

using namespace korvaset;

struct Planned {
  dialog::MessageRequest request;
  bool with_callback = true;
  std::optional<std::chrono::milliseconds> withdraw_after;
};

const char* const prompt_text =
    "Korvaset'in yeni sürümü hazır (0.2.0).\n\nŞimdi güncellensin mi? Program kapanıp birkaç "
    "saniye içinde yeniden açılır.";
const char* const failure_text =
    "Güncelleme indirilemedi. İnternet bağlantınızı kontrol edip programı yeniden açın; tekrar "
    "sorulur.";

std::optional<std::vector<Planned>> plan_for(std::string_view mode) {
  using dialog::ButtonSet;
  if (mode == "prompt")
    return std::vector<Planned>{{{.title = "Güncelleme var",
                                  .text = prompt_text,
                                  .buttons = ButtonSet::custom("Şimdi güncelle", "Sonra")}}};
  if (mode == "untitled") return std::vector<Planned>{{{.text = failure_text}}};
  if (mode == "two")
    return std::vector<Planned>{{{.title = "Birinci", .text = "Birinci ileti"}},
                                {{.title = "İkinci", .text = "İkinci ileti"}}};
  if (mode == "kinds")
    return std::vector<Planned>{
        {{.title = "Uyarı", .text = "Uyarı iletisi", .kind = dialog::MessageKind::warning}},
        {{.title = "Hata", .text = "Hata iletisi", .kind = dialog::MessageKind::error}}};
  if (mode == "silent")
    return std::vector<Planned>{{{.title = "Sessiz", .text = "Geri çağrısı yok"}, false},
                                {{.title = "Sesli", .text = "Geri çağrısı var"}}};
  if (mode == "owned")
    return std::vector<Planned>{{{.title = "Sahipli",
                                  .text = "Pencereye bağlı",
                                  .buttons = ButtonSet::ok_cancel(),
                                  .owner = "main"}}};
  if (mode == "withdrawn")
    return std::vector<Planned>{{{.title = "Geri alınan",
                                  .text = "Bu ileti kendiliğinden kapanır.",
                                  .buttons = ButtonSet::ok_cancel()},
                                 true,
                                 std::chrono::milliseconds(2000)}};
  return std::nullopt;
}

std::string id_text(std::thread::id id) {
  std::ostringstream out;
  out << id;
  return out.str();
}

Result<void> open_owner_window(framework::AppHandle& app) {
  framework::WindowSpec spec;
  spec.definition.label = "main";
  spec.definition.title = "Sahip";
  spec.definition.url = "about:blank";
  spec.definition.width = 480;
  spec.definition.height = 320;
  auto folders = webview_env::user_folders();
  if (!folders) return std::unexpected(folders.error());
  auto env = webview_env::environment_for(spec.definition, app.config().identifier, *folders);
  if (!env) return std::unexpected(env.error());
  spec.environment = std::move(*env);
  spec.local_origin = app.local_origin();
  auto made = app.create_window(std::move(spec));
  if (!made) return std::unexpected(made.error());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  auto plan = plan_for(mode);
  if (!plan) {
    std::fprintf(stderr, "usage: dialog_driver prompt|untitled|two|kinds|silent|owned|withdrawn\n");
    return 2;
  }
  auto config = config::build_app_config();
  if (!config) {
    std::fprintf(stderr, "config: %s\n", config.error().message.c_str());
    return 1;
  }

  std::size_t expected = 0;
  for (const auto& p : *plan) expected += p.with_callback ? 1 : 0;
  auto answered = std::make_shared<std::atomic<std::size_t>>(0);
  auto print_mutex = std::make_shared<std::mutex>();

  framework::Builder builder;
  builder.facility(dialog::facility()).setup([&](framework::AppHandle& app) -> Result<void> {
    if (mode == "owned")
      if (auto r = open_owner_window(app); !r) return r;
    const std::string main_id = id_text(std::this_thread::get_id());
    app.spawn([app, plan = std::move(*plan), main_id, expected, answered, print_mutex] {
      for (const auto& p : plan) {
        dialog::AnswerCallback callback;
        if (p.with_callback) {
          callback = [app, title = p.request.title.value_or(""), main_id, expected, answered,
                      print_mutex](bool yes) {
            {
              std::lock_guard lock(*print_mutex);
              std::printf("answer=%s thread=%s main=%s title=%s\n", yes ? "true" : "false",
                          id_text(std::this_thread::get_id()).c_str(), main_id.c_str(),
                          title.c_str());
              std::fflush(stdout);
            }
            if (++*answered == expected) app.exit(0);
          };
        }
        auto shown = dialog::show(app, p.request, std::move(callback));
        if (p.withdraw_after) {
          std::this_thread::sleep_for(*p.withdraw_after);
          shown.close();
        }
      }
    });
    return {};
  });
  auto app = builder.build(std::move(*config));
  if (!app) {
    std::fprintf(stderr, "build: %s\n", app.error().message.c_str());
    return 1;
  }
  if (auto r = app->run(); !r) {
    std::fprintf(stderr, "run: %s\n", r.error().message.c_str());
    return 1;
  }
  return 0;
}
