// The account box in headless Chromium over the test transport, against the real core, the keyring of the
// session, the OpenID Connect provider and the sync server tessivar-sync on loopback; a scripted browser signs in
// when the core asks to open the provider's address. First device: signed out, sign in, the vault created with its
// recovery code shown once, the devices listed, a synchronisation, the pill, sign out; another account signed in there, its local data
// removed. Second device: the vault locked, a
// wrong password refused, opened with the recovery code, the first device revoked, sign out. Each device signs
// out before the next starts: both share the session's keyring, where the saved sign-in lives. The second device
// also meets the sync server stopped at sign-in (signed in, with the error), its revocation from the first device
// (linked again from the box) and an index rolled back by the operator (the alarm, reaching the pill through the
// sync event of a background round). Screenshots of the box in both themes and languages go to the folder given.
// Usage: node conto_chromium.mjs <tessivar executable> <tessivar-sync executable> <folder for the screenshots>
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { avviaGuscio, lanciaChromium, apriPagina, attendi, dialogoAperto, testoDialogo } from './pagina_aiuti.mjs';

const [eseguibile, serverSync, artefatti] = process.argv.slice(2);
const qui = dirname(fileURLToPath(import.meta.url));
mkdirSync(artefatti, { recursive: true });
let tuttoBene = true;

function verifica(condizione, testo) {
  console.log(`${condizione ? 'ok  ' : 'FAIL'} conto ${testo}`);
  if (!condizione) tuttoBene = false;
  return condizione;
}

// A peer started on loopback that prints one line beginning with `prefisso` once it listens; the rest of the line.
function avviaPari(comando, argomenti, prefisso) {
  const figlio = spawn(comando, argomenti, { stdio: ['ignore', 'pipe', 'inherit'] });
  const valore = new Promise((ok, ko) => {
    const timer = setTimeout(() => ko(new Error(`${comando} did not start`)), 90000);
    createInterface({ input: figlio.stdout }).on('line', (riga) => {
      if (!riga.startsWith(prefisso)) return;
      clearTimeout(timer);
      ok(riga.slice(prefisso.length));
    });
    figlio.on('exit', (codice) => ko(new Error(`${comando} ended with ${codice}`)));
  });
  return { figlio, valore };
}

// The system browser: signs `utente` in at the provider and lands on the core's loopback listener.
const chi = { utente: 'anna' };
function browserDiSistema() {
  return (url) => {
    const b = spawn('node', [join(qui, 'accesso_browser.mjs'), url, '--utente', chi.utente], { stdio: 'inherit' });
    b.on('exit', (codice) => { if (codice !== 0) console.log(`     the scripted browser ended with ${codice}`); });
  };
}

const chiuso = (p) => attendi(async () => !(await dialogoAperto(p)));
const aperto = (p) => attendi(() => dialogoAperto(p));
const statoBox = (p) => p.evaluate(() => document.querySelector('#riquadro-account .stato-cassaforte')?.dataset.stato ?? '');
const testoBox = (p) => p.evaluate(() => document.querySelector('#riquadro-account')?.innerText ?? '');
const pillola = (p) => p.evaluate(() => {
  const e = document.querySelector('#stato-sync');
  return { testo: e.textContent, classe: e.className, titolo: e.title };
});
const avvisi = (p) => p.evaluate(() => [...document.querySelectorAll('#avvisi .avviso')].map((a) => a.textContent));
const allarme = (p) => p.evaluate(() => {
  const a = document.querySelector('#dialogo .allarme');
  return a && !a.hidden ? a.textContent : '';
});
const clicBox = (p, testo) => p.click(`#riquadro-account button:has-text("${testo}")`);
const clicDialogo = (p, testo) => p.click(`#dialogo button:has-text("${testo}")`);

async function foto(p, nome) {
  await p.waitForTimeout(200);
  await p.locator('#riquadro-account').screenshot({ path: join(artefatti, `${nome}.png`) });
}

