// What the server shares with a desktop shell that runs it in the same process.
//
// The pet's three flags: "enabled" is the setting `pet` (kept across starts), "dismissed"
// and "focus requested" live only in memory. Page requests set them from HTTP threads;
// the shell's tick reads and clears them. A missed update is caught by the next tick, so
// plain atomics are enough and no lock is shared with the shell.
//
// Whether a shell tells the user of cards itself: then `/api/config` says so and the page
// keeps its own notifications for cards quiet, so one card change is announced once.
#pragma once

#include "foundation/settings.hpp"

#include <atomic>

namespace mossdeck::desktop {

class ShellLink {
 public:
  explicit ShellLink(Settings& settings) : settings_(settings) {}

  //! Switch the pet and keep the choice; switching it on also brings back a dismissed pet.
  Saved set_pet(bool on);
  //! The user wants the pet window (the setting `pet`).
  bool pet_enabled() const;
  //! The pet was closed for now, without switching it off.
  void dismiss() { dismissed_ = true; }
  //! The main window came forward: a dismissed pet may come back.
  void clear_dismiss() { dismissed_ = false; }
  bool dismissed() const { return dismissed_; }
  //! The user clicked the pet and wants the main window in front.
  void request_focus() { focus_ = true; }
  //! Whether a focus request is pending, clearing it: each click is acted on once.
  bool take_focus_request() { return focus_.exchange(false); }
  //! A shell delivers the notifications of cards from now on.
  void set_shell_notifies(bool on) { shell_notifies_ = on; }
  bool shell_notifies() const { return shell_notifies_; }

 private:
  Settings& settings_;
  std::atomic<bool> dismissed_{false};
  std::atomic<bool> focus_{false};
  std::atomic<bool> shell_notifies_{false};
};

}  // namespace mossdeck::desktop
