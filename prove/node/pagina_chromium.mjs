// The real page in headless Chromium over the test transport, against the real core, the keyring of the session
// and a loopback sshd: start-up and welcome, the start-up error screen, a saved machine opened in a tab through
// the host-key and password questions, output on the canvas, typing, paste, resize, vim, htop, the end banner
// and reconnecting; in English and Italian, dark and light. Screenshots go to the folder given.
// Usage: node pagina_chromium.mjs <tessivar executable> <folder for the screenshots>
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { avviaGuscio, lanciaChromium, apriPagina, testoSchermo, attendi, dialogoAperto, testoDialogo, rispondiDomande } from './pagina_aiuti.mjs';
import { avviaSshd } from './sshd.mjs';

const [eseguibile, artefatti] = process.argv.slice(2);
mkdirSync(artefatti, { recursive: true });
let tuttoBene = true;

function verifica(condizione, testo) {
  console.log(`${condizione ? 'ok  ' : 'FAIL'} pagina ${testo}`);
  if (!condizione) tuttoBene = false;
  return condizione;
}

const scheda = (p) => p.evaluate(() => {
  const s = window.__S.schede.find((x) => x.id === window.__S.attiva);
  return s ? { vivo: s.vivo, chiusa: s.chiusa, sessione: s.sessione ?? null, titolo: s.titolo, colonne: s.schermo.colonne,
    righe: s.schermo.righe, modi: s.schermo.modi, misure: s.schermo.misure() } : null;
});

async function scrivi(p, testo) {
  await p.keyboard.type(testo, { delay: 5 });
}

// Waits until the screen's text matches.
async function schermoCon(p, re, ms = 10000) {
  return attendi(async () => re.test(await testoSchermo(p)), ms);
}

async function primoAvvio(browser, guscio, lingua, tema) {
  const p = await apriPagina(browser, guscio, { locale: lingua === 'it' ? 'it-IT' : 'en-US', colorScheme: tema });
  await attendi(() => dialogoAperto(p));
  const testo = await testoDialogo(p);
  const titolo = lingua === 'it' ? 'Ti diamo il benvenuto in Tessivar' : 'Welcome to Tessivar';
  verifica(testo.startsWith(titolo), `${lingua} ${tema}: the welcome on a first run`);
  verifica(await p.evaluate(() => document.documentElement.lang) === lingua, `${lingua}: the document's language`);
  verifica(await p.evaluate(() => document.documentElement.dataset.theme) === tema, `${tema}: the theme follows the system`);
  await p.waitForTimeout(300);
  await p.screenshot({ path: join(artefatti, `benvenuto-${lingua}-${tema}.png`) });
  return p;
}

async function erroreAvvio(browser, eseguibile) {
  const casa = mkdtempSync(join(tmpdir(), 'tessivar-pagina-'));
  const cartella = join(casa, 'dati', 'eu.varn.tessivar.desktop');
  mkdirSync(cartella, { recursive: true });
  writeFileSync(join(cartella, 'archivio.bin'), 'not an archive');
  const guscio = await avviaGuscio(eseguibile, casa);
  try {
    const p = await apriPagina(browser, guscio);
    await attendi(() => dialogoAperto(p));
    const testo = await testoDialogo(p);
    verifica(testo.startsWith('Tessivar cannot open its data') && testo.includes('Set aside and restart'),
      'an unreadable archive shows the start-up error screen');
    await p.screenshot({ path: join(artefatti, 'errore-avvio.png') });
    await p.click('#dialogo .btn.pericolo');
    // The report said the welcome was seen (the data was not open): the page goes on with the fresh data.
    const dati = () => p.evaluate(() => !document.querySelector('#dialogo').open && window.__S && 'tema' in window.__S.dati);
    verifica(await attendi(dati), 'setting the archive aside goes on with fresh local data');
    await p.context().close();
  } finally {
    guscio.ferma();
    rmSync(casa, { recursive: true, force: true });
  }
}

// Answers the questions of an open; the host-key question must name the host and the fingerprint.
function rispondi(p, sshd, lingua, tema) {
  return rispondiDomande(p, {
    host: lingua === 'it' ? 'Host mai visto' : 'Unknown host',
    verifica,
    alHost: async (testo) => {
      verifica(testo.includes(`127.0.0.1:${sshd.porta}`) && testo.includes(sshd.impronta),
        `${tema}: the host-key question names the host and the fingerprint`);
      await p.screenshot({ path: join(artefatti, `domanda-${lingua}-${tema}.png`) });
    },
  });
}

