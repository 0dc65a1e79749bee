// Small DOM helpers: an element builder, toasts, dialogs and copying.
import { t } from './i18n.js';

// Attributes h() sets, besides aria-* and data-*: markup is built only from
// these, so that no handler text (on*) or unexpected attribute can ever come
// from data. Properties (value, checked, text) are set as properties.
const ATTRS = new Set([
  'id', 'class', 'type', 'name', 'title', 'role', 'href', 'download', 'rows', 'placeholder', 'autocomplete',
  'required', 'disabled', 'hidden', 'selected', 'open', 'tabindex', 'spellcheck', 'method', 'for', 'autofocus',
  'min', 'max', 'step', 'maxlength', 'lang', 'dir', 'inputmode', 'novalidate',
]);
const BOOL_ATTRS = new Set(['required', 'disabled', 'hidden', 'selected', 'open', 'autofocus', 'novalidate']);
// Objects parsed from stored or received JSON carry this mark (parseStored):
// h() never takes them for attributes.
export const UNTRUSTED = Symbol('untrusted');

// JSON.parse that marks every object and array it makes as data, never markup.
export function parseStored(text) {
  return JSON.parse(text, (k, v) => {
    if (v !== null && typeof v === 'object') Object.defineProperty(v, UNTRUSTED, { value: true });
    return v;
  });
}

function isAttrs(v) {
  if (v === null || typeof v !== 'object' || v instanceof Node || Array.isArray(v) || v[UNTRUSTED]) return false;
  const proto = Object.getPrototypeOf(v);
  return proto === Object.prototype || proto === null;
}

