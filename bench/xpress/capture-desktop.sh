#!/usr/bin/env bash
# Captures a 1920x1080 desktop with a few X clients showing text, on a private
# Xvfb display, as raw top-down BGRA for the still benchmark:
#   bench/xpress/capture-desktop.sh OUT.bgra
# The picture is not kept in the repository; run this once before the bench.
set -euo pipefail
out="${1:?usage: capture-desktop.sh OUT.bgra}"
here="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

display=""
for n in $(seq 91 140); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || { echo "no free X display"; exit 1; }

Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY="$display"
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

# Wallpaper: a soft vertical gradient, as many desktops have.
convert -size 1920x1080 gradient:'#24425e'-'#5d8aa8' "$work/wall.png"
display -window root "$work/wall.png" &
pids+=($!)

start() { "$@" >/dev/null 2>&1 & pids+=($!); }
start xedit -geometry 900x700+30+40 "$here/src/xpress/compress.cpp"
start xedit -geometry 880x520+960+30 "$here/README.md"
start xmessage -geometry 700x300+980+600 -file "$here/src/codec/still.h"
start xclock -geometry 200x200+1690+850 -update 1
start xlogo -geometry 150x150+40+880
start xcalc -geometry +600+720
start xload -geometry 300x120+220+920
sleep 3
import -window root "$work/desktop.png"
convert "$work/desktop.png" -depth 8 "bgra:$out"
echo "captured $(stat -c %s "$out") bytes from $display into $out"
