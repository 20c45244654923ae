// The agents a running tova-ctl console lists, as its page's WebSocket gets them: logs in with
// the link's token and prints the name and state of every agent message that comes within MS
// milliseconds, one "name state" a line.
// usage: node console-agents.mjs URL MS   (URL: the console's link, http://127.0.0.1:PORT/#token=T)
import crypto from 'node:crypto';
import net from 'node:net';

const [link, ms] = process.argv.slice(2);
const url = new URL(link);
const token = /token=([0-9a-f]+)/.exec(url.hash)[1];
const port = Number(url.port);

const frame = (text) => {
  const p = Buffer.from(text);
  const mask = crypto.randomBytes(4);
  const head = p.length < 126 ? Buffer.from([0x81, 0x80 | p.length])
    : Buffer.from([0x81, 0x80 | 126, p.length >> 8, p.length & 255]);
  return Buffer.concat([head, mask, Buffer.from(p.map((b, i) => b ^ mask[i % 4]))]);
};

const s = net.connect(port, '127.0.0.1');
setTimeout(() => s.destroy(), Number(ms));
let buf = Buffer.alloc(0);
let upgraded = false;
s.on('connect', () => s.write([
  'GET /ws HTTP/1.1', `Host: 127.0.0.1:${port}`, `Origin: ${url.origin}`, 'Connection: Upgrade',
  'Upgrade: websocket', 'Sec-WebSocket-Version: 13', `Sec-WebSocket-Key: ${crypto.randomBytes(16).toString('base64')}`,
  '', ''].join('\r\n')));
s.on('data', (d) => {
  buf = Buffer.concat([buf, d]);
  if (!upgraded) {
    const end = buf.indexOf('\r\n\r\n');
    if (end < 0) return;
    const status = buf.subarray(0, end).toString().split(' ')[1];
    buf = buf.subarray(end + 4);
    if (status !== '101') {
      console.error(`console-agents: upgrade answered ${status}`);
      process.exitCode = 1;
      s.destroy();
      return;
    }
    upgraded = true;
    s.write(frame(JSON.stringify({ t: 'auth', token })));
  }
  while (buf.length >= 2) {
    let len = buf[1] & 0x7f;
    let off = 2;
    if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); off = 4; }
    if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); off = 10; }
    if (buf.length < off + len) return;
    const op = buf[0] & 0x0f;
    const text = buf.subarray(off, off + len).toString();
    buf = buf.subarray(off + len);
    if (op === 8) { s.destroy(); return; }
    if (op !== 1) continue;
    const m = JSON.parse(text);
    if (m.t === 'denied') { console.error(`console-agents: denied: ${m.text}`); process.exitCode = 1; }
    if (m.t === 'agent') console.log(`${m.name} ${m.state}`);
  }
});
s.on('error', (e) => { console.error(`console-agents: ${e.message}`); process.exitCode = 1; });
