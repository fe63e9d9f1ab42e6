/*
 * Keeps release callbacks under a mutex and runs them newest first, so a later resource can rely
 * on an earlier one.
 */
#include "framework/resource_table.hpp"

namespace korvaset::framework {

void ResourceTable::add(std::string name, std::function<void()> release) {
  std::lock_guard lock(mutex_);
  entries_.emplace_back(std::move(name), std::move(release));
}

void ResourceTable::release_all() {
  std::vector<std::pair<std::string, std::function<void()>>> taken;
  {
    // Callbacks run after the lock is dropped, since one calling add() would otherwise deadlock.
    std::lock_guard lock(mutex_);
    taken.swap(entries_);
  }
  for (auto it = taken.rbegin(); it != taken.rend(); ++it)
    if (it->second) it->second();
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace korvaset::framework
