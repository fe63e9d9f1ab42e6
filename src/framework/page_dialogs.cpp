/*
 * Turns a page address into a dialog caption; an address that does not parse gets the fallback.
 */
#include "framework/page_dialogs.hpp"

#include "base/url.hpp"

namespace korvaset::framework {

std::string page_dialog_title(std::string_view page_url, std::string_view fallback) {
  auto url = base::parse_url(page_url);
  if (!url) return std::string(fallback);
  // An origin of "null" names no site, so scheme and host are tried instead.
  if (std::string origin = url->origin(); origin != "null") return origin;
  if (!url->host || url->host->empty()) return std::string(fallback);
  std::string title = url->scheme + "://" + *url->host;
  if (url->port) {
    title += ':';
    title += std::to_string(*url->port);
  }
  return title;
}

}  // namespace korvaset::framework
