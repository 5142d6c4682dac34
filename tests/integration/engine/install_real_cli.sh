#!/usr/bin/env bash
# Installs the real `claude` CLI from npm into a cache folder outside the repository, once,
# and prints the path of its executable. Reused between runs; safe to call every time, also
# by several tests at once (one installs, the others wait for it). scripts/bootstrap calls it,
# so that `make test` finds the CLI here; the tests that speak to it call it again.
#   MOSSDECK_REAL_CLI_CACHE  the cache folder; by default /var/cache/mossdeck-test/claude-cli
#                            for root, else ~/.cache/mossdeck-test/claude-cli of the user
#                            ($XDG_CACHE_HOME when set)
# No install script runs (--ignore-scripts): npm unpacks the platform package
# (@anthropic-ai/claude-code-linux-<arch>), whose `claude` is the native executable itself.
set -euo pipefail
if [ -n "${MOSSDECK_REAL_CLI_CACHE:-}" ]; then
  dir=$MOSSDECK_REAL_CLI_CACHE
elif [ "$(id -u)" -eq 0 ]; then
  dir=/var/cache/mossdeck-test/claude-cli
else
  # The user's own home from the password database: tests point $HOME at temporary folders,
  # and a cache there would be installed again for every one of them.
  home=$(getent passwd "$(id -u)" | cut -d: -f6)
  dir="${XDG_CACHE_HOME:-${home:-$HOME}/.cache}/mossdeck-test/claude-cli"
fi
case "$(uname -m)" in
  x86_64 | amd64) arch=x64 ;;
  aarch64 | arm64) arch=arm64 ;;
  *) echo "install_real_cli: unsupported machine $(uname -m)" >&2; exit 1 ;;
esac
bin="$dir/node_modules/@anthropic-ai/claude-code-linux-$arch/claude"
cached() { [ -x "$bin" ] && "$bin" --version >/dev/null 2>&1; }
if cached; then
  echo "$bin"
  exit 0
fi
mkdir -p "$dir"
# One install at a time: whoever waited here finds the CLI the first one installed.
exec 9>"$dir.lock"
flock 9
if ! cached; then
  echo "install_real_cli: installing @anthropic-ai/claude-code into $dir (about 300 MB, once)" >&2
  cd "$dir"
  [ -f package.json ] || printf '{"name":"mossdeck-real-cli-cache","private":true}\n' > package.json
  npm install --no-audit --no-fund --ignore-scripts --loglevel=error @anthropic-ai/claude-code >&2
  "$bin" --version >&2
fi
echo "$bin"
