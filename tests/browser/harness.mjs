// The browser tests' helpers: a quro process in a temporary working
// directory (HTTP, MQTT and MQTT over WebSocket, the local authenticator and
// the local store), Debian's Chromium through playwright-core, the JSON API,
// and a small MQTT 3.1.1 client over TCP.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const REPO_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const CHROMIUM = process.env.QURO_CHROMIUM || '/usr/bin/chromium';

// The broker binary: QURO_BIN, else the release build that scripts/run.sh
// makes, else a build in build/.
export function quroBin() {
  if (process.env.QURO_BIN) return process.env.QURO_BIN;
  const candidates = ['build-release/src/quro', 'build/src/quro'].map((p) => path.join(REPO_ROOT, p));
  return candidates.find((p) => fs.existsSync(p)) || candidates[0];
}

// The policy the broker sends with the console's page; the tests hold the
// console to it even when they run against a broker that does not send it.
export const CONSOLE_CSP = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; " +
  "connect-src 'self' ws: wss:; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitUntil(pred, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await pred()) return;
    if (Date.now() > end) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(50);
  }
}

function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    s.on('connect', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

export class Broker {
  constructor({ ws = true } = {}) { this.ws = ws; }

  async start() {
    const bin = quroBin();
    if (!fs.existsSync(bin)) throw new Error(`no quro binary at ${bin} (build it, or set QURO_BIN)`);
    this.bin = bin;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quro-browser-'));
    fs.mkdirSync(path.join(this.dir, 'data'));
    fs.cpSync(path.join(REPO_ROOT, 'httpsvr/static'), path.join(this.dir, 'httpsvr/static'), { recursive: true });
    [this.port, this.httpPort, this.wsPort] = [await freePort(), await freePort(), await freePort()];
    const cfg = {
      workerNum: 8, host: '127.0.0.1', port: String(this.port), httpPort: String(this.httpPort),
      jwtSecret: 'browser-test-secret', plugins: { auth: 'authlocal', bridge: 'local' },
    };
    if (this.ws) { cfg.wsPort = String(this.wsPort); cfg.wsPath = '/mqtt'; }
    fs.writeFileSync(path.join(this.dir, 'broker.json'), JSON.stringify(cfg));
    await this.spawn();
    this.url = `http://127.0.0.1:${this.httpPort}`;
    return this;
  }

  // Starts the process in this.dir and waits for its listeners.
  async spawn() {
    this.out = fs.openSync(path.join(this.dir, 'stdout.txt'), 'a');
    this.err = fs.openSync(path.join(this.dir, 'stderr.txt'), 'a');
    const proc = spawn(this.bin, ['-c', 'broker.json'], { cwd: this.dir, stdio: ['ignore', this.out, this.err] });
    this.proc = proc;
    this.exited = false;
    proc.on('exit', () => { if (this.proc === proc) this.exited = true; });
    await waitUntil(async () => {
      if (this.exited) throw new Error('quro exited at start:\n' + this.stderr());
      return (await portOpen(this.port)) && (await portOpen(this.httpPort)) && (!this.ws || (await portOpen(this.wsPort)));
    }, 10000, 'quro listeners');
  }

  // Stops the process (as an operator would) and keeps its directory.
  async halt() {
    if (this.proc && !this.exited) {
      this.proc.kill('SIGINT');
      try { await waitUntil(() => this.exited, 5000, 'quro exit'); } catch {
        this.proc.kill('SIGKILL');
        await waitUntil(() => this.exited, 5000, 'quro killed').catch(() => {});
      }
    }
    for (const fd of [this.out, this.err]) if (fd !== undefined) try { fs.closeSync(fd); } catch { /* closed */ }
    this.out = this.err = undefined;
  }

  stderr() { try { return fs.readFileSync(path.join(this.dir, 'stderr.txt'), 'utf8'); } catch { return ''; } }

  async stop() {
    await this.halt();
    if (this.dir && !process.env.QURO_KEEP) fs.rmSync(this.dir, { recursive: true, force: true });
  }

  // One API call; gives the whole envelope and the status.
  async api(method, p, { token, body, query } = {}) {
    let url = `${this.url}/api/v2/${p}`;
    if (query) url += '?' + new URLSearchParams(query).toString();
    const headers = {};
    if (token) headers.Authorization = token;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const res = await fetch(url, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await res.text();
    let env = null;
    try { env = JSON.parse(text); } catch { env = null; }
    return { status: res.status, env };
  }

  async login(username, password) {
    const r = await this.api('POST', 'login', { body: { username, password } });
    if (!r.env || r.env.code !== 0) throw new Error('login failed: ' + JSON.stringify(r.env));
    return r.env.data.token;
  }
}

// ---- a small MQTT 3.1.1 client over TCP ----
function varint(n) {
  const out = [];
  do { let b = n % 128; n = Math.floor(n / 128); if (n > 0) b |= 0x80; out.push(b); } while (n > 0);
  return Buffer.from(out);
}
function str(s) { const b = Buffer.from(s, 'utf8'); return Buffer.concat([Buffer.from([b.length >> 8, b.length & 255]), b]); }
function pkt(first, body) { return Buffer.concat([Buffer.from([first]), varint(body.length), body]); }

export class MqttClient {
  static connect(port, { clientId, username, password }) {
    return new Promise((resolve, reject) => {
      const c = new MqttClient();
      c.sock = net.connect({ port, host: '127.0.0.1' });
      c.sock.setNoDelay(true);
      c.buf = Buffer.alloc(0);
      c.acks = new Map();
      c.nextId = 1;
      let flags = 0x02;
      const parts = [str(clientId)];
      if (username !== undefined) { flags |= 0x80; parts.push(str(username)); }
      if (password !== undefined) { flags |= 0x40; parts.push(str(password)); }
      const body = Buffer.concat([str('MQTT'), Buffer.from([4, flags, 0, 60]), ...parts]);
      c.sock.on('error', reject);
      c.sock.on('data', (d) => {
        c.buf = Buffer.concat([c.buf, d]);
        while (c.buf.length >= 2) {
          let len = 0, mul = 1, i = 1;
          for (; i < c.buf.length; i++) { len += (c.buf[i] & 127) * mul; mul *= 128; if (!(c.buf[i] & 128)) break; }
          if (i >= c.buf.length || c.buf.length < i + 1 + len) break;
          const type = c.buf[0] >> 4, b = c.buf.subarray(i + 1, i + 1 + len);
          c.buf = c.buf.subarray(i + 1 + len);
          if (type === 2) { if (b[1] === 0) resolve(c); else reject(new Error('CONNACK ' + b[1])); }
          if (type === 4 || type === 7) { const id = b.readUInt16BE(0); const f = c.acks.get(id); if (f) { c.acks.delete(id); f(); } }
          if (type === 5) { c.sock.write(pkt(0x62, b.subarray(0, 2))); }
        }
      });
      c.sock.write(pkt(0x10, body));
      c.ping = setInterval(() => { try { c.sock.write(Buffer.from([0xc0, 0])); } catch { /* gone */ } }, 20000);
      c.ping.unref();
    });
  }

  // QoS 0 resolves once written; QoS 1 and 2 once acknowledged.
  publish(topic, payload, qos = 0) {
    const pl = Buffer.isBuffer(payload) ? payload : Buffer.from(String(payload), 'utf8');
    if (qos === 0) {
      return new Promise((resolve) => { this.sock.write(pkt(0x30, Buffer.concat([str(topic), pl])), resolve); });
    }
    const id = this.nextId; this.nextId = this.nextId % 65535 + 1;
    return new Promise((resolve) => {
      this.acks.set(id, resolve);
      this.sock.write(pkt(0x30 | (qos << 1), Buffer.concat([str(topic), Buffer.from([id >> 8, id & 255]), pl])));
    });
  }

  close() { clearInterval(this.ping); try { this.sock.write(Buffer.from([0xe0, 0])); } catch { /* gone */ } this.sock.destroy(); }
}
