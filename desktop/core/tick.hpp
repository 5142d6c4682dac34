// The pet tick and the other events that show or hide the shells' windows, as decisions
// a shell carries out with its own window operations.
//
// Every 1.5 s: the pet is wanted when it is enabled and not dismissed. A wanted pet that
// is not shown is created (first time) or shown; an unwanted one that is shown is hidden.
// A pending focus request (a click on the pet) is taken once and brings the main window
// forward. A second instance's signal and the menu's "open" bring the main window forward
// and bring back a dismissed pet.
#pragma once

namespace mossdeck::shell {

//! How often the tick runs, in milliseconds.
inline constexpr int TICK_MS = 1500;

//! The server's flags as one tick reads them.
struct PetFlags {
  bool enabled = false;
  bool dismissed = false;
  bool focus_requested = false;
};

//! What one tick asks of the shell.
struct TickActions {
  bool create_pet = false;  //!< make the pet window (it did not exist yet) and show it
  bool show_pet = false;    //!< show the existing, hidden pet window
  bool hide_pet = false;
  bool show_main = false;   //!< bring the main window to the front
  bool operator==(const TickActions&) const = default;
};

//! The pet window as the tick knows it.
class PetTick {
 public:
  //! One tick. `focus_requested` must come from a take-and-clear of the flag.
  TickActions step(const PetFlags& flags);
  //! The shell failed to create the window: the next tick tries again.
  void creation_failed() { exists_ = shown_ = false; }
  bool shown() const { return shown_; }

 private:
  bool exists_ = false;
  bool shown_ = false;
};

//! What showing the main window on request does besides showing it.
struct OpenActions {
  bool show_main = true;
  bool clear_dismiss = true;  //!< a dismissed pet comes back with the next tick
};
//! A second instance's signal, or "open" in the indicator menu.
inline OpenActions on_open_request() { return {}; }

}  // namespace mossdeck::shell
