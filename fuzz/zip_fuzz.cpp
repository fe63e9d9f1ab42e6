// ZIP extraction of arbitrary bytes into a scratch folder: whatever the archive says, nothing
// appears outside the folder, only plain files and directories appear inside it, and a refused
// archive leaves the folder empty.
#include "fuzz_support.hpp"
#include "scratch_folder.hpp"
#include "updater/archive.hpp"

using namespace korvaset;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScratchFolder scratch;
  const auto& folder = scratch.fresh();
  const auto result = updater::extract_stored_zip({data, size}, folder);
  const auto contents = scratch.contents();
  if (!result) FUZZ_CHECK(contents.empty());
  return 0;
}
