// The user's own account: change the password; theme and language.
import { api, auth, errorText } from '../api.js';
import { t, getLang, setLang } from '../i18n.js';
import { h, clear, withBusy, inlineMsg } from '../ui.js';
import { themeChoice, setTheme } from '../nav.js';

export function render(main) {
  const pw1 = h('input#acc-new', { type: 'password', autocomplete: 'new-password', required: true });
  const pw2 = h('input#acc-repeat', { type: 'password', autocomplete: 'new-password', required: true });
  const msg = h('div', { 'aria-live': 'polite' });
  const btn = h('button.primary', { type: 'submit' }, t('common.save'));
  const form = h('form.panel', { 'aria-label': t('acc.change') },
    h('header', h('h2', t('acc.change'))),
    h('div.body.stack', h('p.muted', { style: { margin: 0 } }, t('acc.user', { name: auth.user })),
      h('label.field', t('acc.new'), pw1), h('label.field', t('acc.repeat'), pw2), h('div.row', btn), msg));
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    clear(msg);
    if (!pw1.value) { msg.append(inlineMsg(t('acc.empty'))); return; }
    if (pw1.value !== pw2.value) { msg.append(inlineMsg(t('acc.mismatch'))); return; }
    await withBusy(btn, async () => {
      try {
        await api('POST', 'users', { body: { username: auth.user, password: pw1.value } });
        pw1.value = ''; pw2.value = '';
        sessionStorage.removeItem('quro.defaultPassword');
        msg.append(inlineMsg(t('acc.done'), true));
      } catch (e) { msg.append(inlineMsg(errorText(e))); }
    });
  });
  const theme = h('select#acc-theme', { 'aria-label': t('acc.theme') },
    [['auto', 'acc.auto'], ['light', 'acc.light'], ['dark', 'acc.dark']].map(([v, k]) => h('option', { value: v, selected: themeChoice() === v ? true : null }, t(k))));
  theme.addEventListener('change', () => { setTheme(theme.value); location.reload(); });
  const lang = h('select#acc-lang', { 'aria-label': t('acc.lang') },
    [['en', 'English'], ['zh', '中文']].map(([v, l]) => h('option', { value: v, selected: getLang() === v ? true : null }, l)));
  lang.addEventListener('change', () => { setLang(lang.value); location.reload(); });
  main.append(h('div.page-title', h('h1', t('acc.title'))),
    h('div.stack', { style: { maxWidth: '520px' } }, form,
      h('section.panel', { 'aria-label': t('acc.prefs') }, h('header', h('h2', t('acc.prefs'))),
        h('div.body.row', h('label.field.grow', t('acc.theme'), theme), h('label.field.grow', t('acc.lang'), lang)))));
}
