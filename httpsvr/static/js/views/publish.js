// Publishing from the browser: a topic of the user's own, a payload editor
// that checks JSON, QoS and retain, the outcome, and the last ten
// publications of this browser, replayable.
import { api, auth, errorText, ApiError } from '../api.js';
import { t, fmtTime } from '../i18n.js';
import { h, clear, withBusy } from '../ui.js';
import { livePublish, liveState } from '../live.js';
import { loadTopics } from './explorer.js';
import { link } from '../nav.js';

const historyKey = () => `quro.pubHistory.${auth.user}`;
// The entries kept in this browser, each checked: a wrong shape is dropped.
function loadHistory() {
  let list;
  try { list = JSON.parse(localStorage.getItem(historyKey())); } catch { list = null; }
  if (!Array.isArray(list)) return [];
  return list.filter((e) => e && typeof e.topic === 'string' && typeof e.payload === 'string')
    .map((e) => ({ topic: e.topic, payload: e.payload, qos: [0, 1, 2].includes(e.qos) ? e.qos : 0, retain: e.retain === true, at: typeof e.at === 'number' ? e.at : 0 }));
}
function saveHistory(list) { localStorage.setItem(historyKey(), JSON.stringify(list.slice(0, 10))); }

// Publishes one message: over HTTP, or over the live connection when it is
// to be retained (the HTTP route never sets RETAIN). Returns {ms, via}.
export async function publishMessage(topic, payload, qos, retain = false) {
  const t0 = performance.now();
  if (retain) {
    if (liveState() !== 'online') throw new Error('retain-offline');
    await livePublish(topic, payload, qos, true);
    return { ms: Math.round(performance.now() - t0), via: 'mqtt' };
  }
  await api('POST', 'broker/publish', { body: { topic, payload, qos } });
  return { ms: Math.round(performance.now() - t0), via: 'http' };
}

export function render(main, { query }) {
  const topicSel = h('select#pub-topic', { 'aria-label': t('pub.topic') });
  const payload = h('textarea.editor#pub-payload', { rows: 10, spellcheck: 'false', 'aria-describedby': 'pub-check' });
  const check = h('div.small#pub-check', { 'aria-live': 'polite' });
  const qosSel = h('select#pub-qos', { 'aria-label': t('pub.qos') }, [0, 1, 2].map((q) => h('option', { value: q, selected: q === 1 ? true : null }, `QoS ${q}`)));
  const retain = h('input#pub-retain', { type: 'checkbox' });
  const sendBtn = h('button.primary', { type: 'submit' }, t('pub.send'));
  const outcome = h('div', { 'aria-live': 'polite', 'data-testid': 'publish-outcome' });
  const histBox = h('div.history');

  const validate = () => {
    const s = payload.value.trim();
    clear(check);
    if (!s) return true;
    if (s[0] === '{' || s[0] === '[') {
      try { JSON.parse(s); check.append(h('span.okc', '✓ ' + t('pub.jsonOk'))); return true; } catch (e) {
        check.append(h('span.err', t('pub.jsonBad', { e: e.message.replace(/^JSON\.parse: /, '') }))); return false;
      }
    }
    check.append(h('span.muted', t('pub.text')));
    return true;
  };
  payload.addEventListener('input', validate);
  const fmtBtn = h('button.small', { type: 'button', on: { click: () => { try { payload.value = JSON.stringify(JSON.parse(payload.value), null, 2); validate(); } catch { validate(); } } } }, t('pub.format'));

  const form = h('form.panel', { 'aria-label': t('pub.title') },
    h('header', h('h2', t('pub.title'))),
    h('div.body.stack',
      h('label.field', t('pub.topic'), topicSel),
      h('div.field', h('div.row', h('label.small.muted', { for: 'pub-payload' }, t('pub.payload')), h('span.grow'), fmtBtn), payload),
      check,
      h('div.row', h('label.field', t('pub.qos'), qosSel), h('label.check', { style: { alignSelf: 'flex-end', paddingBottom: '6px' } }, retain, t('pub.retain')), h('span.grow'), h('div', { style: { alignSelf: 'flex-end' } }, sendBtn)),
      h('p.small.muted', { style: { margin: 0 } }, t('pub.stored')),
      outcome));
  main.append(h('div.page-title', h('h1', t('pub.title'))),
    h('div.publish', form, h('section.panel', { 'aria-label': t('pub.history') }, h('header', h('h2', t('pub.history'))), h('div.body', histBox))));

  const drawHistory = () => {
    clear(histBox);
    const list = loadHistory();
    if (!list.length) { histBox.append(h('p.muted', t('pub.noHistory'))); return; }
    histBox.append(h('ul', list.map((e) => h('li',
      h('div.h-main', h('div.mono', e.topic), h('div.small.muted', `${fmtTime(e.at)} · QoS ${e.qos}${e.retain ? ' · retain' : ''} · ${e.payload.replace(/\s+/g, ' ').slice(0, 60)}`)),
      h('button.small', { type: 'button', on: { click: () => { topicSel.value = e.topic; payload.value = e.payload; qosSel.value = String(e.qos); retain.checked = !!e.retain; validate(); send(); } } }, t('pub.replay'))))));
  };

  async function send() {
    clear(outcome);
    if (!validate()) return;
    const topic = topicSel.value;
    if (!topic) return;
    const entry = { topic, payload: payload.value, qos: Number(qosSel.value), retain: retain.checked, at: Math.floor(Date.now() / 1000) };
    await withBusy(sendBtn, async () => {
      try {
        const r = await publishMessage(entry.topic, entry.payload, entry.qos, entry.retain);
        outcome.append(h('div.outcome.ok', { role: 'status' }, t(r.via === 'mqtt' ? 'pub.okMqtt' : 'pub.ok', { ms: r.ms })));
        saveHistory([entry, ...loadHistory().filter((x) => !(x.topic === entry.topic && x.payload === entry.payload && x.qos === entry.qos && !!x.retain === entry.retain))]);
        drawHistory();
      } catch (e) {
        let text;
        if (e instanceof ApiError && e.kind === 'denied') text = t('pub.denied', { topic });
        else if (e && e.message === 'retain-offline') text = t('pub.retainNeedsLive');
        else text = errorText(e);
        outcome.append(h('div.outcome.bad', { role: 'alert' }, text));
      }
    });
  }
  form.addEventListener('submit', (ev) => { ev.preventDefault(); send(); });

  (async () => {
    try {
      const topics = await loadTopics();
      if (!topics.length) {
        form.querySelector('.body').prepend(h('div.inline-msg', t('pub.noTopics'), ' ', h('a', { href: link('explorer') }, t('topics.register'))));
        sendBtn.disabled = true;
      }
      for (const tp of topics) topicSel.append(h('option', { value: tp.name }, tp.name));
      const want = query.get('topic');
      if (want && topics.some((x) => x.name === want)) topicSel.value = want;
    } catch (e) {
      outcome.append(h('div.outcome.bad', { role: 'alert' }, errorText(e)));
    }
  })();
  drawHistory();
  validate();
}