// The box in the page's light theme and, switched live, in the dark one: `nome`-light.png and `nome`-dark.png.
async function fotoDueTemi(p, nome) {
  await foto(p, `${nome}-light`);
  await p.emulateMedia({ colorScheme: 'dark' });
  await foto(p, `${nome}-dark`);
  await p.emulateMedia({ colorScheme: 'light' });
}

// The welcome of a first start, when shown, is answered "without an account"; the box is then reached from the side bar.
async function impostazioni(p) {
  await attendi(() => p.evaluate(() => Boolean(window.__S && document.querySelector('#lato button'))), 20000);
  if (await attendi(() => dialogoAperto(p), 3000)) {
    await p.click('#dialogo .piede .btn:not(.primario)');
    await chiuso(p);
  }
  await p.click('#lato button:nth-child(4)');
  await p.waitForSelector('#riquadro-account h2');
}

// A background round after a local change, with the sync server stopped: the pill turns to the error with its
// text as tooltip; with the server back, the next round returns it to Synced without tooltip.
async function pillolaDopoErrore(p) {
  const salvaSnippet = (nome) => p.evaluate((n) => window.__TESSIVAR__.invoke('snippet_salva', { m: { name: n, command: 'uptime', id: null, group: null } }), nome);
  await fermaServer();
  await salvaSnippet('uno');
  const errore = await attendi(async () => {
    const x = await pillola(p);
    return x.testo === 'Sync stopped' && x.classe === 'pillola male' && x.titolo !== '';
  }, 20000);
  verifica(errore, 'a failed background round: the pill says Sync stopped, with the reason as tooltip');
  await avviaServer();
  await salvaSnippet('due');
  const pulita = await attendi(async () => {
    const x = await pillola(p);
    return x.testo === 'Synced' && x.classe === 'pillola ok' && x.titolo === '';
  }, 20000);
  verifica(pulita, 'the next clean round returns the pill to Synced without tooltip');
}

// Signing out after its confirmation: the box and the pill are back to signed out.
async function esci(p, locale) {
  await p.click('#riquadro-account .utente-conto .btn');
  await aperto(p);
  await p.click('#dialogo .piede .btn.pericolo');
  verifica(await attendi(async () => (await statoBox(p)) === '' && (await pillola(p)).testo === locale, 30000), `signing out returns the box to signed out (${locale})`);
}

