// A service backend in a few dozen lines, for trying the push endpoint: it serves the web app's
// page, takes the device's push token the page hands it, and pushes a call to that token through
// the push service's provider protocol with @parse/node-apn.
//
//   PUSH_ENDPOINT=127.0.0.1:PORT PUSH_CA=endpoint.pem node server.mjs
//
// It prints "listening on PORT" first; point velto-vavo's --serve at it.
import { createServer } from 'node:http';
import { generateKeyPairSync, randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(process.env.NODE_APN_FROM || import.meta.url);
const apn = require('@parse/node-apn');

const [address, port] = (process.env.PUSH_ENDPOINT || '127.0.0.1:2197').split(':');
const topic = `${process.env.BUNDLE_ID || 'example.velto.vavo'}.voip`;
// A provider key of its own; give velto-vavo its public half with --push-key to check tokens.
const key = process.env.PUSH_KEY ? readFileSync(process.env.PUSH_KEY, 'utf8')
  : generateKeyPairSync('ec', { namedCurve: 'prime256v1' }).privateKey.export({ type: 'pkcs8', format: 'pem' });

const page = readFileSync(new URL('app.html', import.meta.url));

// The endpoint's certificate exists once velto-vavo has started: read it when the first push goes.
let provider;
function push(token) {
  provider ??= new apn.Provider({
    token: { key, keyId: process.env.PUSH_KEY_ID || 'ABCDE12345', teamId: 'TEAM123456' },
    address, port: Number(port), ca: [readFileSync(process.env.PUSH_CA)],
  });
  const note = new apn.Notification();
  note.topic = topic;
  note.pushType = 'voip';
  note.priority = 10;
  note.expiry = Math.floor(Date.now() / 1000) + 30;
  note.payload = { id: randomUUID(), expires: String(Date.now() + 30000) };
  return provider.send(note, token);
}

const server = createServer((request, response) => {
  if (request.method === 'GET' && request.url === '/app') {
    response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(page);
    return;
  }
  if (request.method === 'POST' && request.url === '/api/devices') {
    let body = '';
    request.on('data', chunk => { body += chunk; });
    request.on('end', async () => {
      const { provider: channel, token } = JSON.parse(body);
      console.log(`device registered on ${channel}; pushing a call`);
      response.writeHead(204).end();
      const result = await push(token);
      console.log(result.failed.length ? `push refused: ${JSON.stringify(result.failed)}` : 'push sent: 200');
    });
    return;
  }
  response.writeHead(404).end();
});
server.listen(Number(process.env.PORT || 0), '127.0.0.1', () => {
  console.log(`listening on ${server.address().port}`);
});
process.on('SIGTERM', () => { provider?.shutdown(); server.close(); });
