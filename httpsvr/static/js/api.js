// The broker's JSON API: the token, the busy state of every request, and the
// answers turned into data or an ApiError of one of these kinds:
//   'session' 401 with code 2 or 3: the token is no longer good, log in again
//   'denied'  401 with code 1 ("没有权限"): this caller may not do this
//   'fail'    HTTP 200 with code != 0: the route's own failure (data = its text;
//             .database is set when that text says the server cannot reach
//             its database)
//   'network' the broker could not be reached
//   'http'    any other status (400, 404, 500)
import { t } from './i18n.js';

export class ApiError extends Error {
  constructor(kind, { status = 0, code = 0, data = null } = {}) {
    super(`${kind} ${status} ${code}`);
    this.kind = kind; this.status = status; this.code = code; this.data = data;
  }
}

const session = {
  token: sessionStorage.getItem('quro.token') || localStorage.getItem('quro.token') || '',
  user: sessionStorage.getItem('quro.user') || localStorage.getItem('quro.user') || '',
};
const listeners = { busy: new Set(), expired: new Set(), health: new Set() };
let inFlight = 0;

export const auth = {
  get token() { return session.token; },
  get user() { return session.user; },
  get isAdmin() { return session.user === 'quro'; },
  // The token without its "Bearer " prefix: the console's MQTT password.
  get mqttPassword() { return session.token.replace(/^Bearer /, ''); },
  set(user, token) {
    session.user = user; session.token = token;
    localStorage.setItem('quro.user', user); localStorage.setItem('quro.token', token);
  },
  clear() {
    session.user = ''; session.token = '';
    for (const s of [localStorage, sessionStorage]) { s.removeItem('quro.user'); s.removeItem('quro.token'); }
  },
};

export function onBusy(fn) { listeners.busy.add(fn); }
export function onExpired(fn) { listeners.expired.add(fn); }
function busy(delta) {
  inFlight += delta;
  for (const fn of listeners.busy) fn(inFlight > 0);
}

// What the console knows of the server's health: whether the broker answers
// at all (network) and whether it reaches its database. While either is
// down a quiet probe asks again every few seconds; listeners hear each change.
const DB_ERROR = '数据库错误';
const PROBE_MS = 3000;
const health = { network: true, database: true };
let probeTimer = null;
export function onHealth(fn) { listeners.health.add(fn); fn({ ...health }); return () => listeners.health.delete(fn); }
export function serverHealth() { return { ...health }; }
function setHealth(part, ok) {
  if (health[part] !== ok) {
    health[part] = ok;
    for (const fn of listeners.health) fn({ ...health });
  }
  if (health.network && health.database) { clearTimeout(probeTimer); probeTimer = null; } else if (!probeTimer) probeTimer = setTimeout(probe, PROBE_MS);
}
// Asks the broker now (the live connection was lost, say): a broker that
// does not answer shows in the banner at once.
export function checkHealth() { if (!probeTimer) probe(); }
async function probe() {
  probeTimer = null;
  if (!session.token) { setHealth('network', true); setHealth('database', true); return; }
  // The caller's own record needs both the broker and its database.
  try { await api('GET', 'users/me', { quiet: true }); } catch { /* the answer has set the health */ }
  if (!(health.network && health.database) && !probeTimer) probeTimer = setTimeout(probe, PROBE_MS);
}

// One API call. body is sent as JSON; query is an object of parameters;
// quiet calls leave the busy bar alone.
export async function api(method, path, { body, query, quiet = false } = {}) {
  let url = '/api/v2/' + path;
  if (query) {
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries(query)) if (v !== undefined && v !== null) q.set(k, String(v));
    const s = q.toString();
    if (s) url += '?' + s;
  }
  const headers = {};
  if (session.token) headers.Authorization = session.token;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (!quiet) busy(+1);
  let res, text;
  try {
    res = await fetch(url, { method, headers, body: body === undefined ? undefined : JSON.stringify(body), cache: 'no-store' });
    text = await res.text();
  } catch (e) {
    setHealth('network', false);
    throw new ApiError('network');
  } finally {
    if (!quiet) busy(-1);
  }
  setHealth('network', true);
  let env = null;
  try { env = text ? JSON.parse(text) : null; } catch { env = null; }
  // Only a 401 ends the session: a database the server cannot reach is a
  // route's failure like any other and keeps the user logged in.
  if (res.status === 401) {
    const code = env && typeof env.code === 'number' ? env.code : 0;
    if (code === 1) throw new ApiError('denied', { status: 401, code });
    if (path !== 'login' && path !== 'logout') {
      auth.clear();
      for (const fn of listeners.expired) fn();
    }
    throw new ApiError('session', { status: 401, code });
  }
  if (res.status !== 200 || !env || typeof env.code !== 'number') throw new ApiError('http', { status: res.status });
  if (env.code !== 0) {
    const e = new ApiError('fail', { status: 200, code: env.code, data: env.data });
    e.database = env.data === DB_ERROR;
    if (e.database) setHealth('database', false);
    throw e;
  }
  setHealth('database', true);
  return env.data;
}

// Ends the session on the server (the token is revoked there) and forgets
// it here, whatever the answer: a broker that cannot be reached still logs
// the user out of this browser.
export async function logout() {
  if (session.token) {
    const ask = api('POST', 'logout', { quiet: true }).catch(() => null);
    await Promise.race([ask, new Promise((r) => setTimeout(r, 3000))]);
  }
  auth.clear();
  setHealth('network', true);
  setHealth('database', true);
}

// The server's failure texts that have words of their own here.
const KNOWN_FAILURES = [
  [/^数据库错误$/, 'err.database'],
  [/^密码不能为空$/, 'err.emptyPassword'],
  [/^原密码错误$/, 'err.oldPassword'],
  [/UNIQUE constraint|duplicate key/i, 'err.exists'],
  [/database is locked|busy/i, 'err.busy'],
];

// Plain words for a failed call: a route's failure shows the server's own
// text when it has no words of its own here.
export function errorText(e, fallbackKey = 'err.generic') {
  if (!(e instanceof ApiError)) return t(fallbackKey);
  switch (e.kind) {
    case 'network': return t('err.network');
    case 'denied': return t('err.denied');
    case 'session': return t('login.expired');
    case 'http': return e.status >= 500 ? t('err.server') : t(fallbackKey);
    default: {
      const d = typeof e.data === 'string' ? e.data.trim() : '';
      for (const [re, key] of KNOWN_FAILURES) if (re.test(d)) return t(key);
      return d ? t('err.failWith', { text: d.length > 300 ? d.slice(0, 300) + '…' : d }) : t(fallbackKey);
    }
  }
}

// Every page of a listing route, up to limit rows. The broker may answer
// fewer rows than asked (it caps a page's length): pages go on by the rows
// that came until "total" is reached or a page comes back empty.
export async function fetchAll(method, path, key, { body, query = {}, pageSize = 1000, limit = 100000 } = {}) {
  const out = [];
  for (let offset = 0, pages = 0; offset < limit && pages < 10000; pages++) {
    const data = await api(method, path, { body, query: { ...query, offset, length: Math.min(pageSize, limit - offset) } });
    const rows = data && Array.isArray(data[key]) ? data[key] : [];
    out.push(...rows);
    offset += rows.length;
    const total = data && typeof data.total === 'number' ? data.total : null;
    if (!rows.length || (total !== null ? offset >= total : rows.length < pageSize)) break;
  }
  return out;
}
