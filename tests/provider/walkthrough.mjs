// The docs' walk-through as a test: the example backend serves the page (velto-vavo's real engine
// reaches it through --serve), takes the token the page hands it over fetch, and pushes a call
// through the push endpoint with @parse/node-apn; the phone rings and the user's answer reaches
// the page.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { generateKeyPairSync } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { SKIPPED, loadNodeApn, runTool } from './support.mjs';

if (!loadNodeApn()) {
  process.exit(SKIPPED);
}
const examples = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../examples/backend');
const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'velto-walkthrough-'));

function freePort() {
  return new Promise(resolve => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

const { privateKey, publicKey } = generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
fs.writeFileSync(path.join(folder, 'AuthKey_ABCDE12345.p8'), privateKey.export({ type: 'pkcs8', format: 'pem' }));
fs.writeFileSync(path.join(folder, 'public.pem'), publicKey.export({ type: 'spki', format: 'pem' }));
const endpointPort = await freePort();
const ca = path.join(folder, 'ca.pem');

const backend = spawn(process.execPath, [path.join(examples, 'server.mjs')], {
  stdio: ['ignore', 'pipe', 'inherit'],
  env: {
    ...process.env,
    PUSH_ENDPOINT: `127.0.0.1:${endpointPort}`,
    PUSH_CA: ca,
    PUSH_KEY: path.join(folder, 'AuthKey_ABCDE12345.p8'),
    PUSH_KEY_ID: 'ABCDE12345',
    NODE_APN_FROM: path.join(process.env.VELTO_NODE_MODULES, 'index.js'),
  },
});
const said = [];
const listening = new Promise((resolve, reject) => {
  createInterface({ input: backend.stdout }).on('line', line => {
    said.push(line);
    const found = line.match(/^listening on (\d+)$/);
    if (found) {
      resolve(Number(found[1]));
    }
  });
  backend.on('exit', status => reject(new Error(`the backend ended (${status})`)));
});

let tool;
try {
  const backendPort = await listening;
  tool = runTool([
    '--engine', 'webkit', '--timeout', '90',
    '--serve', `https://app.velto.example=http://127.0.0.1:${backendPort}`,
    '--push-endpoint', `127.0.0.1:${endpointPort}`, '--push-ca', ca,
    '--push-key', path.join(folder, 'public.pem'), '--push-key-id', 'ABCDE12345',
    path.join(examples, 'walkthrough.scenario'),
  ]);
  const status = await tool.exited;
  const timeline = tool.seen.join('\n');
  assert.equal(status, 0, `velto-vavo failed:\n${tool.stderr()}\n${timeline}\nbackend:\n${said.join('\n')}`);
  assert.ok(said.includes('push sent: 200'), `the backend said:\n${said.join('\n')}`);
  assert.match(timeline, /VoIP push arrives {2}id=[0-9a-f-]{36} {2}topic=\S+\.voip/);
  console.log('passed: the page handed the token to the backend, whose push rang and was answered');
} catch (error) {
  tool?.child.kill();
  throw error;
} finally {
  backend.kill('SIGTERM');
  fs.rmSync(folder, { recursive: true, force: true });
}
