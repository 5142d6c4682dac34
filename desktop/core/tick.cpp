/*
 * Compares the wanted pet state with the remembered one, so a tick that finds them equal asks
 * nothing of the pet.
 */
#include "tick.hpp"

namespace mossdeck::shell {

TickActions PetTick::step(const PetFlags& flags) {
  TickActions a;
  const bool want = flags.enabled && !flags.dismissed;
  if (want && !shown_) {
    (exists_ ? a.show_pet : a.create_pet) = true;
    // Set before the shell acts, so a failed creation must be reported through creation_failed().
    exists_ = shown_ = true;
  } else if (!want && shown_) {
    a.hide_pet = true;
    shown_ = false;
  }
  a.show_main = flags.focus_requested;
  return a;
}

}  // namespace mossdeck::shell
