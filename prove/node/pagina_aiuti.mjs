// Shared by the page tests and benchmarks: the program over its test transport, headless Chromium, and reading
// the terminal's mirror back from the page.
import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { UTENTE, PASSWORD } from './sshd.mjs';

export const ARGOMENTI_CHROMIUM = [
  '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-quic',
];

// The program serving the page and the bridge on loopback, with its data in `casa`; `ambiente` adds to its
// environment and `suApri` receives each address the program asks to open in the system browser.
export async function avviaGuscio(eseguibile, casa, { ambiente = {}, suApri = null } = {}) {
  const token = randomBytes(24).toString('hex');
  const env = { ...process.env, ...ambiente, HOME: casa, XDG_DATA_HOME: join(casa, 'dati') };
  mkdirSync(env.XDG_DATA_HOME, { recursive: true });
  delete env.DISPLAY;
  const figlio = spawn(eseguibile, ['--prova-ponte', token], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const porta = await new Promise((ok, ko) => {
    const timer = setTimeout(() => ko(new Error('the shell did not report its port')), 20000);
    createInterface({ input: figlio.stdout }).on('line', (riga) => {
      const m = JSON.parse(riga);
      if (m.apri_url && suApri) suApri(m.apri_url);
      if (m.porta) {
        clearTimeout(timer);
        ok(m.porta);
      }
    });
    figlio.on('exit', (codice) => ko(new Error(`the shell ended with ${codice}`)));
  });
  const base = `http://127.0.0.1:${porta}`;
  const ponte = await (await fetch(`${base}/__tessivar/ponte.js?token=${token}`)).text();
  return { figlio, base, ponte, ferma: () => figlio.kill() };
}

export function lanciaChromium() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: ARGOMENTI_CHROMIUM });
}

// A page of its own context, with the system language and colour scheme given.
export async function apriPagina(browser, guscio, { locale = 'en-US', colorScheme = 'dark', viewport = { width: 1100, height: 700 } } = {}) {
  const contesto = await browser.newContext({ locale, colorScheme, viewport });
  const pagina = await contesto.newPage();
  pagina.on('pageerror', (e) => console.log(`     page error: ${e.message}`));
  await pagina.addInitScript({ content: guscio.ponte });
  await pagina.goto(`${guscio.base}/`);
  return pagina;
}

// The text of the rows in view of the active tab's screen, as the page's mirror holds it.
export function testoSchermo(pagina) {
  return pagina.evaluate(() => {
    const s = window.__S.schede.find((x) => x.id === window.__S.attiva);
    if (!s || !s.schermo) return '';
    const sc = s.schermo;
    return sc.celle
      .map((c, y) => {
        let r = '';
        for (let x = 0; x < sc.colonne; x++) {
          if (c[x * 4 + 3] & 32) continue;
          r += c[x * 4] ? String.fromCodePoint(c[x * 4]) : ' ';
          const e = sc.extra[y] && sc.extra[y].get(x);
          if (e) r += e;
        }
        return r.trimEnd();
      })
      .join('\n');
  });
}

// Polls `condizione` until it holds (answering its value); `ms` is a guard against a hang, not a pace.
export async function attendi(condizione, ms = 60000, passo = 50) {
  const fine = Date.now() + ms;
  for (;;) {
    const v = await condizione();
    if (v) return v;
    if (Date.now() > fine) return v;
    await new Promise((r) => setTimeout(r, passo));
  }
}

export const dialogoAperto = (p) => p.evaluate(() => document.querySelector('#dialogo').open);
export const testoDialogo = (p) => p.evaluate(() => (document.querySelector('#dialogo').open ? document.querySelector('#dialogo').innerText : ''));

// Answers the questions of an open as they come, until a tab is live or closed (only the active tab with
// `soloAttiva`): trusts the host key (its question starts with `host`; `alHost` sees it first) and types the test
// user's password. Returns their kinds in order; an unexpected dialog goes to `verifica` and ends the answers.
export async function rispondiDomande(p, { host, verifica, alHost = async () => {}, soloAttiva = false }) {
  const domande = [];
  for (;;) {
    const c = await attendi(() => p.evaluate((solo) => document.querySelector('#dialogo').open ||
      window.__S.schede.some((s) => (!solo || s.id === window.__S.attiva) && (s.vivo || s.chiusa)), soloAttiva));
    if (!c || !(await dialogoAperto(p))) break;
    const testo = await testoDialogo(p);
    if (testo.startsWith(host)) {
      await alHost(testo);
      await p.click('#dialogo .btn.primario');
      domande.push('host');
    } else if (testo.includes(`${UTENTE}@127.0.0.1`)) {
      await p.fill('#dialogo input[type=password]', PASSWORD);
      await p.keyboard.press('Enter');
      domande.push('password');
    } else {
      verifica(false, `an unexpected dialog: ${testo}`);
      break;
    }
    await attendi(async () => (await testoDialogo(p)) !== testo);
  }
  return domande;
}