// Only relative links, the page's own anchors, blob: downloads and http(s).
function safeHref(v) {
  const s = String(v).trim();
  return /^(#|\/(?!\/)|\.|blob:|https?:)/i.test(s) || !/^([a-z][a-z0-9+.-]*:|\/\/)/i.test(s) ? s : null;
}

function setAttr(el, k, v) {
  if (typeof v !== 'string' && typeof v !== 'number' && typeof v !== 'boolean') return;
  const name = k.toLowerCase();
  if (name.startsWith('on')) return;
  if (!(ATTRS.has(name) || /^(aria|data)-[a-z0-9-]+$/.test(name))) return;
  if (name === 'href') { const u = safeHref(v); if (u !== null) el.setAttribute('href', u); return; }
  if (BOOL_ATTRS.has(name)) { if (v === true || v === '' || v === name) el.setAttribute(name, ''); return; }
  el.setAttribute(name, v === true ? '' : String(v));
}

// h('div.cls#id', {attrs, on: {click}, style: {...}}, ...children): the
// second argument counts as attributes only when it is an object literal of
// the code (never an array, a node or an object marked as stored data).
export function h(spec, attrs, ...children) {
  if (!isAttrs(attrs)) {
    if (attrs !== undefined && attrs !== null) children.unshift(attrs);
    attrs = {};
  }
  const m = /^([a-z0-9-]+)?((?:[.#][\w-]+)*)$/i.exec(spec);
  const el = document.createElement((m && m[1]) || 'div');
  if (m && m[2]) {
    for (const part of m[2].match(/[.#][\w-]+/g)) {
      if (part[0] === '.') el.classList.add(part.slice(1)); else el.id = part.slice(1);
    }
  }
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'on') {
      if (isAttrs(v)) for (const [ev, fn] of Object.entries(v)) if (typeof fn === 'function') el.addEventListener(ev, fn);
    } else if (k === 'class') {
      if (typeof v === 'string' && v) el.className += (el.className ? ' ' : '') + v;
    } else if (k === 'style') {
      if (isAttrs(v)) for (const [p, sv] of Object.entries(v)) if (typeof sv === 'string' || typeof sv === 'number') el.style[p] = sv;
    } else if (k === 'value') {
      if (typeof v === 'string' || typeof v === 'number') el.value = String(v);
    } else if (k === 'checked') el.checked = !!v;
    else if (k === 'text') el.textContent = typeof v === 'string' || typeof v === 'number' ? String(v) : '';
    else setAttr(el, k, v);
  }
  append(el, children);
  return el;
}

// Appends children, skipping undefined, null and false (the DOM's own
// append would print them as text); anything that is not a node becomes text.
function append(el, children) {
  for (const c of children) {
    if (c === undefined || c === null || c === false) continue;
    if (Array.isArray(c)) append(el, c);
    else el.append(c instanceof Node ? c : document.createTextNode(typeof c === 'object' ? '' : String(c)));
  }
}

export function put(el, ...children) { append(el, children); return el; }

export function clear(el) { while (el.firstChild) el.firstChild.remove(); return el; }

export function toast(text, kind = '') {
  const box = document.getElementById('toasts');
  const el = h('div.toast', { class: kind, role: kind === 'bad' ? 'alert' : 'status' }, text);
  box.append(el);
  setTimeout(() => el.remove(), kind === 'bad' ? 7000 : 3500);
}

// A modal dialog; resolves with the form's values on submit, null on cancel.
// fields: [{name, label, type, value, required, autocomplete}] or extra nodes.
// validate(values) may return {name, text}: the dialog stays open and says
// why at that field.
export function dialog({ title, body, fields = [], submit = t('common.confirm'), danger = false, validate = null }) {
  return new Promise((resolve) => {
    const inputs = {};
    const msg = h('div.err.small', { role: 'alert' });
    const form = h('form', { method: 'dialog', novalidate: validate ? true : null },
      h('h2', title),
      body ? (body instanceof Node ? body : h('p.muted', { style: { margin: 0 } }, body)) : null,
      fields.map((f) => {
        const input = f.type === 'textarea'
          ? h('textarea', { name: f.name, rows: f.rows || 6, value: f.value || '', 'aria-label': f.label })
          : f.type === 'select'
            ? h('select', { name: f.name, 'aria-label': f.label }, f.options.map(([v, l]) => h('option', { value: v, selected: v === f.value ? true : null }, l)))
            : h('input', { name: f.name, type: f.type || 'text', value: f.value ?? '', required: f.required, autocomplete: f.autocomplete || 'off', placeholder: f.placeholder });
        inputs[f.name] = input;
        return h('label.field', f.label, input);
      }),
      msg,
      h('div.row.end',
        h('button', { type: 'button', value: 'cancel', on: { click: () => { dlg.close(); } } }, t('common.cancel')),
        h('button', { type: 'submit', class: danger ? 'danger solid' : 'primary' }, submit)));
    const dlg = h('dialog', { 'aria-label': title }, form);
    let done = false;
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      const values = {};
      for (const [k, el] of Object.entries(inputs)) { values[k] = el.value; el.removeAttribute('aria-invalid'); }
      const bad = validate ? validate(values) : null;
      if (bad) {
        msg.textContent = bad.text;
        const el = inputs[bad.name];
        if (el) { el.setAttribute('aria-invalid', 'true'); el.focus(); }
        return;
      }
      done = true;
      dlg.close();
      resolve(values);
    });
    dlg.addEventListener('close', () => { dlg.remove(); if (!done) resolve(null); });
    document.body.append(dlg);
    dlg.showModal();
    const first = Object.values(inputs)[0];
    if (first) first.focus();
  });
}

export async function confirmDialog(title, body, submit, danger = true) {
  return (await dialog({ title, body, submit, danger })) !== null;
}

export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const ta = h('textarea', { style: { position: 'fixed', opacity: '0' } }, text);
    document.body.append(ta); ta.select();
    try { document.execCommand('copy'); } catch { /* nothing more to try */ }
    ta.remove();
  }
  toast(t('common.copied'), 'ok');
}

// One CSV cell: quoted when needed, and a text that a spreadsheet would
// take for a formula (= + - @, or a tab or carriage return first) starts
// with a single quote, so that opening the file runs nothing.
export function csvCell(v) {
  if (typeof v === 'number') return String(v);
  let s = v === undefined || v === null ? '' : String(v);
  if (/^[=+\-@\t\r]/.test(s)) s = "'" + s;
  return /[",\n\r]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
}

export function download(name, text, type = 'text/csv;charset=utf-8') {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = h('a', { href: url, download: name });
  document.body.append(a); a.click(); a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

// A button that shows its own busy state while fn runs.
export async function withBusy(button, fn) {
  if (button) { button.disabled = true; button.setAttribute('aria-busy', 'true'); }
  try { return await fn(); } finally {
    if (button) { button.disabled = false; button.removeAttribute('aria-busy'); }
  }
}

export function inlineMsg(text, ok = false) {
  return h('div.inline-msg', { class: ok ? 'ok' : '', role: ok ? 'status' : 'alert' }, text);
}