// First device: signed out, then signed in, the vault created; answers the recovery code that was shown.
async function primoDispositivo(p) {
  await impostazioni(p);
  verifica((await testoBox(p)).includes('Sign in with your account') && (await pillola(p)).testo === 'Local', 'signed out: the box invites to sign in, the pill says Local');
  await foto(p, 'conto-fuori-en-dark');

  await clicBox(p, 'Sign in');
  verifica(await attendi(async () => (await statoBox(p)) === 'da_creare', 30000), 'signed in without a vault: the box offers to create one');
  verifica((await testoBox(p)).includes('anna@esempio.test'), 'the user is shown with the e-mail');
  verifica((await pillola(p)).testo === 'Locked', 'the pill says Locked before the vault exists');
  await foto(p, 'conto-da-creare-en-dark');

  await clicBox(p, 'Create');
  await aperto(p);
  for (const [nuova, ripeti, caso] of [['123456789', '123456789', '9 characters'], ['abcdefghij', 'abcdefghik', 'two passwords that differ']]) {
    await p.fill('#dialogo [name=p]', nuova);
    await p.fill('#dialogo [name=r]', ripeti);
    await p.click('#dialogo button[type=submit]');
    verifica(await attendi(async () => (await allarme(p)).includes('do not match')), `${caso}: the creation form stays open`);
  }
  const password = 'una password lunga';
  await p.fill('#dialogo [name=p]', password);
  await p.fill('#dialogo [name=r]', password);
  await p.click('#dialogo button[type=submit]');
  await p.waitForSelector('#dialogo #codice-recupero');
  await p.keyboard.press('Escape');
  await chiuso(p);
  await p.waitForTimeout(300);
  verifica((await statoBox(p)) === 'da_creare', 'Escape on the recovery code drops the prepared vault');
  await clicBox(p, 'Create');
  await aperto(p);
  await p.fill('#dialogo [name=p]', password);
  await p.fill('#dialogo [name=r]', password);
  await p.click('#dialogo button[type=submit]');
  await p.waitForSelector('#dialogo #codice-recupero');
  const codice = await p.textContent('#codice-recupero');
  const pulsante = '#dialogo .piede .btn.primario';
  const disabilitato = () => p.$eval(pulsante, (b) => b.disabled);
  verifica(codice.length > 10 && (await disabilitato()), 'the recovery code is shown and create waits for the tick');
  await p.check('#dialogo input[type=checkbox]');
  const dopoSpunta = await disabilitato();
  await p.uncheck('#dialogo input[type=checkbox]');
  verifica(!dopoSpunta && (await disabilitato()), 'ticking enables create, unticking disables it again');
  await p.check('#dialogo input[type=checkbox]');
  await p.waitForTimeout(150);
  await p.locator('#dialogo').screenshot({ path: join(artefatti, 'conto-codice-en-dark.png') });
  await p.click(pulsante);
  verifica(await attendi(async () => (await statoBox(p)) === 'pronta', 30000), 'the vault is created and open');
  verifica(await attendi(async () => (await pillola(p)).testo === 'Synced' && (await pillola(p)).classe === 'pillola ok'), 'the pill says Synced in the ok style');
  verifica((await p.$('#codice-recupero')) === null && !(await p.content()).includes(codice), 'the recovery code is gone from the page');
  await foto(p, 'conto-pronta-en-dark');

  await clicBox(p, 'Sync');
  verifica(await attendi(async () => (await avvisi(p)).some((a) => /^Synced: \d+ received, \d+ sent$/.test(a))), 'synchronising reports what it received and sent');

  await pillolaDopoErrore(p);

  await clicBox(p, 'Devices');
  await aperto(p);
  const righe = await p.$$eval('#dialogo .voce', (v) => v.map((x) => x.innerText));
  verifica(righe.length === 1 && righe[0].includes('this one') && (await p.$$('#dialogo .voce .btn.pericolo')).length === 1, 'the devices list shows this device, revocable');
  await p.locator('#dialogo').screenshot({ path: join(artefatti, 'conto-dispositivi-en-dark.png') });
  await clicDialogo(p, 'Close');
  await chiuso(p);
  await esci(p, 'Local');

  chi.utente = 'bruno';
  await clicBox(p, 'Sign in');
  verifica(await attendi(async () => (await statoBox(p)) === 'altro_account', 30000), "another account on this device: only removing the local data is offered");
  verifica((await pillola(p)).classe === 'pillola male', 'the pill shows the error style');
  await p.setViewportSize({ width: 560, height: 700 });
  await foto(p, 'conto-altro-en-dark-stretta');
  await p.setViewportSize({ width: 1100, height: 700 });
  await clicBox(p, 'Remove');
  await aperto(p);
  await p.click('#dialogo .piede .btn.pericolo');
  verifica(await attendi(async () => (await statoBox(p)) === 'da_creare', 30000), 'the local data removed, the new account can create its vault');
  await esci(p, 'Local');
  chi.utente = 'anna';
  return { password, codice };
}

