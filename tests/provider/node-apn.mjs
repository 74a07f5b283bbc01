// A backend's real push library against the push endpoint: @parse/node-apn, with a provider key
// of its own, sends a VoIP push to the token the phone issued; the phone rings, the user answers,
// the page's wake action runs; after the token is invalidated the same push gets 410 Unregistered.
import assert from 'node:assert/strict';
import { generateKeyPairSync, randomUUID } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { SKIPPED, loadNodeApn, runTool } from './support.mjs';

const apn = loadNodeApn();
if (!apn) {
  process.exit(SKIPPED);
}

const bundle = process.env.VELTO_BUNDLE_ID || 'example.velto.vavo';
const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'velto-node-apn-'));
const keyId = 'ABCDE12345';
const teamId = 'TEAM123456';
const { privateKey, publicKey } = generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
fs.writeFileSync(path.join(folder, 'key.pem'), publicKey.export({ type: 'spki', format: 'pem' }));
const token = '5e'.repeat(32);
fs.writeFileSync(path.join(folder, 'flow.scenario'), `push token ${token}
open app
wait 2s
say The backend pushes a call through the endpoint
wait for push
wait 1s
call answer
wait 2s
expect fulfill  action=answer
push invalidate
say The backend pushes to the invalidated token
wait for push
`);

const tool = runTool([
  '--realtime', '--timeout', '60',
  '--push-endpoint', '127.0.0.1:0', '--push-ca', path.join(folder, 'ca.pem'),
  '--push-key', path.join(folder, 'key.pem'), '--push-key-id', keyId,
  path.join(folder, 'flow.scenario'),
]);
let provider;
try {
  const [, port] = await tool.waitFor(/push endpoint listening {2}address=127\.0\.0\.1:(\d+)/);
  provider = new apn.Provider({
    token: { key: privateKey.export({ type: 'pkcs8', format: 'pem' }), keyId, teamId },
    address: '127.0.0.1',
    port: Number(port),
    ca: [fs.readFileSync(path.join(folder, 'ca.pem'))],
  });
  const call = () => {
    const note = new apn.Notification();
    note.id = pushId;
    note.topic = `${bundle}.voip`;
    note.pushType = 'voip';
    note.priority = 10;
    note.expiry = Math.floor(Date.now() / 1000) + 30;
    note.payload = { id: callId, expires: String(Date.now() + 30000) };
    return provider.send(note, token);
  };
  const callId = randomUUID();
  const pushId = randomUUID();
  await tool.waitFor(/The backend pushes a call/);
  const first = await call();
  assert.equal(first.failed.length, 0, JSON.stringify(first.failed));
  assert.equal(first.sent.length, 1);
  await tool.waitFor(/push service invalidates the token/);
  const second = await call();
  assert.equal(second.sent.length, 0);
  assert.equal(second.failed.length, 1);
  assert.equal(String(second.failed[0].status), '410');
  assert.equal(second.failed[0].response.reason, 'Unregistered');
  assert.ok(Number.isInteger(second.failed[0].response.timestamp));

  const status = await tool.exited;
  const timeline = tool.seen.join('\n');
  assert.equal(status, 0, `velto-vavo failed:\n${tool.stderr()}\n${timeline}`);
  assert.match(timeline, new RegExp(`VoIP push arrives {2}id=${pushId} {2}topic=${bundle}\\.voip {2}priority=10 .*\\\\"id\\\\":\\\\"${callId}\\\\"`));
  assert.match(timeline, new RegExp(`fulfill {2}action=answer {2}uuid=${callId}`));
  assert.match(timeline, /reportNewIncomingCall/);
  assert.match(timeline, /veltoTalkWakeAction/);
  assert.match(timeline, /push request refused {2}status=410 {2}reason=Unregistered/);
  assert.doesNotMatch(timeline, new RegExp(token));
  console.log('passed: node-apn rang a call, its answer reached the page, and an invalidated token gave 410');
} catch (error) {
  tool.child.kill();
  console.error(tool.seen.join('\n'));
  throw error;
} finally {
  provider?.shutdown();
  fs.rmSync(folder, { recursive: true, force: true });
}
