// The rule that decides where a ZIP entry may be written.
#include "fuzz_support.hpp"
#include "updater/archive.hpp"

using namespace korvaset;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name = fuzz::as_text(data, size);
  auto path = updater::safe_entry_path(name);
  if (!path) {
    FUZZ_CHECK(path.error().kind == updater::UpdateErrorKind::unsafe_entry);
    return 0;
  }
  // Relative, normalised, "/"-separated, never climbing, within the limits.
  FUZZ_CHECK(!path->empty() && path->size() <= name.size());
  FUZZ_CHECK(name.size() <= updater::kMaxEntryNameBytes);
  FUZZ_CHECK(path->find_first_of(std::string_view("\\:\0", 3)) == std::string::npos);
  std::size_t depth = 0;
  for (const auto part : fuzz::split(*path, '/', path->size() + 1)) {
    FUZZ_CHECK(!part.empty() && part != "." && part != "..");
    FUZZ_CHECK(!part.ends_with('.') && !part.ends_with(' '));
    ++depth;
  }
  FUZZ_CHECK(depth <= updater::kMaxEntryDepth);
  // Normalising twice changes nothing.
  auto again = updater::safe_entry_path(*path);
  FUZZ_CHECK(again.has_value() && *again == *path);
  return 0;
}
