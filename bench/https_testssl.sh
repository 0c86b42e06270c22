#!/usr/bin/env bash
# testssl.sh against examples/http_server's HTTPS, on 127.0.0.1, with a test
# authority and a leaf for localhost made for the run and given to testssl as
# a trusted authority (a self-signed leaf alone is rated critical):
#
#   bench/https_testssl.sh BUILD_DIR      (a release build with examples)
#
# Prints testssl's findings rated LOW and above (and its warnings), then a summary: the count at
# each severity, and exits 1 when any finding is rated HIGH or CRITICAL. It
# runs for several minutes. Needs testssl.sh and openssl (scripts/install-deps.sh load).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

BUILD=${1:?usage: bench/https_testssl.sh BUILD_DIR}
OURS=$(cd "$BUILD" && pwd)/examples/http_server
bench_require https_testssl.sh "$OURS"
for tool in testssl openssl; do
    command -v $tool > /dev/null || { echo "https_testssl.sh: $tool is missing (scripts/install-deps.sh load)" >&2; exit 2; }
done

bench_start_work
mkdir -p "$work/site"
echo "hello" > "$work/site/index.html"
cd "$work"
# Valid for a year, with where its revocation would be told (nothing serves
# it): testssl rates a leaf that expires within 30 days, or names no CRL or
# OCSP responder, high, which is the certificate's doing, not the server's.
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 -subj "/CN=orveklib test CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2> /dev/null
openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj /CN=localhost 2> /dev/null
printf '%s\n' basicConstraints=CA:FALSE keyUsage=digitalSignature,keyEncipherment extendedKeyUsage=serverAuth \
    subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1 crlDistributionPoints=URI:http://localhost/ca.crl \
    authorityInfoAccess=OCSP\;URI:http://localhost/ocsp > leaf.ext
openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 365 -sha256 \
    -extfile leaf.ext 2> /dev/null

"$OURS" --port 0 --tls-cert leaf.pem --tls-key leaf.key "$work/site" > "$work/ours.out" 2>&1 &
pids+=($!)
port=$(bench_wait_port "$work/ours.out")
[[ -n $port ]] || { echo "https_testssl.sh: http_server did not start: $(cat "$work/ours.out")" >&2; exit 1; }

testssl --quiet --color 0 --warnings off --add-ca "$work/ca.pem" --severity LOW --jsonfile "$work/findings.json" \
    "https://localhost:$port/" > "$work/testssl.out" 2>&1 || true
python3 - "$work/findings.json" <<'PYEOF'
import collections, json, sys
findings = json.load(open(sys.argv[1]))
counts = collections.Counter(f.get("severity", "?") for f in findings)
for f in findings:
    if f.get("severity") in ("WARN", "LOW", "MEDIUM", "HIGH", "CRITICAL"):
        print(f'{f["severity"]:8} {f["id"]}: {f["finding"]}')
print("summary: " + ", ".join(f"{k} {counts[k]}" for k in ("CRITICAL", "HIGH", "MEDIUM", "LOW", "WARN") if counts[k])
      or "summary: nothing rated LOW or above")
sys.exit(1 if counts["HIGH"] or counts["CRITICAL"] else 0)
PYEOF
