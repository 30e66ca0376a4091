#!/usr/bin/env bash
# A Web Enrollment stand-in on loopback: Apache with mod_auth_gssapi and gss-ntlmssp demanding
# NTLM on /certsrv, as an IIS /certsrv/ with Windows authentication does.
#
#   apache.sh start DIR PORT [OWNER_PID]   writes everything under DIR (created), listens on
#                                          127.0.0.1:PORT with TLS; with OWNER_PID, stops by
#                                          itself once that process has ended
#   apache.sh stop DIR                     stops the server started in DIR
#
# Paths it serves (everything else is 404):
#   /certsrv/          NTLM required: LAB\alice "Passw0rd!", LAB\bob "Pässwörd€1"
#   /open/certsrv/     no authentication (200)
#   /moved/certsrv/    a 302 redirect
# DIR/server.pem is the self-signed certificate it presents (CN and SAN 127.0.0.1, localhost).
set -euo pipefail

action=${1:?start or stop}
dir=${2:?data folder}

stop() {
  local pidfile=$dir/apache.pid
  [ -f "$pidfile" ] || return 0
  local pid
  pid=$(cat "$pidfile")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$pidfile"
}

if [ "$action" = stop ]; then
  stop
  exit 0
fi
[ "$action" = start ] || { echo "usage: $0 start DIR PORT [OWNER_PID] | stop DIR" >&2; exit 2; }
port=${3:?port}
owner=${4:-}

mkdir -p "$dir/htdocs/certsrv" "$dir/htdocs/open/certsrv"
dir=$(cd "$dir" && pwd)
echo "certsrv" >"$dir/htdocs/certsrv/index.html"
echo "open" >"$dir/htdocs/open/certsrv/index.html"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/O=Quillmark Test/CN=127.0.0.1" \
  -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
  -keyout "$dir/server.key" -out "$dir/server.pem" 2>/dev/null

# Test accounts only: DOMAIN:user:password, read by gss-ntlmssp.
printf 'LAB:alice:Passw0rd!\nLAB:bob:P\xc3\xa4ssw\xc3\xb6rd\xe2\x82\xac1\n' >"$dir/ntlm_users"
chmod -R a+rX "$dir"

mods=/usr/lib/apache2/modules
cat >"$dir/httpd.conf" <<CONF
ServerRoot "$dir"
ServerName 127.0.0.1
PidFile "$dir/apache.pid"
Mutex file:$dir
Listen 127.0.0.1:$port
ErrorLog "$dir/error.log"
LogLevel warn
User www-data
Group www-data
LoadModule mpm_event_module $mods/mod_mpm_event.so
LoadModule authn_core_module $mods/mod_authn_core.so
LoadModule authz_core_module $mods/mod_authz_core.so
LoadModule authz_user_module $mods/mod_authz_user.so
LoadModule alias_module $mods/mod_alias.so
LoadModule dir_module $mods/mod_dir.so
LoadModule mime_module $mods/mod_mime.so
LoadModule ssl_module $mods/mod_ssl.so
LoadModule socache_shmcb_module $mods/mod_socache_shmcb.so
LoadModule auth_gssapi_module $mods/mod_auth_gssapi.so
StartServers 1
ServerLimit 2
ThreadsPerChild 8
MaxRequestWorkers 16
TypesConfig /etc/mime.types
KeepAlive On
DirectoryIndex index.html
DocumentRoot "$dir/htdocs"
SSLEngine on
SSLCertificateFile "$dir/server.pem"
SSLCertificateKeyFile "$dir/server.key"
SSLSessionCache none
<Directory "$dir/htdocs">
  Require all granted
</Directory>
<Location "/certsrv">
  AuthType GSSAPI
  AuthName "certsrv"
  GssapiAllowedMech ntlmssp
  GssapiConnectionBound On
  Require valid-user
</Location>
Redirect 302 /moved/certsrv/ https://127.0.0.1:$port/certsrv/
CONF

stop
NTLM_USER_FILE="$dir/ntlm_users" apache2 -f "$dir/httpd.conf" -k start
for _ in $(seq 100); do
  if [ -f "$dir/apache.pid" ] && curl -sk -m 5 -o /dev/null "https://127.0.0.1:$port/open/certsrv/"; then
    break
  fi
  sleep 0.1
done
curl -sk -m 5 -o /dev/null "https://127.0.0.1:$port/open/certsrv/" || {
  echo "apache did not come up on 127.0.0.1:$port; see $dir/error.log" >&2
  cat "$dir/error.log" >&2 || true
  stop
  exit 1
}

if [ -n "$owner" ]; then
  setsid bash -c "while kill -0 $owner 2>/dev/null; do sleep 1; done; '$0' stop '$dir'" \
    </dev/null >/dev/null 2>&1 &
fi
