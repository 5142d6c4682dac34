/*
 * Saves the pet switch through the settings; a dismissed pet returns only once switching on was
 * saved.
 */
#include "desktop/shell_link.hpp"

#include "foundation/text.hpp"

namespace mossdeck::desktop {

Saved ShellLink::set_pet(bool on) {
  Saved saved = settings_.set_pet(on);
  if (saved.ok() && on) dismissed_ = false;
  return saved;
}

bool ShellLink::pet_enabled() const { return text::truthy(settings_.get("pet")); }

}  // namespace mossdeck::desktop
