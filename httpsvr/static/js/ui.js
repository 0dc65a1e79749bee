// Small DOM helpers: an element builder, toasts, dialogs and copying.
import { t } from './i18n.js';

// h('div.cls#id', {attrs, on: {click}}, ...children)
export function h(spec, attrs, ...children) {
  if (attrs === null || typeof attrs !== 'object' || attrs instanceof Node || Array.isArray(attrs)) {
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
    if (k === 'on') { for (const [ev, fn] of Object.entries(v)) el.addEventListener(ev, fn); }
    else if (k === 'class') el.className += (el.className ? ' ' : '') + v;
    else if (k === 'style' && typeof v === 'object') Object.assign(el.style, v);
    else if (k === 'value') el.value = v;
    else if (k === 'checked') el.checked = !!v;
    else if (k === 'text') el.textContent = v;
    else el.setAttribute(k, v === true ? '' : String(v));
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children) {
    if (c === undefined || c === null || c === false) continue;
    if (Array.isArray(c)) append(el, c);
    else el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
}

export function clear(el) { while (el.firstChild) el.firstChild.remove(); return el; }

export function toast(text, kind = '') {
  const box = document.getElementById('toasts');
  const el = h('div.toast', { class: kind, role: kind === 'bad' ? 'alert' : 'status' }, text);
  box.append(el);
  setTimeout(() => el.remove(), kind === 'bad' ? 7000 : 3500);
}

// A modal dialog; resolves with the form's values on submit, null on cancel.
// fields: [{name, label, type, value, required, autocomplete}] or extra nodes.
export function dialog({ title, body, fields = [], submit = t('common.confirm'), danger = false }) {
  return new Promise((resolve) => {
    const inputs = {};
    const msg = h('div.err.small', { role: 'alert' });
    const form = h('form', { method: 'dialog' },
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
      for (const [k, el] of Object.entries(inputs)) values[k] = el.value;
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
