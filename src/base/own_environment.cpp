/*
 * Keeps one process-wide list of names, without duplicates, behind a mutex.
 */
#include "base/own_environment.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace korvaset::base {

namespace {

std::mutex names_lock;
std::vector<std::string> names;

}  // namespace

void mark_own_environment(std::string name) {
  std::lock_guard lock(names_lock);
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

std::vector<std::string> own_environment() {
  std::lock_guard lock(names_lock);
  // Returns a copy, made while the lock is still held.
  return names;
}

}  // namespace korvaset::base
