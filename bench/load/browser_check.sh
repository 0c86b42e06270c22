#!/usr/bin/env bash
# Loads a small site from http_server in headless Chromium: an index.html with
# a stylesheet, a script that writes into the page and an image. Takes a
# screenshot and a dump of the page's DOM after its scripts have run, and
# checks from the dump that the script ran and that the image loaded with its
# real size. Run by hand (not part of the test command):
#
#   bench/load/browser_check.sh [BUILD_DIR] [OUT_DIR]
#
# BUILD_DIR defaults to build/release, OUT_DIR to BUILD_DIR/browser-check; the
# screenshot is OUT_DIR/screenshot.png and the DOM dump OUT_DIR/dom.html.
# Needs Debian's chromium package (scripts/install-deps.sh load installs it).
# Talks to 127.0.0.1 only; every wait is bounded.
set -euo pipefail

build=${1:-build/release}
out=${2:-$build/browser-check}
server=$build/examples/http_server
[ -x "$server" ] || { echo "browser_check: no $server (build it first)" >&2; exit 1; }
browser=$(command -v chromium || true)
[ -n "$browser" ] || { echo "browser_check: chromium is missing (scripts/install-deps.sh load installs it)" >&2; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)

work=$(mktemp -d)
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

site=$work/site
mkdir -p "$site/img"
cat > "$site/index.html" <<'HTML'
<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>http_server browser check</title>
<link rel="stylesheet" href="style.css">
</head>
<body>
<h1>Served by http_server</h1>
<p id="script">script did not run</p>
<p><img id="logo" src="img/logo.png" alt="logo" width="128" height="128"></p>
<p id="image">image not reported</p>
<script src="app.js"></script>
</body>
</html>
HTML
cat > "$site/style.css" <<'CSS'
body { background: #fdf6e3; color: #073642; font: 20px sans-serif; margin: 2em; }
h1 { color: #b58900; border-bottom: 4px solid #268bd2; }
#script, #image { font-weight: bold; color: #2aa198; }
img { image-rendering: pixelated; border: 2px solid #073642; }
CSS
cat > "$site/app.js" <<'JS'
document.getElementById('script').textContent = 'script ran';
const logo = document.getElementById('logo');
function reportImage() {
  document.getElementById('image').textContent = logo.complete && logo.naturalWidth > 0
      ? 'image loaded ' + logo.naturalWidth + 'x' + logo.naturalHeight
      : 'image failed';
}
if (logo.complete) reportImage();
logo.addEventListener('load', reportImage);
logo.addEventListener('error', reportImage);
JS
# A 64x64 checkerboard PNG made for this check.
base64 -d > "$site/img/logo.png" <<'PNG'
iVBORw0KGgoAAAANSUhEUgAAAEAAAABACAIAAAAlC+aJAAAAYklEQVR42u3ZwQkAMAgDQMdxnO6Pw3QGBaHQg7yD9wxGZbaSp1rZ7g8AAAAAAAAAAAAAgDHgtYO6/QAAAAAAAAAAAAAAc4BFBgAAAAAAAAAAAOA/YJEBAAAAAAAAAAAAfAe4d2QBLSv7cc4AAAAASUVORK5CYII=
PNG

"$server" --port 0 "$site" > "$work/server.out" 2>&1 &
pid=$!
port=
for _ in $(seq 100); do
    port=$(sed -n 's/^http_server: listening on \[::\]:\([0-9]*\).*/\1/p' "$work/server.out")
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { echo "browser_check: the server did not start: $(cat "$work/server.out")" >&2; exit 1; }
url=http://127.0.0.1:$port/

flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --hide-scrollbars --window-size=800,600
       --virtual-time-budget=5000)
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)  # the sandbox cannot run as root

run_browser() {  # a fresh profile for each run
    local profile
    profile=$(mktemp -d "$work/profile.XXXXXX")
    timeout 60 "$browser" "${flags[@]}" --user-data-dir="$profile" "$@" 2> "$work/browser.err"
}
rm -f "$out/screenshot.png"
run_browser --screenshot="$out/screenshot.png" "$url" > /dev/null || true
run_browser --dump-dom "$url" > "$out/dom.html" || true

status=0
check() {
    if grep -q "$1" "$out/dom.html"; then echo "ok: $2"; else echo "FAILED: $2"; status=1; fi
}
check '<p id="script">script ran</p>' "the script ran and wrote into the page"
check '<p id="image">image loaded 64x64</p>' "the image loaded (64x64)"
if [ -s "$out/screenshot.png" ]; then
    echo "ok: screenshot $out/screenshot.png"
else
    echo "FAILED: no screenshot ($(tail -3 "$work/browser.err"))"
    status=1
fi
echo "DOM dump: $out/dom.html"
exit $status
