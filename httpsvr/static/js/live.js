// The console's own MQTT connection over WebSocket: it logs in with the
// user's name and API token, subscribes to exact topic names (never '#'),
// and hands messages to the views in batches, at most once per frame, with
// a bounded number per topic: a topic receiving thousands of messages per
// second costs one render per frame.
import mqtt from '/vendor/mqtt/mqtt.esm.js';
import { api, auth } from './api.js';

const MAX_PER_TOPIC_PER_FLUSH = 200;
const MAX_QUEUED = 20000;

let client = null;
let state = 'off'; // off | connecting | online | unavailable | refused
let config = null;
const stateListeners = new Set();
const subs = new Map(); // filter -> Set(handler)
let queue = [];
let flushScheduled = false;
let dropped = 0;

function setState(s) {
  state = s;
  for (const fn of stateListeners) fn(s);
}
export function liveState() { return state; }
export function onLiveState(fn) { stateListeners.add(fn); fn(state); return () => stateListeners.delete(fn); }

export async function startLive() {
  if (client || !auth.token) return;
  setState('connecting');
  try {
    config = await api('GET', 'broker/websocket');
  } catch {
    config = null;
  }
  if (!config || !config.enabled) { setState('unavailable'); return; }
  const url = `${config.tls ? 'wss' : 'ws'}://${location.hostname}:${config.port}${config.path}`;
  const rand = Math.random().toString(36).slice(2, 10);
  client = mqtt.connect(url, {
    protocolVersion: 4,
    clientId: `console-${auth.user}-${rand}`.slice(0, 64),
    username: auth.user,
    password: auth.mqttPassword,
    clean: true,
    keepalive: 30,
    reconnectPeriod: 4000,
    connectTimeout: 8000,
    resubscribe: false,
  });
  client.on('connect', () => {
    setState('online');
    const filters = [...subs.keys()];
    for (let i = 0; i < filters.length; i += 100) client.subscribe(filters.slice(i, i + 100), { qos: 0 });
  });
  client.on('reconnect', () => { if (state !== 'refused') setState('connecting'); });
  client.on('close', () => { if (state === 'online') setState('connecting'); });
  client.on('error', (err) => {
    if (err && (err.code === 5 || err.code === 4 || /Not authorized|Bad username/i.test(err.message || ''))) {
      setState('refused');
      client.end(true);
      client = null;
    }
  });
  client.on('message', (topic, payload, packet) => {
    if (queue.length >= MAX_QUEUED) { dropped++; return; }
    queue.push({ topic, payload, qos: packet.qos, retain: packet.retain, at: Date.now() / 1000 });
    if (!flushScheduled) {
      flushScheduled = true;
      requestAnimationFrame(flush);
      setTimeout(flush, 250); // background tabs get no frames
    }
  });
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
    if (client && state === 'online') client.subscribe(filter, { qos: 0 });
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
