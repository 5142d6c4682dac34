#!/usr/bin/env bash
# Installs the real `claude` CLI from npm into a cache folder outside the repository, once,
# and prints the path of its executable. Reused between runs; safe to call every time.
#   MOSSDECK_REAL_CLI_CACHE  the cache folder (default /var/cache/mossdeck-test/claude-cli)
# No install script runs (--ignore-scripts): npm unpacks the platform package
# (@anthropic-ai/claude-code-linux-<arch>), whose `claude` is the native executable itself.
set -euo pipefail
dir="${MOSSDECK_REAL_CLI_CACHE:-/var/cache/mossdeck-test/claude-cli}"
case "$(uname -m)" in
  x86_64 | amd64) arch=x64 ;;
  aarch64 | arm64) arch=arm64 ;;
  *) echo "install_real_cli: unsupported machine $(uname -m)" >&2; exit 1 ;;
esac
bin="$dir/node_modules/@anthropic-ai/claude-code-linux-$arch/claude"
if [ -x "$bin" ] && "$bin" --version >/dev/null 2>&1; then
  echo "$bin"
  exit 0
fi
mkdir -p "$dir"
cd "$dir"
[ -f package.json ] || printf '{"name":"mossdeck-real-cli-cache","private":true}\n' > package.json
npm install --no-audit --no-fund --ignore-scripts --loglevel=error @anthropic-ai/claude-code >&2
"$bin" --version >&2
echo "$bin"
