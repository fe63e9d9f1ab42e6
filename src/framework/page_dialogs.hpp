// What the web view's own alert, confirm, prompt and leave-page boxes show beyond the page's
// text: a caption that says which site is asking, and the wording of the leave-page question.
#pragma once

#include <string>
#include <string_view>

namespace korvaset::framework {

// The origin of the page at `page_url` ("https://app.korvaset.test"), so a page cannot pass its
// box off as one of the shell's; scheme and host for schemes without a web origin
// ("korvaset://localhost"); `fallback` when the address has no host at all.
std::string page_dialog_title(std::string_view page_url, std::string_view fallback);

// The leave-page question (pages cannot choose its text) and its two buttons.
inline constexpr const char* leave_page_text =
    "Bu sayfadan ayrılmak istiyor musunuz? Yaptığınız değişiklikler kaydedilmemiş olabilir.";
inline constexpr const char* leave_page_stay = "Sayfada kal";
inline constexpr const char* leave_page_leave = "Ayrıl";

}  // namespace korvaset::framework
