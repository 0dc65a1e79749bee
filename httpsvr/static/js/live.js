// The console's own MQTT connection over WebSocket: it logs in with the
// user's name and API token, subscribes to exact topic names (never '#') at
// QoS 1, so that a message's QoS says whether it was published at QoS 0 (not
// stored) or above,
// and hands messages to the views in batches, at most once per frame, with
// a bounded number per topic: a topic receiving thousands of messages per
// second costs one render per frame.
import mqtt from '/vendor/mqtt/mqtt.esm.js';
import { api, auth } from './api.js';

const MAX_PER_TOPIC_PER_FLUSH = 200;
const MAX_QUEUED = 20000;

let client = null;
// off | connecting | online | lost (was up or the broker did not answer;
// retrying by itself) | unavailable (no WebSocket listener) | refused
let state = 'off';
const SUB_QOS = 1;
let config = null;
const stateListeners = new Set();
const subs = new Map(); // filter -> Set(handler)
let queue = [];
let flushScheduled = false;
let dropped = 0;

function setState(s) {
  if (s === state) return;
  state = s;
  for (const fn of stateListeners) fn(s);
}
export function liveState() { return state; }
export function onLiveState(fn) { stateListeners.add(fn); fn(state); return () => stateListeners.delete(fn); }

export async function startLive() {
  if (client || !auth.token) return;
  setState('connecting');
  let failed = false;
  try {
    config = await api('GET', 'broker/websocket', { quiet: true });
  } catch {
    config = null;
    failed = true;
  }
  if (client || !auth.token) return;
  // A broker that did not answer is retried when the API reaches it again
  // (the shell calls startLive on every view).
  if (failed) { setState('lost'); return; }
  // {"enabled": bool, "port": text, "path": text, "tls": bool}
  const port = Number(config && config.port);
  if (!config || config.enabled !== true || !Number.isInteger(port) || port <= 0 || port > 65535 || typeof config.path !== 'string') { setState('unavailable'); return; }
  const url = `${config.tls === true ? 'wss' : 'ws'}://${location.hostname}:${port}${config.path.startsWith('/') ? '' : '/'}${config.path}`;
  const rand = Math.random().toString(36).slice(2, 10);
  const c = mqtt.connect(url, {
    protocolVersion: 4,
    clientId: `console-${auth.user}-${rand}`.slice(0, 64),
    username: auth.user,
    password: auth.mqttPassword,
    clean: true,
    // Plain timers: the default runs them in a worker made from a blob:
    // URL, which the page's content security policy does not allow. The
    // keep-alive leaves room for the slower timers of a background tab.
    timerVariant: 'native',
    keepalive: 60,
    reconnectPeriod: 4000,
    connectTimeout: 8000,
    resubscribe: false,
  });
  client = c;
  // Events of a client that was ended (log out, a new start) change nothing.
  const mine = () => c === client;
  c.on('connect', () => {
    if (!mine()) return;
    setState('online');
    const filters = [...subs.keys()];
    for (let i = 0; i < filters.length; i += 100) c.subscribe(filters.slice(i, i + 100), { qos: SUB_QOS });
  });
  // A lost connection is shown at once; the client tries again every few
  // seconds and is 'online' again as soon as the broker is back.
  const lost = () => { if (mine() && state !== 'refused' && state !== 'off') setState('lost'); };
  c.on('close', lost);
  c.on('offline', lost);
  c.on('error', (err) => {
    if (!mine()) return;
    if (err && (err.code === 5 || err.code === 4 || /Not authorized|Bad username/i.test(err.message || ''))) {
      setState('refused');
      client = null;
      c.end(true);
    }
  });
  c.on('message', (topic, payload, packet) => {
    if (!mine()) return;
    if (queue.length >= MAX_QUEUED) { dropped++; return; }
    queue.push({ topic, payload, qos: packet.qos, retain: packet.retain, at: Date.now() / 1000 });
    if (!flushScheduled) {
      flushScheduled = true;
      requestAnimationFrame(flush);
      setTimeout(flush, 250); // background tabs get no frames
    }
  });
}

// A fresh connection with the current token (after the token changed),
// keeping the views' subscriptions.
export function restartLive() {
  if (client) { const c = client; client = null; c.end(true); }
  setState('off');
  startLive();
}

export function stopLive() {
  if (client) { client.end(true); client = null; }
  subs.clear();
  queue = [];
  setState('off');
}

function flush() {
  if (!flushScheduled) return;
  flushScheduled = false;
  const batch = queue;
  queue = [];
  const byTopic = new Map();
  for (const m of batch) {
    let arr = byTopic.get(m.topic);
    if (!arr) { arr = []; byTopic.set(m.topic, arr); }
    arr.push(m);
  }
  for (const [topic, arr] of byTopic) {
    const msgs = arr.length > MAX_PER_TOPIC_PER_FLUSH ? arr.slice(-MAX_PER_TOPIC_PER_FLUSH) : arr;
    for (const [filter, handlers] of subs) {
      if (!matches(filter, topic)) continue;
      for (const fn of handlers) {
        try { fn(msgs, topic); } catch (e) { console.error(e); }
      }
    }
  }
}

function matches(filter, topic) {
  if (filter === topic) return true;
  const f = filter.split('/'), tp = topic.split('/');
  for (let i = 0; i < f.length; i++) {
    if (f[i] === '#') return true;
    if (i >= tp.length) return false;
    if (f[i] !== '+' && f[i] !== tp[i]) return false;
  }
  return f.length === tp.length;
}

// Calls handler(messages, topic) with each batch of messages on filter;
// returns the function that ends the subscription.
export function subscribe(filter, handler) {
  let set = subs.get(filter);
  if (!set) {
    set = new Set();
    subs.set(filter, set);
    if (client && state === 'online') client.subscribe(filter, { qos: SUB_QOS });
  }
  set.add(handler);
  return () => {
    const s = subs.get(filter);
    if (!s) return;
    s.delete(handler);
    if (s.size === 0) {
      subs.delete(filter);
      if (client && state === 'online') client.unsubscribe(filter);
    }
  };
}

// Publishes over the live connection (used for retained messages, which
// the HTTP route cannot send); resolves once the broker acknowledged it.
export function livePublish(topic, payload, qos, retain) {
  return new Promise((resolve, reject) => {
    if (!client || state !== 'online') { reject(new Error('offline')); return; }
    client.publish(topic, payload, { qos, retain }, (err) => (err ? reject(err) : resolve()));
  });
}
