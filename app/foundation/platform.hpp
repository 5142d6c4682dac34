// Operations whose form depends on the desktop platform, behind one contract.
//
// The server only calls these; a provider per platform fills them in. The POSIX provider
// covers Linux and macOS; tests substitute a recording fake.
#pragma once

#include "foundation/keychain.hpp"
#include "foundation/process.hpp"

#include <memory>
#include <optional>
#include <string>

namespace mossdeck {

//! The answer of an operation this system has no provider for.
inline constexpr const char* NOT_SUPPORTED_TEXT = "not supported on this system";

//! What a folder dialog titled "작업 폴더를 선택하세요" gave: a folder, the user's "no", or why none could be asked.
struct FolderChoice { std::string path; bool cancelled = false; std::string error; };

//! The platform contract.
class Platform {
 public:
  virtual ~Platform() = default;
  //! Start a child process (in a group of its own unless the options say otherwise).
  virtual std::shared_ptr<ChildProcess> start(const SpawnOptions& opts, std::string& error) = 0;
  //! Forced kill of a whole process group by its id; false when nothing was signalled.
  virtual bool kill_group(int pgid) = 0;
  //! Open a URL in the default browser; false with `error` set when that cannot be done.
  virtual bool open_url(const std::string& url, std::string& error) = 0;
  //! "win" on Windows, "mac" on every other system (what the page expects).
  virtual std::string os_name() const = 0;
  //! Show a file selected in the file manager; false with `error` set when that cannot be
  //! done. Providers without a desktop keep this default.
  virtual bool reveal(const std::string& path, std::string& error) {
    (void)path;
    error = "reveal is not available on this system";
    return false;
  }
  //! Open a file or folder with its default application.
  virtual bool open_path(const std::string& path, std::string& error) {
    (void)path;
    error = "open is not available on this system";
    return false;
  }
  //! Put a text on the clipboard, waiting at most `timeout` seconds.
  virtual bool copy_text(const std::string& text, double timeout, std::string& error) {
    (void)text;
    (void)timeout;
    error = "the clipboard is not available on this system";
    return false;
  }
  // ---- clipboard image
  //! The clipboard's image as PNG bytes; empty with `error` set when unavailable.
  virtual std::string clipboard_png(std::string& error) {
    error = NOT_SUPPORTED_TEXT;
    return "";
  }
  // ---- folder
  //! A folder the user picks; providers without a dialog answer an error.
  virtual FolderChoice choose_folder();
  // ---- keychain
  //! The generic password of `service` in the user's keychain; nothing where there is no
  //! keychain (Linux keeps the CLI's credentials in files) or no such item.
  virtual std::optional<KeychainItem> keychain_read(const std::string& service) {
    (void)service;
    return std::nullopt;
  }
  //! Add or update a generic password; the secret goes through the keychain's programming
  //! interface, never a command line.
  virtual bool keychain_write(const std::string& service, const KeychainItem& item, std::string& error) {
    (void)service;
    (void)item;
    error = "no keychain on this system";
    return false;
  }
  // ---- notifications
  //! A desktop notification; false with `error` set when none could be shown.
  virtual bool notify(const std::string& title, const std::string& body, std::string& error);
};

//! Linux and macOS: fork/exec, killpg, `xdg-open` or `open`, the file manager, the clipboard.
class PosixPlatform : public Platform {
 public:
  std::shared_ptr<ChildProcess> start(const SpawnOptions& opts, std::string& error) override;
  bool kill_group(int pgid) override;
  bool open_url(const std::string& url, std::string& error) override;
  std::string os_name() const override { return "mac"; }
  //! macOS `open -R`; Linux asks the file manager over D-Bus, else opens the folder.
  bool reveal(const std::string& path, std::string& error) override;
  //! `open` or `xdg-open`.
  bool open_path(const std::string& path, std::string& error) override;
  //! `pbcopy`; Linux `xclip` (reading a private temporary file, since it keeps serving the
  //! selection in the background after its parent exits).
  bool copy_text(const std::string& text, double timeout, std::string& error) override;
  // ---- clipboard image
  //! Linux: `wl-paste` with WAYLAND_DISPLAY, else `xclip` with DISPLAY; at most 20,000,000
  //! bytes, and nothing (no error) on a failure, an empty clipboard or a bigger image.
  std::string clipboard_png(std::string& error) override;
  // ---- folder
  //! `zenity --file-selection --directory` when a display is set (macOS: `osascript`).
  FolderChoice choose_folder() override;
  // ---- keychain
  //! macOS only; elsewhere nothing (the credential files apply).
  std::optional<KeychainItem> keychain_read(const std::string& service) override;
  bool keychain_write(const std::string& service, const KeychainItem& item, std::string& error) override;
  // ---- notifications
  //! Over D-Bus `org.freedesktop.Notifications`: `notify-send` when it is on PATH, else
  //! `gdbus`; no service on the session bus answers false.
  bool notify(const std::string& title, const std::string& body, std::string& error) override;
};

//! A notification's title and body as every provider shows them.
struct NoticeText {
  std::string title;
  std::string body;
};
//! Line breaks become spaces and both are trimmed; the title is cut to NOTICE_TITLE_CHARS
//! ("Mossdeck" when empty), the body to NOTICE_BODY_CHARS.
NoticeText notice_text(const std::string& title, const std::string& body);
inline constexpr std::size_t NOTICE_TITLE_CHARS = 120;
inline constexpr std::size_t NOTICE_BODY_CHARS = 200;
inline constexpr const char* NOTICE_DEFAULT_TITLE = "Mossdeck";

}  // namespace mossdeck
