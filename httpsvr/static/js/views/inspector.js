// The message inspector: one message's payload as JSON, text, hex or
// base64 (chosen from the payload), its facts, copying, and what changed
// against the previous message of the same topic.
import { h, put, clear, copyText } from '../ui.js';
import { t, fmtTime } from '../i18n.js';
import { payloadOf, kindOf, parseJson, jsonTree, hexDump, toBase64, sizeText, diffPayloads } from '../payload.js';

// msg: {content (string or Uint8Array), timestamp, clientId, username, qos}
// prev: the same shape or null, or a function returning a promise of it.
export function inspector(msg, prev) {
  const p = payloadOf(msg.content);
  const kind = kindOf(p);
  const modes = [];
  if (kind === 'json') modes.push('json');
  if (kind !== 'binary') modes.push('text');
  modes.push('hex', 'base64', 'diff');
  let mode = modes[0];
  const out = h('div.views');
  const tabs = h('div.seg', { role: 'tablist', 'aria-label': t('insp.title') });
  const renderMode = async () => {
    for (const b of tabs.children) b.setAttribute('aria-pressed', b.dataset.mode === mode ? 'true' : 'false');
    clear(out);
    if (mode === 'json') {
      const j = parseJson(p);
      out.append(h('div.payload-box', jsonTree(j.value)));
    } else if (mode === 'text') {
      out.append(h('pre.payload-box', p.text));
    } else if (mode === 'hex') {
      put(out, kind === 'binary' ? h('p.small.muted', t('insp.binary')) : null, h('pre.payload-box', { 'data-testid': 'hex' }, hexDump(p.bytes)));
    } else if (mode === 'base64') {
      out.append(h('pre.payload-box', { 'data-testid': 'base64' }, toBase64(p.bytes)));
    } else {
      out.append(h('p.small.muted', t('common.loading')));
      let pm = typeof prev === 'function' ? await prev() : prev;
      clear(out);
      if (!pm) { out.append(h('p.muted', t('insp.noPrev'))); return; }
      const d = diffPayloads(payloadOf(pm.content), p);
      if (!d.length) { out.append(h('p.muted', t('insp.same'))); return; }
      out.append(h('p.small.muted', `${t('insp.prev')}: ${fmtTime(pm.timestamp)}`),
        h('div.table-wrap', h('table.diff',
          h('thead', h('tr', h('th', t('insp.field')), h('th', t('insp.prev')), h('th', t('insp.curr')))),
          h('tbody', d.map((r) => h('tr', { class: r.kind },
            h('td.mono', r.path), h('td.mono.del', r.before), h('td.mono', { class: r.kind === 'del' ? '' : 'add' }, r.after)))))));
    }
  };
  const label = { json: 'insp.json', text: 'insp.text', hex: 'insp.hex', base64: 'insp.base64', diff: 'insp.diff' };
  for (const m of modes) {
    tabs.append(h('button.small', { type: 'button', role: 'tab', 'data-mode': m, on: { click: () => { mode = m; renderMode(); } } }, t(label[m])));
  }
  const copy = h('button.small', { type: 'button', on: { click: () => copyText(mode === 'hex' ? hexDump(p.bytes, 1 << 20) : mode === 'base64' ? toBase64(p.bytes) : (p.text ?? toBase64(p.bytes))) } }, t('common.copy'));
  const fact = (k, v) => h('div', h('span', t(k)), h('b', v || t('common.none')));
  const el = h('section.inspector', { 'aria-label': t('insp.title'), 'data-testid': 'inspector' },
    h('div.meta',
      fact('insp.time', fmtTime(msg.timestamp)),
      h('div', { 'data-testid': 'size', 'data-bytes': p.bytes.length }, h('span', t('insp.size')), h('b', sizeText(p.bytes.length))),
      fact('insp.qos', msg.qos === undefined ? t('insp.storedQos') : String(msg.qos)),
      fact('insp.client', msg.clientId === '' ? t('msgs.viaApi') : msg.clientId),
      msg.username !== undefined ? fact('insp.user', msg.username) : null),
    h('div.views', h('div.row', tabs, h('span.grow'), copy)),
    out);
  renderMode();
  return el;
}
