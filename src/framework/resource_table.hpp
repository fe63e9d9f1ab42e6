// Resources that live as long as the application (the single-instance lock, say), released
// once by the pre-exit cleanup in reverse order of registration.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace korvaset::framework {

class ResourceTable {
 public:
  // `release` runs at most once, on whichever thread runs the cleanup.
  void add(std::string name, std::function<void()> release);
  // Releases everything registered so far; later calls release only what was added since.
  void release_all();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::function<void()>>> entries_;
};

}  // namespace korvaset::framework