// Second device, in Italian and the light theme: signed in while the sync server is down, locked, a wrong password
// refused, the recovery code; revoked from the first device and linked again; the first device revoked; an alarm.
async function secondoDispositivo(p, pA, { password, codice }) {
  await impostazioni(p);
  await fermaServer();
  await clicBox(p, 'Accedi');
  verifica(await attendi(async () => (await statoBox(p)) === 'fuori', 30000), 'signed in with the sync server down: the box shows the signed-in user without a vault state');
  verifica((await testoBox(p)).includes('Server della cassaforte non raggiungibile') && (await testoBox(p)).includes('anna@esempio.test'),
    'the box says why, as text beside the user');
  await fotoDueTemi(p, 'conto-fuori-errore-it');
  await avviaServer();
  await clicBox(p, 'Riprova');
  verifica(await attendi(async () => (await statoBox(p)) === 'bloccata', 30000), 'the same account on a second device, once the server is back: the vault is locked');
  verifica((await pillola(p)).testo === 'Bloccata', 'the pill says Bloccata');
  await foto(p, 'conto-bloccata-it-light');

  await clicBox(p, 'Apri');
  await aperto(p);
  await p.fill('#dialogo [name=p]', 'sbagliata davvero');
  await p.click('#dialogo button[type=submit]');
  await chiuso(p);
  verifica(await attendi(async () => (await avvisi(p)).length > 0 && (await statoBox(p)) === 'bloccata'), 'a wrong password leaves the vault locked with an error notice');

  await clicBox(p, 'Usa il codice di recupero');
  await aperto(p);
  await p.fill('#dialogo [name=c]', codice);
  await p.click('#dialogo button[type=submit]');
  verifica(await attendi(async () => (await statoBox(p)) === 'pronta', 30000), 'the recovery code opens the vault');
  await foto(p, 'conto-pronta-it-light');

  await revocaSecondoDalPrimo(pA);
  await clicBox(p, 'Sincronizza');
  verifica(await attendi(async () => (await statoBox(p)) === 'serve_dispositivo', 30000), 'revoked from the first device: the box asks to link this device');
  verifica((await pillola(p)).testo === 'Bloccata' && (await p.$$('#riquadro-account .stato-cassaforte button')).length === 1,
    'the pill says Bloccata and Collega is the only action');
  await fotoDueTemi(p, 'conto-serve-it');
  await esci(pA, 'Local');
  await clicBox(p, 'Collega');
  verifica(await attendi(async () => (await statoBox(p)) === 'bloccata', 30000), 'linking again from the box: the vault is locked, as on a new device');
  await clicBox(p, 'Apri');
  await aperto(p);
  await p.fill('#dialogo [name=p]', password);
  await p.click('#dialogo button[type=submit]');
  verifica(await attendi(async () => (await statoBox(p)) === 'pronta', 30000), 'the password opens it again');

  await clicBox(p, 'Dispositivi');
  await aperto(p);
  verifica((await p.$$('#dialogo .voce')).length === 3, 'both devices are listed, and the revoked one');
  const altro = p.locator('#dialogo .voce', { hasNotText: 'questo' }).filter({ hasNotText: 'Revocato' });
  const nomeAltro = await altro.locator('b').textContent();
  await altro.locator('.btn.pericolo').click();
  await attendi(async () => (await testoDialogo(p)).includes(nomeAltro) && (await testoDialogo(p)).includes('Revocare'));
  await p.click('#dialogo .piede .btn.pericolo');
  await chiuso(p);
  await p.waitForTimeout(300);
  await clicBox(p, 'Dispositivi');
  await aperto(p);
  const revocati = p.locator('#dialogo .voce', { hasNotText: 'questo' });
  verifica((await revocati.count()) === 2 && (await revocati.locator('.btn').count()) === 0 &&
    (await revocati.allInnerTexts()).every((x) => x.includes('Revocato')), 'the revoked devices are marked and have no revoke button');
  await p.locator('#dialogo').screenshot({ path: join(artefatti, 'conto-dispositivi-it-light.png') });
  await clicDialogo(p, 'Chiudi');
  await chiuso(p);

  await allarmeDaIndice(p);
  await esci(p, 'Locale');
  await foto(p, 'conto-fuori-it-light');
}

// The first device, signed in again, revokes the second from its devices list.
async function revocaSecondoDalPrimo(pA) {
  await clicBox(pA, 'Sign in');
  verifica(await attendi(async () => (await statoBox(pA)) === 'pronta', 30000), 'the first device signed in again: its vault is open');
  await clicBox(pA, 'Devices');
  await aperto(pA);
  await pA.locator('#dialogo .voce', { hasNotText: 'this one' }).locator('.btn.pericolo').click();
  await attendi(async () => (await testoDialogo(pA)).includes('Revoke'));
  await pA.click('#dialogo .piede .btn.pericolo');
  await chiuso(pA);
}

