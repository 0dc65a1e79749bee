// The broker's JSON API: the token, the busy state of every request, and the
// answers turned into data or an ApiError of one of these kinds:
//   'session' 401 with code 2 or 3: the token is no longer good, log in again
//   'denied'  401 with code 1 ("没有权限"): this caller may not do this
//   'fail'    HTTP 200 with code != 0: the route's own failure (data = its text)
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
const listeners = { busy: new Set(), expired: new Set() };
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

// One API call. body is sent as JSON; query is an object of parameters.
export async function api(method, path, { body, query } = {}) {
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
  busy(+1);
  let res;
  try {
    res = await fetch(url, { method, headers, body: body === undefined ? undefined : JSON.stringify(body), cache: 'no-store' });
  } catch (e) {
    throw new ApiError('network');
  } finally {
    busy(-1);
  }
  let env = null;
  const text = await res.text();
  try { env = text ? JSON.parse(text) : null; } catch { env = null; }
  if (res.status === 401) {
    const code = env ? env.code : 0;
    if (code === 1) throw new ApiError('denied', { status: 401, code });
    if (path !== 'login') {
      auth.clear();
      for (const fn of listeners.expired) fn();
    }
    throw new ApiError('session', { status: 401, code });
  }
  if (res.status !== 200 || !env || typeof env.code !== 'number') throw new ApiError('http', { status: res.status });
  if (env.code !== 0) throw new ApiError('fail', { status: 200, code: env.code, data: env.data });
  return env.data;
}

// Plain words for a failed call. A route's failure texts come from the
// database and are never shown as they are; a few are recognised.
export function errorText(e, fallbackKey = 'err.generic') {
  if (!(e instanceof ApiError)) return t(fallbackKey);
  switch (e.kind) {
    case 'network': return t('err.network');
    case 'denied': return t('err.denied');
    case 'session': return t('login.expired');
    case 'http': return e.status >= 500 ? t('err.server') : t(fallbackKey);
    default: {
      const d = typeof e.data === 'string' ? e.data : '';
      if (/UNIQUE constraint/i.test(d)) return t('err.exists');
      if (/database is locked|busy/i.test(d)) return t('err.busy');
      return t(fallbackKey);
    }
  }
}

// Every page of a listing route, up to limit rows.
export async function fetchAll(method, path, key, { body, query = {}, pageSize = 1000, limit = 100000 } = {}) {
  const out = [];
  for (let offset = 0; offset < limit; offset += pageSize) {
    const data = await api(method, path, { body, query: { ...query, offset, length: pageSize } });
    const rows = (data && data[key]) || [];
    out.push(...rows);
    if (rows.length < pageSize) break;
  }
  return out;
}
