#!/usr/bin/env bash
# A throw-away Samba AD domain controller on 127.0.0.1 (LDAPS on 636) for the LDAPS probe and
# template discovery tests.
#
#   samba.sh start DIR [OWNER_PID]   provisions the domain LAB.TEST into DIR (created) and starts
#                                    it; with OWNER_PID, stops by itself once that process ended
#   samba.sh stop DIR                stops the DC started in DIR
#
# What it holds (test accounts only):
#   LAB\alice  "Passw0rd!"            an ordinary user
#   LAB\carol  "Passw0rd!"            a disabled user
#   LAB\dora   "Pässwörd€1"           a user with a non-ASCII password
#   five certificate templates with fixed objectGUIDs (so the directory's order is repeatable)
# DIR/ca.pem is the test CA that issued the DC's certificate (SAN 127.0.0.1, localhost).
set -euo pipefail

action=${1:?start or stop}
dir=${2:?data folder}

stop() {
  local pidfile=$dir/run/samba.pid
  [ -f "$pidfile" ] || return 0
  local pid
  pid=$(cat "$pidfile")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  # The main process ends its children; whatever is left of its process group goes too.
  kill -9 -- "-$pid" 2>/dev/null || kill -9 "$pid" 2>/dev/null || true
  rm -f "$pidfile"
}

if [ "$action" = stop ]; then
  stop
  exit 0
fi
[ "$action" = start ] || { echo "usage: $0 start DIR [OWNER_PID] | stop DIR" >&2; exit 2; }
owner=${3:-}

mkdir -p "$dir/tls" "$dir/run" "$dir/ncalrpc" "$dir/log"
dir=$(cd "$dir" && pwd)
conf=$dir/etc/smb.conf
base="CN=Certificate Templates,CN=Public Key Services,CN=Services,CN=Configuration,DC=lab,DC=test"

# A test CA and the DC's certificate.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/O=Quillmark Test/CN=Quillmark Test CA" -keyout "$dir/tls/ca.key" -out "$dir/ca.pem" \
  2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -subj "/O=Quillmark Test/CN=dc1.lab.test" -keyout "$dir/tls/dc.key" -out "$dir/tls/dc.csr" \
  2>/dev/null
openssl x509 -req -in "$dir/tls/dc.csr" -CA "$dir/ca.pem" -CAkey "$dir/tls/ca.key" \
  -CAcreateserial -days 2 -out "$dir/tls/dc.pem" \
  -extfile <(printf 'subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:dc1.lab.test\nextendedKeyUsage=serverAuth\n') \
  2>/dev/null
chmod 600 "$dir/tls/dc.key"

samba-tool domain provision --targetdir="$dir" --realm=LAB.TEST --domain=LAB \
  --server-role=dc --host-name=dc1 --dns-backend=NONE --adminpass='Adm1n!Quillmark' \
  --option="interfaces = lo" --option="bind interfaces only = yes" \
  --option="server services = ldap" --option="disable netbios = yes" \
  --option="pid directory = $dir/run" --option="ncalrpc dir = $dir/ncalrpc" \
  --option="log file = $dir/log/samba.log" --option="lock directory = $dir/lock" \
  --option="state directory = $dir/state" --option="cache directory = $dir/cache" \
  --option="tls enabled = yes" --option="tls keyfile = $dir/tls/dc.key" \
  --option="tls certfile = $dir/tls/dc.pem" --option="tls cafile = $dir/ca.pem" \
  --option="ldap server require strong auth = allow_sasl_over_tls" >"$dir/log/provision.log"

samba-tool user add alice 'Passw0rd!' -s "$conf" >/dev/null
samba-tool user add carol 'Passw0rd!' -s "$conf" >/dev/null
samba-tool user disable carol -s "$conf" >/dev/null
samba-tool user add dora $'P\xc3\xa4ssw\xc3\xb6rd\xe2\x82\xac1' -s "$conf" >/dev/null

# Templates in objectGUID order: "user", "Web Server", "User" (equal to the first but for case),
# one without a display name, and one with negative flags and an EKU outside the known table.
template() {
  local guid=$1 cn=$2 display=$3 schema=$4 bits=$5 enroll=$6 nameflag=$7 oid=$8
  shift 8
  echo "dn: CN=$cn,$base"
  echo "objectClass: top"
  echo "objectClass: pKICertificateTemplate"
  echo "cn: $cn"
  echo "objectGUID: $guid"
  [ -n "$display" ] && echo "displayName: $display"
  echo "msPKI-Template-Schema-Version: $schema"
  echo "msPKI-Minimal-Key-Size: $bits"
  echo "msPKI-Enrollment-Flag: $enroll"
  echo "msPKI-Certificate-Name-Flag: $nameflag"
  echo "msPKI-Cert-Template-OID: $oid"
  for eku in "$@"; do echo "pKIExtendedKeyUsage: $eku"; done
  echo
}
{
  template 00000000-0000-4000-8000-000000000001 QmUser "user" 2 2048 41 -1509949440 \
    1.3.6.1.4.1.311.21.8.1.1 1.3.6.1.5.5.7.3.2 1.3.6.1.5.5.7.3.4 1.3.6.1.4.1.311.10.3.4
  template 00000000-0000-4000-8000-000000000002 QmWebServer "Web Server" 1 2048 0 1 \
    1.3.6.1.4.1.311.21.8.1.2 1.3.6.1.5.5.7.3.1
  template 00000000-0000-4000-8000-000000000003 QmUserCopy "User" 4 3072 32 -2113929216 \
    1.3.6.1.4.1.311.21.8.1.3 1.3.6.1.5.5.7.3.2
  template 00000000-0000-4000-8000-000000000004 QmSmartcard "" 2 4096 -8 1 \
    1.3.6.1.4.1.311.21.8.1.4 1.3.6.1.4.1.311.20.2.2 1.3.6.1.5.5.7.3.2
  template 00000000-0000-4000-8000-000000000005 QmPhone "alpha Phone" 2 256 0 0 \
    1.3.6.1.4.1.311.21.8.1.5 1.3.6.1.4.1.9.21.5.3.6 1.2.3.4.5.6.7
} >"$dir/templates.ldif"
ldbadd --relax -H "$dir/private/sam.ldb" "$dir/templates.ldif" >/dev/null

samba -D -s "$conf"
for _ in $(seq 300); do
  if LDAPTLS_REQCERT=never timeout 5 ldapsearch -H ldaps://127.0.0.1 -x -b "" -s base namingContexts \
    >/dev/null 2>&1; then
    break
  fi
  sleep 0.1
done
LDAPTLS_REQCERT=never timeout 5 ldapsearch -H ldaps://127.0.0.1 -x -b "" -s base namingContexts \
  >/dev/null 2>&1 || {
  echo "samba did not answer LDAPS on 127.0.0.1:636; see $dir/log" >&2
  tail -n 30 "$dir/log/samba.log" >&2 || true
  stop
  exit 1
}

if [ -n "$owner" ]; then
  setsid bash -c "while kill -0 $owner 2>/dev/null; do sleep 1; done; '$0' stop '$dir'" \
    </dev/null >/dev/null 2>&1 &
fi