// The operator rolls the index back; a background round, woken by a local change, meets it: the sync event turns
// the pill to the error with no call from the page, and the box, once refreshed, shows the alarm.
async function allarmeDaIndice(p) {
  const invoca = (nome, argomenti) => p.evaluate(([n, a]) => window.__TESSIVAR__.invoke(n, a), [nome, argomenti]);
  const snippet = (nome) => invoca('snippet_salva', { m: { name: nome, command: 'id', id: null, group: null } });
  await snippet('tre');
  await invoca('cassaforte_sincronizza', {});  // one more upload, so that there is an index to go back to
  execFileSync(serverSync, ['admin', '--archivio', `sqlite:${join(cartella, 'sync.db')}`, 'riporta-indice', 'anna', '1']);
  await snippet('quattro');
  verifica(await attendi(async () => {
    const x = await pillola(p);
    return x.testo === 'Sync ferma' && x.classe === 'pillola male' && x.titolo.includes('manomissione');
  }, 20000), 'the alarm of a background round reaches the pill through the sync event');
  await clicBox(p, 'Sincronizza');
  verifica(await attendi(async () => (await statoBox(p)) === 'allarme', 30000), 'the box shows the alarm');
  verifica((await p.$$('#riquadro-account .stato-cassaforte button')).length === 1 && (await testoBox(p)).includes('Apri'),
    'in the alarm only opening with the password is offered');
  await fotoDueTemi(p, 'conto-allarme-it');
  await p.locator('#stato-sync').screenshot({ path: join(artefatti, 'conto-pillola-allarme-it-light.png') });
  await p.setViewportSize({ width: 560, height: 700 });
  await foto(p, 'conto-allarme-it-light-stretta');
  await p.setViewportSize({ width: 1100, height: 700 });
}

const cartella = mkdtempSync(join(tmpdir(), 'tessivar-conto-'));
const provider = avviaPari('node', [join(qui, 'provider_oidc.mjs'), '--porta', '0'], 'issuer ');
let server;
let issuer;
let portaServer = '0';
// The sync server on its storage; started again after a stop, on the same port.
async function avviaServer() {
  server = avviaPari(serverSync, ['--issuer', issuer, '--pubblico', 'https://sync.tessivar.test', '--ascolta', `127.0.0.1:${portaServer}`, '--archivio', `sqlite:${join(cartella, 'sync.db')}`], 'ascolta ');
  portaServer = (await server.valore).trim();
}
async function fermaServer() {
  const fine = new Promise((ok) => server.figlio.once('exit', ok));
  server.figlio.kill();
  await fine;
  server = null;
}
const gusci = [];
let browser;
try {
  issuer = await provider.valore;
  await avviaServer();
  const ambiente = { TESSIVAR_ISSUER: issuer, TESSIVAR_SYNC_URL: `http://127.0.0.1:${portaServer}` };
  browser = await lanciaChromium();
  for (const nome of ['primo', 'secondo']) mkdirSync(join(cartella, nome));
  gusci.push(await avviaGuscio(eseguibile, join(cartella, 'primo'), { ambiente, suApri: browserDiSistema() }));
  const pA = await apriPagina(browser, gusci[0], { locale: 'en-US', colorScheme: 'dark' });
  const segreti = await primoDispositivo(pA);
  gusci.push(await avviaGuscio(eseguibile, join(cartella, 'secondo'), { ambiente, suApri: browserDiSistema() }));
  await secondoDispositivo(await apriPagina(browser, gusci[1], { locale: 'it-IT', colorScheme: 'light' }), pA, segreti);
} catch (e) {
  verifica(false, `the scenario ran to its end (${e.stack || e})`);
} finally {
  if (browser) await browser.close();
  for (const g of gusci) g.ferma();
  if (server) server.figlio.kill();
  provider.figlio.kill();
  rmSync(cartella, { recursive: true, force: true });
}
process.exit(tuttoBene ? 0 : 1);
