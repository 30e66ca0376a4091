// A small PKI made with the openssl tool for the tests: root → intermediate → leaf, a PKCS#12
// of the leaf, and a loopback TLS server presenting the leaf.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';

const run = (dir, args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });

export function makePki() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'qm-pki-'));
  writeFileSync(path.join(dir, 'ca.ext'), 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n');
  writeFileSync(path.join(dir, 'leaf.ext'),
    'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' +
    'subjectAltName=DNS:portal.corp.example,DNS:localhost,IP:127.0.0.1,URI:https://portal.corp.example/\n');
  run(dir, ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', 'root.key',
    '-out', 'root.pem', '-days', '3650', '-subj', '/CN=E2E Root CA/O=Wexmoor', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  run(dir, ['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', 'int.key', '-out', 'int.csr',
    '-subj', '/CN=E2E Issuing CA/O=Wexmoor']);
  run(dir, ['x509', '-req', '-in', 'int.csr', '-CA', 'root.pem', '-CAkey', 'root.key', '-CAcreateserial', '-out', 'int.pem',
    '-days', '1825', '-extfile', 'ca.ext']);
  run(dir, ['req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'leaf.key', '-out', 'leaf.csr',
    '-subj', '/C=DE/O=Wexmoor/OU=Web/OU=Portal/CN=portal.corp.example']);
  run(dir, ['x509', '-req', '-in', 'leaf.csr', '-CA', 'int.pem', '-CAkey', 'int.key', '-CAcreateserial', '-out', 'leaf.pem',
    '-days', '20', '-extfile', 'leaf.ext']);
  writeFileSync(path.join(dir, 'bundle.pem'),
    Buffer.concat(['leaf.pem', 'int.pem', 'root.pem'].map((f) => readFileSync(path.join(dir, f)))));
  run(dir, ['pkcs12', '-export', '-in', 'leaf.pem', '-inkey', 'leaf.key', '-certfile', 'int.pem', '-out', 'leaf.p12',
    '-passout', 'pass:s3cret']);
  return { dir, file: (name) => path.join(dir, name) };
}

// tlsServer serves the leaf (with its intermediate) on a loopback port; returns { port, close() }.
export function tlsServer(pki) {
  const server = tls.createServer({
    key: readFileSync(pki.file('leaf.key')),
    cert: Buffer.concat([readFileSync(pki.file('leaf.pem')), readFileSync(pki.file('int.pem'))]),
  }, (socket) => socket.end());
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ port: server.address().port, close: () => server.close() }));
  });
}