async function apriMacchina(p, sshd, tema, lingua) {
  await p.evaluate(({ porta }) => window.__TESSIVAR__.invoke('macchina_salva', {
    m: { id: null, name: 'prova-ssh', host: '127.0.0.1', port: porta, username: 'tessivar-prova', authMethod: 'password',
      password: null, sshKeyId: null, group: null, fallbackHosts: [], jumpHostProfileId: null },
  }), { porta: sshd.porta });
  await p.reload();
  await attendi(() => p.evaluate(() => window.__S && window.__S.dati.macchine.length === 1));
  await p.click('.carta .apri');
  const domande = await rispondi(p, sshd, lingua, tema);
  verifica(domande.join() === 'password,host', `${tema}: questions asked: ${domande.join()}`);
  await attendi(async () => (await scheda(p))?.vivo);
  verifica((await scheda(p))?.vivo, `${tema}: the tab is open`);
}

async function terminale(p, tema, lingua) {
  await schermoCon(p, /\$$/m);
  await scrivi(p, 'echo ciao-$((6*7))\n');
  verifica(await schermoCon(p, /^ciao-42$/m), 'echo output in the mirror');
  await p.waitForTimeout(100);
  await p.screenshot({ path: join(artefatti, `echo-${lingua}-${tema}.png`) });
  // Something was drawn where the text is: the canvas has more than the background colour.
  const colori = await p.evaluate(() => {
    const s = window.__S.schede.find((x) => x.id === window.__S.attiva).schermo;
    const d = s.ctx.getImageData(0, 0, s.canvas.width, s.ch * 4).data;
    const visti = new Set();
    for (let i = 0; i < d.length; i += 4) visti.add((d[i] << 16) | (d[i + 1] << 8) | d[i + 2]);
    return visti.size;
  });
  verifica(colori > 4, `the canvas shows text (${colori} colours in the first rows)`);

  // Bursts that come faster than the display: scrolling (full frames), then one row rewritten in place (frames of
  // one row); the mirror ends on the last state of both.
  await scrivi(p, "seq 1 5000; for i in $(seq 1 400); do printf '\\r%05d' $i; done; echo ' fine-raffica'\n");
  verifica(await schermoCon(p, /^4999\n5000\n00400 fine-raffica\n\$/m), 'a burst of frames ends on its last screen');

  // Paste, plain then bracketed: the remote side reads what arrived.
  await scrivi(p, 'cat -v\n');
  await p.waitForTimeout(200);
  await p.evaluate(() => window.__S.schede.find((x) => x.id === window.__S.attiva).schermo.incolla('uno\ndue'));
  await p.keyboard.press('Enter');
  verifica(await schermoCon(p, /^due$/m), 'a plain paste reaches the remote side');
  await p.keyboard.press('Control+c');
  await scrivi(p, "printf '\\033[?2004h'; cat -v\n");
  await attendi(async () => ((await scheda(p)).modi & 4) !== 0);
  verifica(((await scheda(p)).modi & 4) !== 0, 'the frame carries bracketed paste mode');
  await p.evaluate(() => window.__S.schede.find((x) => x.id === window.__S.attiva).schermo.incolla('tre\x1b'));
  await p.keyboard.press('Enter');
  verifica(await schermoCon(p, /\^\[\[200~tre\^\[\[201~/), 'a bracketed paste arrives marked, its ESC removed');
  await p.keyboard.press('Control+c');
  await scrivi(p, "printf '\\033[?2004l'; clear\n");

  // The window shrinks: the grid follows, and the remote side sees the size.
  await p.setViewportSize({ width: 760, height: 480 });
  await attendi(async () => {
    const s = await scheda(p);
    return s.colonne === s.misure.colonne && s.righe === s.misure.righe;
  });
  const s = await scheda(p);
  await scrivi(p, 'stty size\n');
  verifica(await schermoCon(p, new RegExp(`^${s.righe} ${s.colonne}$`, 'm')), `stty size after a resize: ${s.righe} ${s.colonne}`);
  await p.screenshot({ path: join(artefatti, `stretta-${lingua}-${tema}.png`) });
  await p.setViewportSize({ width: 1100, height: 700 });
  await p.waitForTimeout(300);

  await scrivi(p, 'vim -u NONE -c "set nocp" /tmp/tessivar-prova-vim\n');
  await attendi(async () => ((await scheda(p)).modi & 32) !== 0);
  verifica(((await scheda(p)).modi & 32) !== 0 && (await schermoCon(p, /^~/m)), 'vim opens on the alternate screen');
  await scrivi(p, 'iriga di vim');
  await p.keyboard.press('Escape');
  await scrivi(p, ':q!\n');
  await attendi(async () => ((await scheda(p)).modi & 32) === 0);
  verifica(((await scheda(p)).modi & 32) === 0, 'vim quits');

  await scrivi(p, 'htop\n');
  await attendi(async () => /Tasks:|Load average/.test(await testoSchermo(p)));
  await p.waitForTimeout(1200);
  verifica(/Load average/.test(await testoSchermo(p)), 'htop draws');
  await p.screenshot({ path: join(artefatti, `htop-${lingua}-${tema}.png`) });
  await scrivi(p, 'q');
  await attendi(async () => ((await scheda(p)).modi & 32) === 0);
}

async function fineERiconnessione(p, tema, lingua) {
  await scrivi(p, 'exit 3\n');
  await attendi(() => p.evaluate(() => !!document.querySelector('.finita')));
  const banner = await p.evaluate(() => document.querySelector('.finita')?.innerText || '');
  const atteso = lingua === 'it' ? 'Uscita con codice 3' : 'Exited with code 3';
  verifica(banner.startsWith(atteso), `the end banner: ${JSON.stringify(banner.split('\n')[0])}`);
  verifica((await scheda(p)).chiusa, 'the tab is marked ended');
  await p.screenshot({ path: join(artefatti, `fine-${lingua}-${tema}.png`) });
  await p.click('.finita .btn.primario');
  // The key is pinned now; the password is asked again.
  const domande = await rispondi(p, null, lingua, tema);
  verifica(domande.join() === 'password', `reconnecting asks the password again, not the key: ${domande.join()}`);
  await attendi(async () => (await scheda(p))?.vivo);
  verifica((await scheda(p)).vivo && !(await p.evaluate(() => !!document.querySelector('.finita'))), 'reconnected');
  await scrivi(p, 'echo di-nuovo\n');
  verifica(await schermoCon(p, /^di-nuovo$/m), 'the reconnected session answers');
}

async function percorso(browser, sshd, lingua, tema) {
  const casa = mkdtempSync(join(tmpdir(), 'tessivar-pagina-'));
  const guscio = await avviaGuscio(eseguibile, casa);
  try {
    const p = await primoAvvio(browser, guscio, lingua, tema);
    const titolo = await p.evaluate(() => document.querySelector('#dialogo').getAttribute('aria-labelledby'));
    verifica(/^d-\d+$/.test(titolo), `the dialog is named by its heading (${titolo})`);
    await p.keyboard.press('Escape');
    await attendi(async () => !(await dialogoAperto(p)));
    // The pill leads to the settings: the theme buttons and the 20 accent swatches, the stored one pressed.
    await p.click('#stato-sync');
    const impostazioni = await p.evaluate(() => ({
      colori: document.querySelectorAll('.tavolozza .colore').length,
      premuto: document.querySelector('.tavolozza .colore[aria-pressed=true]')?.getAttribute('aria-label'),
      tema: document.querySelector('.riga .btn[aria-pressed=true]')?.textContent,
    }));
    verifica(impostazioni.colori === 20 && impostazioni.premuto === 'Verde acqua' &&
      impostazioni.tema === (lingua === 'it' ? 'Sistema' : 'System'), `settings: ${JSON.stringify(impostazioni)}`);
    await p.screenshot({ path: join(artefatti, `impostazioni-${lingua}-${tema}.png`) });
    // A stored theme and accent apply at once, and going back to the system's theme follows it again.
    const radice = () => p.evaluate(() => [document.documentElement.dataset.theme,
      getComputedStyle(document.documentElement).getPropertyValue('--accent').trim()]);
    const altro = tema === 'dark' ? 'light' : 'dark';
    await p.click(`#pagina [data-tema=${altro}]`);
    await p.click('.tavolozza .colore[aria-label=Rosso]');
    await attendi(async () => (await radice()).join() === [altro, altro === 'light' ? '#AB2121' : '#EF7171'].join());
    verifica((await radice()).join() === [altro, altro === 'light' ? '#AB2121' : '#EF7171'].join(), `theme ${altro} with the red accent: ${await radice()}`);
    await p.click('#pagina [data-tema=system]');
    await p.click('.tavolozza .colore[aria-label="Verde acqua"]');
    await attendi(async () => (await radice())[0] === tema && (await radice())[1] !== '#AB2121' && (await radice())[1] !== '#EF7171');
    verifica((await radice())[0] === tema, `back to the system's theme: ${await radice()}`);
    await p.click('#lato button');
    // Ids made in the same millisecond stay distinct.
    const id = await p.evaluate(async () => {
      const { nuovoId } = window.__prove;
      return Array.from({ length: 1000 }, () => nuovoId());
    });
    verifica(new Set(id).size === 1000 && id.every((x, i) => i === 0 || x > id[i - 1]), 'ids made at once never collide');
    await apriMacchina(p, sshd, tema, lingua);
    await terminale(p, tema, lingua);
    await fineERiconnessione(p, tema, lingua);
    await p.context().close();
  } finally {
    guscio.ferma();
    rmSync(casa, { recursive: true, force: true });
  }
}

async function main() {
  const sshd = await avviaSshd();
  const browser = await lanciaChromium();
  try {
    await percorso(browser, sshd, 'en', 'dark');
    await percorso(browser, sshd, 'it', 'light');
    await erroreAvvio(browser, eseguibile);
  } finally {
    await browser.close();
    sshd.ferma();
  }
  return tuttoBene;
}

main().then(
  (ok) => process.exit(ok ? 0 : 1),
  (e) => {
    console.log(`FAIL pagina: ${e.stack || e}`);
    process.exit(1);
  }
);
