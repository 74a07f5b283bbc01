// The push endpoint at the interactive prompt, its output to a pipe: the line saying where it
// listens comes at once (a client waits for it), and `wait for push` returns when a request,
// sent here with Node's own HTTP/2 client, has been answered.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http2 from 'node:http2';
import os from 'node:os';
import path from 'node:path';

import { runTool } from './support.mjs';

const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'velto-interactive-'));
const ca = path.join(folder, 'ca.pem');
const tool = runTool(['--interactive', '--timeout', '60', '--push-endpoint', '127.0.0.1:0',
  '--push-ca', ca], { stdin: 'pipe' });
try {
  const [, port] = await tool.waitFor(/push endpoint listening {2}address=127\.0\.0\.1:(\d+)/, 10000);
  tool.child.stdin.write('wait for push\n');
  const session = http2.connect(`https://127.0.0.1:${port}`, { ca: fs.readFileSync(ca) });
  const answer = await new Promise((resolve, reject) => {
    const request = session.request({ ':method': 'GET', ':path': '/3/device/00' });
    let body = '';
    let status;
    request.on('response', headers => { status = headers[':status']; });
    request.on('data', chunk => { body += chunk; });
    request.on('end', () => resolve({ status, body }));
    request.on('error', reject);
    request.end();
  });
  session.close();
  assert.equal(answer.status, 405);
  assert.deepEqual(JSON.parse(answer.body), { reason: 'MethodNotAllowed' });
  await tool.waitFor(/push request refused {2}status=405 {2}reason=MethodNotAllowed/, 10000);
  tool.child.stdin.end('quit\n');
  assert.equal(await tool.exited, 0, tool.stderr());
  console.log('passed: the endpoint named its port at once, and wait for push saw the request');
} catch (error) {
  tool.child.kill();
  console.error(tool.seen.join('\n'));
  throw error;
} finally {
  fs.rmSync(folder, { recursive: true, force: true });
}
