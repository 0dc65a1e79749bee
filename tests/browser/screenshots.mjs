// Screenshots of every view at 1280x800 and 390x844, light and dark,
// English and Chinese, into tests/browser/screenshots/ (not a test: for
// looking at the console). Usage: node screenshots.mjs [view...]; the broker
// is QURO_BIN, else build-release/src/quro (as scripts/run.sh builds it).
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { Broker, MqttClient, CHROMIUM, REPO_ROOT } from './harness.mjs';

const outDir = path.join(REPO_ROOT, 'tests/browser/screenshots');
fs.mkdirSync(outDir, { recursive: true });
const only = process.argv.slice(2);

const broker = await new Broker().start();
try {
  const admin = await broker.login('quro', 'wexhalm');
  await broker.api('PUT', 'users', { token: admin, body: [{ username: 'alice', password: 'alice-pw' }, { username: 'sensor-7', password: 'x' }] });
  const alice = await broker.login('alice', 'alice-pw');
  for (const name of ['home/livingroom/temperature', 'home/livingroom/humidity', 'home/kitchen/power', 'garage/door', 'garage/camera/snapshot']) {
    await broker.api('PUT', 'topics', { token: alice, body: { name, description: name.includes('door') ? 'Reed switch on the garage door' : '' } });
  }
  const dev = await MqttClient.connect(broker.port, { clientId: 'esp32-livingroom', username: 'alice', password: 'alice-pw' });
  for (let i = 0; i < 30; i++) {
    await dev.publish('alice/home/livingroom/temperature', JSON.stringify({ temp: 20 + Math.sin(i / 4) * 2, unit: 'C', battery: 97 - i, rssi: -60 - (i % 5) }), 1);
    await dev.publish('alice/home/livingroom/humidity', String(40 + (i % 7)), 1);
  }
  await dev.publish('alice/garage/door', 'closed', 1);
  await dev.publish('alice/garage/camera/snapshot', Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0xff, 0xfe]), 1);
  const dash = await broker.api('PUT', 'projects', {
    token: alice, body: {
      name: 'Living room', description: 'Temperature and humidity', content: JSON.stringify({
        version: 1, widgets: [
          { id: 'a', type: 'value', title: 'Temperature', topic: 'alice/home/livingroom/temperature', path: 'temp', unit: '°C', window: 3600 },
          { id: 'b', type: 'gauge', title: 'Humidity', topic: 'alice/home/livingroom/humidity', path: '', unit: '%', min: 0, max: 100, window: 3600 },
          { id: 'c', type: 'chart', title: 'Temperature, last hour', topic: 'alice/home/livingroom/temperature', path: 'temp', window: 3600 },
          { id: 'd', type: 'log', title: 'Garage door', topic: 'alice/garage/door', path: '', window: 86400 },
          { id: 'e', type: 'button', title: 'Door', topic: 'alice/garage/door', label: 'Close door', payload: 'close', qos: 1 },
        ],
      }),
    },
  });
  const dashId = dash.env.data;

  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
  const shots = [
    ['login', 'alice', null],
    ['explorer', 'alice', '#/explorer'],
    ['topic', 'alice', '#/explorer/alice%2Fhome%2Flivingroom%2Ftemperature?w=1h', async (page) => { await page.locator('tr.clickable').first().click(); await page.waitForSelector('[data-testid=inspector]'); }],
    ['publish', 'alice', '#/publish'],
    ['dashboards', 'alice', '#/dashboards'],
    ['dashboard', 'alice', `#/dashboards/${dashId}`],
    ['clients', 'quro', '#/clients'],
    ['users', 'quro', '#/users'],
    ['account', 'alice', '#/account'],
  ];
  for (const [name, user, hash, extra] of shots) {
    if (only.length && !only.includes(name)) continue;
    const token = user === 'quro' ? admin : alice;
    for (const [w, hgt] of [[1280, 800], [390, 844]]) {
      for (const theme of ['light', 'dark']) {
        for (const lang of ['en', 'zh']) {
          const ctx = await browser.newContext({ viewport: { width: w, height: hgt }, locale: lang === 'zh' ? 'zh-CN' : 'en-US' });
          await ctx.addInitScript(([th, lg, u, tk]) => {
            localStorage.setItem('quro.theme', th); localStorage.setItem('quro.lang', lg);
            if (tk) { localStorage.setItem('quro.user', u); localStorage.setItem('quro.token', tk); }
          }, [theme, lang, user, hash ? token : '']);
          const page = await ctx.newPage();
          await page.goto(broker.url + '/' + (hash || ''));
          await page.waitForTimeout(900);
          if (extra) await extra(page);
          await page.waitForTimeout(300);
          await page.screenshot({ path: path.join(outDir, `${name}-${w}-${theme}-${lang}.png`), fullPage: false });
          await ctx.close();
        }
      }
    }
  }
  await browser.close();
  dev.close();
} finally {
  await broker.stop();
}
console.log('screenshots in', outDir);
