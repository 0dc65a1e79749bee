// Payloads: what they are (JSON, text, bytes), how to show them, the
// difference between two, and a number picked by a JSON path.
import { h, parseStored } from './ui.js';
import { t } from './i18n.js';

const enc = new TextEncoder();
const dec = new TextDecoder('utf-8', { fatal: true });

// A payload as bytes and, when it is valid UTF-8 text, as text.
export function payloadOf(content) {
  if (content instanceof Uint8Array) {
    let text = null;
    try { text = dec.decode(content); } catch { text = null; }
    return { bytes: content, text };
  }
  const text = typeof content === 'string' ? content : '';
  return { bytes: enc.encode(text), text };
}

// The content of a stored message as the API gives it: text, or, for a
// payload that is not valid UTF-8, its exact bytes in base64 (the message
// then carries "encoding": "base64"). Gives a string or a Uint8Array.
export function storedContent(row) {
  const c = row && typeof row.content === 'string' ? row.content : '';
  if (row && row.encoding === 'base64') {
    try { return fromBase64(c); } catch { return new Uint8Array(0); }
  }
  return c;
}

// The payload of a stored message (see storedContent).
export function rowPayload(row) { return payloadOf(storedContent(row)); }

export function fromBase64(s) {
  const bin = atob(s);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// 'json', 'text' or 'binary'. Bytes that are not UTF-8, and control
// characters, mean bytes.
export function kindOf(p) {
  if (p.text === null) return 'binary';
  if (/[\u0000-\u0008\u000e-\u001f]/.test(p.text)) return 'binary';
  const s = p.text.trim();
  if (s && (s[0] === '{' || s[0] === '[' || s[0] === '"' || /^-?\d/.test(s) || s === 'true' || s === 'false' || s === 'null')) {
    try { JSON.parse(s); return s[0] === '{' || s[0] === '[' ? 'json' : 'text'; } catch { /* not JSON */ }
  }
  return 'text';
}

// A payload's JSON; its objects are marked as data (never taken for markup).
export function parseJson(p) {
  try { return { ok: true, value: parseStored(p.text) }; } catch { return { ok: false }; }
}

export function toBase64(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

export function hexDump(bytes, max = 4096) {
  const lines = [];
  const n = Math.min(bytes.length, max);
  for (let off = 0; off < n; off += 16) {
    const row = bytes.subarray(off, Math.min(off + 16, n));
    const hex = Array.from(row, (b) => b.toString(16).padStart(2, '0')).join(' ');
    const asc = Array.from(row, (b) => (b >= 32 && b < 127 ? String.fromCharCode(b) : '.')).join('');
    lines.push(off.toString(16).padStart(8, '0') + '  ' + hex.padEnd(48, ' ') + '  ' + asc);
  }
  if (bytes.length > max) lines.push(`… ${bytes.length - max} more bytes`);
  return lines.join('\n');
}

// A one-line preview for tables and tiles.
export function preview(p, max = 120) {
  const k = kindOf(p);
  if (k === 'binary') return `⟨${t('insp.bytes', { n: p.bytes.length })}⟩ ` + Array.from(p.bytes.subarray(0, 12), (b) => b.toString(16).padStart(2, '0')).join(' ');
  let s = p.text;
  if (k === 'json') { try { s = JSON.stringify(JSON.parse(p.text)); } catch { /* keep */ } }
  s = s.replace(/\s+/g, ' ');
  return s.length > max ? s.slice(0, max) + '…' : s;
}

export function sizeText(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / 1024 / 1024).toFixed(1)} MiB`;
}

// A collapsible tree of a JSON value.
export function jsonTree(value, depth = 0) {
  const leaf = (v) => {
    if (v === null) return h('span.b', 'null');
    if (typeof v === 'string') return h('span.s', JSON.stringify(v));
    if (typeof v === 'number') return h('span.n', String(v));
    if (typeof v === 'boolean') return h('span.b', String(v));
    return null;
  };
  if (value === null || typeof value !== 'object') return h('div.jtree', leaf(value));
  const node = (key, v, d) => {
    const label = key === null ? null : h('span.k', typeof key === 'number' ? `[${key}]` : JSON.stringify(key));
    if (v !== null && typeof v === 'object') {
      const entries = Array.isArray(v) ? v.map((x, i) => [i, x]) : Object.entries(v);
      const open = d < 2 && entries.length <= 50;
      const sum = Array.isArray(v) ? `[${entries.length}]` : `{${entries.length}}`;
      return h('details', { open: open ? true : null },
        h('summary', label, label ? ': ' : '', h('span.muted', sum)),
        entries.slice(0, 500).map(([k, x]) => node(k, x, d + 1)),
        entries.length > 500 ? h('div.muted', `… ${entries.length - 500}`) : null);
    }
    return h('div', label, label ? ': ' : '', leaf(v));
  };
  return h('div.jtree', node(null, value, depth));
}

// Differences between two payloads: for JSON objects, by field path; else
// by line. [{path, kind: 'add'|'del'|'chg', before, after}]
export function diffPayloads(prev, curr) {
  const a = parseJson(prev), b = parseJson(curr);
  if (a.ok && b.ok && a.value && b.value && typeof a.value === 'object' && typeof b.value === 'object') {
    const out = [];
    const walk = (x, y, path) => {
      if (out.length > 200) return;
      const isObj = (v) => v !== null && typeof v === 'object';
      if (isObj(x) && isObj(y) && Array.isArray(x) === Array.isArray(y)) {
        const keys = new Set([...Object.keys(x), ...Object.keys(y)]);
        for (const k of keys) {
          const p = Array.isArray(x) ? `${path}[${k}]` : path ? `${path}.${k}` : k;
          if (!(k in x)) out.push({ path: p, kind: 'add', before: '', after: JSON.stringify(y[k]) });
          else if (!(k in y)) out.push({ path: p, kind: 'del', before: JSON.stringify(x[k]), after: '' });
          else walk(x[k], y[k], p);
        }
      } else if (JSON.stringify(x) !== JSON.stringify(y)) {
        out.push({ path: path || '$', kind: 'chg', before: JSON.stringify(x), after: JSON.stringify(y) });
      }
    };
    walk(a.value, b.value, '');
    return out;
  }
  const pt = prev.text ?? hexDump(prev.bytes, 256), ct = curr.text ?? hexDump(curr.bytes, 256);
  if (pt === ct) return [];
  const pl = pt.split('\n'), cl = ct.split('\n');
  const out = [];
  for (let i = 0; i < Math.max(pl.length, cl.length) && out.length < 200; i++) {
    if (pl[i] === cl[i]) continue;
    out.push({ path: `${i + 1}`, kind: pl[i] === undefined ? 'add' : cl[i] === undefined ? 'del' : 'chg', before: pl[i] ?? '', after: cl[i] ?? '' });
  }
  return out;
}

// The value at a path like "a.b[0].c" (a leading "$." is allowed).
export function pick(value, path) {
  if (!path) return value;
  const parts = path.replace(/^\$\.?/, '').match(/[^.[\]]+|\[\d+\]/g) || [];
  let v = value;
  for (const raw of parts) {
    if (v === null || v === undefined) return undefined;
    const k = raw[0] === '[' ? Number(raw.slice(1, -1)) : raw;
    v = v[k];
  }
  return v;
}

// The number a payload holds at path, or null.
export function numberAt(p, path) {
  let v;
  const j = parseJson(p);
  if (j.ok) v = pick(j.value, path);
  else if (!path && p.text !== null) v = p.text.trim();
  if (typeof v === 'boolean') return v ? 1 : 0;
  if (typeof v === 'string' && v.trim() !== '') v = Number(v);
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}

// The displayed value at path: a string for tiles and logs.
export function valueAt(p, path) {
  if (!path) return preview(p, 200);
  const j = parseJson(p);
  if (!j.ok) return preview(p, 200);
  const v = pick(j.value, path);
  if (v === undefined) return '';
  return typeof v === 'string' ? v : JSON.stringify(v);
}
