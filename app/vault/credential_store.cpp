/*
 * Keeps values and labels in two maps under the entry's id, with switches that make calls fail,
 * and reads the session bus address from the environment. One mutex guards the maps and the
 * switches alike, so a switch takes effect between calls, not in the middle of one.
 */
#include "credential_store.hpp"

#include <cstdlib>

namespace mossdeck::vault {

namespace {
constexpr const char* MEMORY_UNREACHABLE = "credential store unreachable";
}  // namespace

bool MemoryStore::put(const std::string& id, const std::string& label, const std::string& value, std::string& error) {
  std::lock_guard<std::mutex> hold(mu_);
  // The refusal goes by value, not by id, and comes before both writes: an older value under the
  // same id stays.
  if (unreachable_ || refused_.count(value)) {
    error = MEMORY_UNREACHABLE;
    return false;
  }
  items_[id] = value;
  labels_[id] = label;
  return true;
}

Lookup MemoryStore::get(const std::set<std::string>& ids) {
  std::lock_guard<std::mutex> hold(mu_);
  Lookup out;
  if (unreachable_) return out;
  // Set before the search, so an id that is merely absent differs from a store that cannot be
  // read.
  out.reachable = true;
  for (const auto& id : ids)
    if (auto it = items_.find(id); it != items_.end()) out.values[id] = it->second;
  return out;
}

bool MemoryStore::remove(const std::string& id, std::string& error) {
  std::lock_guard<std::mutex> hold(mu_);
  if (unreachable_) {
    error = MEMORY_UNREACHABLE;
    return false;
  }
  items_.erase(id);
  labels_.erase(id);
  return true;
}

void MemoryStore::set_unreachable(bool on) {
  std::lock_guard<std::mutex> hold(mu_);
  unreachable_ = on;
}

void MemoryStore::refuse_value(const std::string& value) {
  std::lock_guard<std::mutex> hold(mu_);
  refused_.insert(value);
}

std::map<std::string, std::string> MemoryStore::items() const {
  std::lock_guard<std::mutex> hold(mu_);
  return items_;
}

std::map<std::string, std::string> MemoryStore::labels() const {
  std::lock_guard<std::mutex> hold(mu_);
  return labels_;
}

std::string session_bus_address() {
  const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return v ? v : "";
}

}  // namespace mossdeck::vault
