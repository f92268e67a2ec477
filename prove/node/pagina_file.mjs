// The file tab in headless Chromium over the test transport, against the real core, the keyring of the session
// and a loopback sshd with internal-sftp: opened from a terminal tab (Ctrl+Shift+E and its button), listing,
// entering a folder and going up, a typed path that fails, creating, renaming (a bad name refused in the form),
// deleting after its confirmation, downloading and uploading through the dialog answers the transport takes,
// cancelling both with the bar's button, and the question on an upload onto a symbolic link. In English dark and
// Italian light, also in a narrow window. Screenshots go to the folder given.
// Usage: node pagina_file.mjs <tessivar executable> <folder for the screenshots>
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync, readdirSync, symlinkSync, truncateSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { avviaGuscio, lanciaChromium, apriPagina, attendi, dialogoAperto, testoDialogo, rispondiDomande } from './pagina_aiuti.mjs';
import { avviaSshd, UTENTE } from './sshd.mjs';

const [eseguibile, artefatti] = process.argv.slice(2);
mkdirSync(artefatti, { recursive: true });
let tuttoBene = true;

function verifica(condizione, testo) {
  console.log(`${condizione ? 'ok  ' : 'FAIL'} file ${testo}`);
  if (!condizione) tuttoBene = false;
  return condizione;
}

const TESTI = {
  en: { host: 'Unknown host', annullato: 'Cancelled.', salvato: 'Saved to ', caricati: 'Files uploaded: 1', link: 'The remote file is a link',
    modulo: 'Check the fields.', vuota: 'Empty folder', connessione: 'Connecting…' },
  it: { host: 'Host mai visto', annullato: 'Annullato.', salvato: 'Scaricato in ', caricati: 'File caricati: 1',
    link: 'Il file remoto è un collegamento', modulo: 'Controlla i campi.', vuota: 'Cartella vuota', connessione: 'Collegamento…' },
};

const dialogoChiuso = (p) => attendi(async () => !(await dialogoAperto(p)));
const attiva = (p) => p.evaluate(() => {
  const s = window.__S.schede.find((x) => x.id === window.__S.attiva);
  return s ? { vivo: s.vivo, chiusa: s.chiusa, sftp: s.sftp ?? null, titolo: s.titolo } : null;
});
const sezione = '.sessione:not([hidden])';
const nomi = (p) => p.evaluate((q) => [...document.querySelectorAll(`${q} .file tbody td.nome`)].map((td) => td.textContent), sezione);
const percorso = (p) => p.evaluate((q) => document.querySelector(`${q} .percorso`).value, sezione);
const avvisi = (p) => p.evaluate(() => [...document.querySelectorAll('.avviso')].map((a) => (a.classList.contains('male') ? '!' : '') + a.textContent));
const rispondiDialogo = (p, risposta) => p.evaluate((r) => window.__TESSIVAR__.invoke('prova_dialogo', r), risposta);
const strumento = (p, n) => p.click(`${sezione} .strumenti .btn:nth-of-type(${n})`);
const azioneSu = (p, nome, classe) =>
  p.click(`${sezione} .file tbody tr:has(td.nome[title="${nome}"]) .azioni .btn${classe}`);

async function avvisoCon(p, testo) {
  return attendi(async () => (await avvisi(p)).find((a) => a.includes(testo)));
}

async function togliAvvisi(p) {
  await p.evaluate(() => document.querySelectorAll('.avviso').forEach((a) => a.remove()));
}

// Answers the host-key question and the password question of the active tab as they come.
const rispondi = (p, lingua) => rispondiDomande(p, { host: TESTI[lingua].host, verifica, soloAttiva: true });

// The remote folder of one run: a subfolder, a file, a large sparse file, a link and its target.
function preparaRemoto(sshd, nome) {
  const cartella = join('/home', UTENTE, nome);
  mkdirSync(join(cartella, 'sotto'), { recursive: true });
  writeFileSync(join(cartella, 'sotto', 'dentro.txt'), 'dentro\n');
  writeFileSync(join(cartella, 'uno.txt'), 'il primo file\n');
  writeFileSync(join(cartella, 'bersaglio.txt'), 'prima\n');
  writeFileSync(join(cartella, 'grande.bin'), '');
  truncateSync(join(cartella, 'grande.bin'), 512 * 1024 * 1024);
  symlinkSync('bersaglio.txt', join(cartella, 'collegato.txt'));
  execFileSync('chown', ['-R', '-h', `${UTENTE}:${UTENTE}`, cartella]);
  return cartella;
}

async function apriTab(p, sshd, lingua, daPulsante) {
  await p.evaluate(({ porta, utente }) => window.__TESSIVAR__.invoke('macchina_salva', {
    m: { id: null, name: 'prova-sftp', host: '127.0.0.1', port: porta, username: utente, authMethod: 'password',
      password: null, sshKeyId: null, group: null, fallbackHosts: [], jumpHostProfileId: null },
  }), { porta: sshd.porta, utente: UTENTE });
  await p.reload();
  await attendi(() => p.evaluate(() => window.__S && window.__S.dati.macchine.length === 1));
  await p.click('.carta .apri');
  await rispondi(p, lingua);
  verifica((await attiva(p))?.vivo, `${lingua}: the terminal tab is open`);
  if (daPulsante) await p.click(`${sezione} .strumenti .btn`);
  else await p.keyboard.press('Control+Shift+E');
  await attendi(() => p.evaluate(() => window.__S.schede.length === 2));
  const prima = await p.evaluate((q) => document.querySelector(`${q} .file`)?.innerText, sezione);
  verifica(prima === TESTI[lingua].connessione, `${lingua}: the tab shows ${JSON.stringify(prima)} while connecting`);
  const domande = await rispondi(p, lingua);
  verifica(domande.join() === 'password', `${lingua}: the file tab asks the password only (key pinned): ${domande.join()}`);
  await attendi(async () => (await nomi(p)).length > 0);
  const s = await attiva(p);
  verifica(s.vivo && s.sftp > 0 && s.titolo === (lingua === 'it' ? 'File: prova-sftp' : 'Files: prova-sftp'),
    `${lingua}: the file tab is open on the home folder: ${JSON.stringify(s)} ${await percorso(p)}`);
}

async function vai(p, cartella) {
  await p.fill(`${sezione} .percorso`, `  ${cartella}  `);
  await p.press(`${sezione} .percorso`, 'Enter');
  return attendi(async () => (await percorso(p)) === cartella);
}

async function naviga(p, remoto, lingua) {
  verifica(await vai(p, remoto), 'a typed path is listed');
  const elenco = await nomi(p);
  verifica(elenco.join() === 'sotto/,bersaglio.txt,collegato.txt,grande.bin,uno.txt', `folders first, then files: ${elenco.join()}`);
  const sotto = await p.evaluate((q) => document.querySelector(`${q} .file`).childElementCount, sezione);
  verifica(sotto === 1, 'a folder with entries shows the table alone');
  const righe = await p.evaluate((q) => [...document.querySelectorAll(`${q} .file tbody tr`)].map((tr) => ({
    celle: [...tr.children].slice(1, 4).map((td) => td.textContent), scarica: tr.querySelectorAll('.azioni .btn').length,
  })), sezione);
  verifica(righe[0].celle[0] === '' && righe[0].scarica === 2 && righe[4].celle[0] === '14 B' && righe[4].scarica === 3 &&
    righe[3].celle[0] === '512.0 MiB' && righe[2].scarica === 3 && /^0[0-7]{3}$/.test(righe[4].celle[2]) && righe[4].celle[1] !== '',
  `rows: a folder without size or download, files and links with both: ${JSON.stringify(righe.slice(0, 5))}`);
  await p.click(`${sezione} .file td.nome .btn`);
  verifica(await attendi(async () => (await percorso(p)) === `${remoto}/sotto` && (await nomi(p)).join() === 'dentro.txt'), 'a folder button enters it');
  await strumento(p, 1);
  verifica(await attendi(async () => (await percorso(p)) === remoto), 'up goes back to the parent');
  await togliAvvisi(p);
  await p.fill(`${sezione} .percorso`, `${remoto}/manca`);
  await p.press(`${sezione} .percorso`, 'Enter');
  const male = await attendi(async () => (await avvisi(p)).find((a) => a.startsWith('!')));
  verifica(male && (await percorso(p)) === `${remoto}/manca` && (await nomi(p)).length === 5,
    `a path that fails keeps the typed text and the listing: ${male}`);
  await p.screenshot({ path: join(artefatti, `file-errore-${lingua}.png`) });
  await strumento(p, 2);
  verifica(await attendi(async () => (await percorso(p)) === remoto), 'refresh lists the current folder again');
}

async function modifica(p, remoto, lingua) {
  await strumento(p, 3);
  await attendi(() => dialogoAperto(p));
  await p.fill('#dialogo input[name=n]', 'a/b');
  await p.keyboard.press('Enter');
  verifica(await attendi(async () => (await testoDialogo(p)).includes(TESTI[lingua].modulo)), 'a name with a slash stays in the form');
  await p.fill('#dialogo input[name=n]', '   ');
  await p.keyboard.press('Enter');
  verifica(await dialogoAperto(p), 'a blank name stays in the form');
  await p.screenshot({ path: join(artefatti, `file-nome-${lingua}.png`) });
  await p.fill('#dialogo input[name=n]', ' nuova ');
  await p.keyboard.press('Enter');
  verifica(await attendi(async () => (await nomi(p)).includes('nuova/')) && existsSync(join(remoto, 'nuova')), 'a new folder is made and listed');
  await p.click(`${sezione} .file td.nome[title="nuova"] .btn`);
  verifica(await attendi(async () => (await p.evaluate((q) => document.querySelector(`${q} .file`).innerText, sezione)).includes(TESTI[lingua].vuota)),
    'an empty folder shows the head row and the placeholder');
  verifica(await p.evaluate((q) => document.querySelectorAll(`${q} .file th`).length === 5, sezione), 'the head row stays');
  await strumento(p, 1);
  await attendi(async () => (await percorso(p)) === remoto);
  await azioneSu(p, 'nuova', ':nth-child(1)');
  await attendi(() => dialogoAperto(p));
  verifica(await p.evaluate(() => document.querySelector('#dialogo input[name=n]').value) === 'nuova', 'rename starts from the current name');
  await p.fill('#dialogo input[name=n]', 'rinominata');
  await p.keyboard.press('Enter');
  verifica(await attendi(async () => (await nomi(p)).includes('rinominata/')) && existsSync(join(remoto, 'rinominata')) &&
    !existsSync(join(remoto, 'nuova')), 'rename moves the entry within the folder');
  await azioneSu(p, 'rinominata', '.pericolo');
  await attendi(() => dialogoAperto(p));
  verifica((await testoDialogo(p)).includes('rinominata'), 'delete asks first, naming the entry');
  await p.screenshot({ path: join(artefatti, `file-elimina-${lingua}.png`) });
  await p.click('#dialogo .btn:not(.pericolo)');
  await dialogoChiuso(p);
  verifica(existsSync(join(remoto, 'rinominata')), 'declining keeps the entry');
  await azioneSu(p, 'rinominata', '.pericolo');
  await attendi(() => dialogoAperto(p));
  await p.click('#dialogo .btn.pericolo');
  verifica(await attendi(async () => !(await nomi(p)).includes('rinominata/')) && !existsSync(join(remoto, 'rinominata')), 'a confirmed delete removes it');
  await togliAvvisi(p);
  await azioneSu(p, 'sotto', '.pericolo');
  await attendi(() => dialogoAperto(p));
  await p.click('#dialogo .btn.pericolo');
  verifica(await attendi(async () => (await avvisi(p)).some((a) => a.startsWith('!'))) && existsSync(join(remoto, 'sotto')),
    `a folder that is not empty is refused with the server's error: ${await avvisi(p)}`);
}

// The file tab on the style tokens: the header in the faint text, rows `--row` high, a transfer bar on the surface
// colour with its 6px progress bar.
const stileFile = (p) => p.evaluate((q) => {
  const radice = getComputedStyle(document.documentElement);
  const colore = (v) => {
    const x = document.createElement('i');
    x.style.color = radice.getPropertyValue(v);
    document.body.append(x);
    const c = getComputedStyle(x).color;
    x.remove();
    return c;
  };
  const righe = [...document.querySelectorAll(`${q} .file tbody tr`)].map((r) => r.getBoundingClientRect().height);
  const riga = parseFloat(radice.getPropertyValue('--row'));
  const barra = document.querySelector(`${q} .trasferimento`);
  return {
    testa: getComputedStyle(document.querySelector(`${q} .file th`)).color === colore('--text3'),
    righe: righe.length > 0 && righe.every((h) => h >= riga && h <= riga + 1),
    barra: barra.hidden || (getComputedStyle(barra).backgroundColor === colore('--surface') &&
      getComputedStyle(barra.querySelector('progress')).height === '6px'),
  };
}, sezione);

// Waits for the bar of a running transfer, then presses its cancel button.
async function annullaInCorso(p, lingua, foto) {
  const visibile = await attendi(() => p.evaluate((q) => !document.querySelector(`${q} .trasferimento`).hidden &&
    document.querySelector(`${q} .trasferimento progress`).value > 0, sezione), 10000, 5);
  if (foto) await p.screenshot({ path: join(artefatti, foto) });
  const stile = await stileFile(p);
  verifica(stile.barra, `the transfer bar on the tokens: ${JSON.stringify(stile)}`);
  const barra = await p.evaluate((q) => document.querySelector(`${q} .trasferimento .mono`).textContent, sezione);
  await p.click(`${sezione} .trasferimento .btn`);
  const avviso = await avvisoCon(p, TESTI[lingua].annullato);
  verifica(visibile && avviso === TESTI[lingua].annullato && / \/ 512\.0 MiB$/.test(barra),
    `a cancelled transfer is a notice, not an error (${barra})`);
  verifica(await attendi(() => p.evaluate((q) => document.querySelector(`${q} .trasferimento`).hidden, sezione)), 'the bar goes away');
}

async function trasferimenti(p, remoto, locale, lingua) {
  await togliAvvisi(p);
  await rispondiDialogo(p, { salva: join(locale, 'scaricato.txt') });
  await azioneSu(p, 'uno.txt', ':nth-child(1)');
  const salvato = await avvisoCon(p, TESTI[lingua].salvato);
  verifica(salvato === TESTI[lingua].salvato + join(locale, 'scaricato.txt') &&
    readFileSync(join(locale, 'scaricato.txt'), 'utf8') === 'il primo file\n', `a download lands where the dialog said: ${salvato}`);
  await togliAvvisi(p);
  await rispondiDialogo(p, { salva: null });
  await azioneSu(p, 'uno.txt', ':nth-child(1)');
  await p.waitForTimeout(300);
  verifica((await avvisi(p)).length === 0, 'dismissing the save dialog shows nothing');

  await rispondiDialogo(p, { salva: join(locale, 'grande.bin') });
  await azioneSu(p, 'grande.bin', ':nth-child(1)');
  await annullaInCorso(p, lingua, `file-trasferimento-${lingua}.png`);
  verifica(readdirSync(locale).join() === 'scaricato.txt', `a cancelled download leaves no file: ${readdirSync(locale)}`);

  await togliAvvisi(p);
  writeFileSync(join(locale, 'nuovo.txt'), 'caricato\n');
  await rispondiDialogo(p, { apri: [join(locale, 'nuovo.txt')] });
  await strumento(p, 4);
  verifica(await avvisoCon(p, TESTI[lingua].caricati) && await attendi(async () => (await nomi(p)).includes('nuovo.txt')) &&
    readFileSync(join(remoto, 'nuovo.txt'), 'utf8') === 'caricato\n', 'an upload lands in the folder and the listing shows it');
  await togliAvvisi(p);
  await rispondiDialogo(p, { apri: null });
  await strumento(p, 4);
  await p.waitForTimeout(300);
  verifica((await avvisi(p)).length === 0, 'no file chosen shows nothing');

  writeFileSync(join(locale, 'grosso.bin'), '');
  truncateSync(join(locale, 'grosso.bin'), 512 * 1024 * 1024);
  await rispondiDialogo(p, { apri: [join(locale, 'grosso.bin')] });
  await strumento(p, 4);
  await annullaInCorso(p, lingua, null);
  await strumento(p, 2);
  await p.waitForTimeout(300);
  verifica(!(await nomi(p)).includes('grosso.bin'), 'a cancelled upload leaves nothing in the folder');

  // Onto a symbolic link: the question names it; declining writes nothing, confirming writes through it.
  writeFileSync(join(locale, 'collegato.txt'), 'dopo\n');
  for (const si of [false, true]) {
    await togliAvvisi(p);
    await rispondiDialogo(p, { apri: [join(locale, 'collegato.txt')] });
    await strumento(p, 4);
    await attendi(() => dialogoAperto(p));
    const testo = await testoDialogo(p);
    const riga = await p.evaluate(() => [...document.querySelectorAll('#dialogo p.codice')].map((x) => x.textContent).join('|'));
    verifica(testo.startsWith(TESTI[lingua].link) && riga === `collegato.txt → ${join(remoto, 'bersaglio.txt')}`,
      `the link question names the link and its target: ${riga}`);
    if (!si) await p.screenshot({ path: join(artefatti, `file-collegamento-${lingua}.png`) });
    await p.click(si ? '#dialogo .btn.pericolo' : '#dialogo .btn:not(.pericolo)');
    await dialogoChiuso(p);
    if (si) await avvisoCon(p, TESTI[lingua].caricati);
    else await p.waitForTimeout(300);
    const dopo = readFileSync(join(remoto, 'bersaglio.txt'), 'utf8');
    verifica(dopo === (si ? 'dopo\n' : 'prima\n'), `${si ? 'confirming writes through the link' : 'declining uploads nothing'}`);
  }
}

// A machine whose port is closed leaves a failed tab; declining the host-key question closes the tab.
async function aperturaFallita(p, sshd) {
  const salva = (host, porta) => p.evaluate(({ host, porta, utente }) => window.__TESSIVAR__.invoke('macchina_salva', {
    m: { id: null, name: `altra-${host}-${porta}`, host, port: porta, username: utente, authMethod: 'none',
      password: null, sshKeyId: null, group: null, fallbackHosts: [], jumpHostProfileId: null },
  }), { host, porta, utente: UTENTE });
  await salva('127.0.0.1', 1);
  await salva('localhost', sshd.porta);
  await p.evaluate(() => window.__prove.ricarica());
  const apri = (host) => p.evaluate((h) => {
    window.__prove.apriFile(window.__S.dati.macchine.find((m) => m.host === h && m.name.startsWith('altra-')));
  }, host);
  const prima = await p.evaluate(() => window.__S.schede.length);
  await apri('127.0.0.1');
  await attendi(async () => (await attiva(p))?.chiusa);
  const s = await attiva(p);
  const corpo = await p.evaluate((q) => document.querySelector(`${q} .file`).innerText, sezione);
  const riconnetti = await p.evaluate((q) => document.querySelectorAll(`${q} .btn`).length, sezione);
  verifica(s.chiusa && !s.vivo && s.sftp === null && corpo.startsWith('Connection failed') && riconnetti === 4,
    `a failed open leaves the tab with the failure and no reconnect: ${corpo}`);
  await p.screenshot({ path: join(artefatti, 'file-fallita-en.png') });
  await apri('localhost');
  await attendi(() => dialogoAperto(p));
  verifica((await testoDialogo(p)).startsWith(TESTI.en.host), 'a new host asks about its key');
  await p.click('#dialogo .btn:not(.primario)');
  verifica(await attendi(() => p.evaluate((n) => window.__S.schede.length === n + 1, prima)), 'declining the question closes the tab');
}

async function giro(browser, sshd, lingua, tema) {
  const casa = mkdtempSync(join(tmpdir(), 'tessivar-file-'));
  const locale = mkdtempSync(join(tmpdir(), 'tessivar-file-locale-'));
  const remoto = preparaRemoto(sshd, `prova-file-${lingua}-${process.pid}`);
  const guscio = await avviaGuscio(eseguibile, casa);
  try {
    const p = await apriPagina(browser, guscio, { locale: lingua === 'it' ? 'it-IT' : 'en-US', colorScheme: tema });
    await attendi(() => dialogoAperto(p));
    await p.keyboard.press('Escape');
    await dialogoChiuso(p);
    await apriTab(p, sshd, lingua, lingua === 'it');
    await naviga(p, remoto, lingua);
    const stile = await stileFile(p);
    verifica(stile.testa && stile.righe, `${tema}: the listing on the tokens: ${JSON.stringify(stile)}`);
    await p.screenshot({ path: join(artefatti, `file-${lingua}-${tema}.png`) });
    await p.setViewportSize({ width: 560, height: 480 });
    await p.waitForTimeout(200);
    await p.screenshot({ path: join(artefatti, `file-stretta-${lingua}-${tema}.png`) });
    await p.setViewportSize({ width: 1100, height: 700 });
    await modifica(p, remoto, lingua);
    await trasferimenti(p, remoto, locale, lingua);
    if (lingua === 'en') await aperturaFallita(p, sshd);
    await p.context().close();
  } finally {
    guscio.ferma();
    rmSync(casa, { recursive: true, force: true });
    rmSync(locale, { recursive: true, force: true });
    rmSync(remoto, { recursive: true, force: true });
  }
}

async function main() {
  const sshd = await avviaSshd();
  const browser = await lanciaChromium();
  try {
    await giro(browser, sshd, 'en', 'dark');
    await giro(browser, sshd, 'it', 'light');
  } finally {
    await browser.close();
    sshd.ferma();
  }
  return tuttoBene;
}

main().then(
  (ok) => process.exit(ok ? 0 : 1),
  (e) => {
    console.log(`FAIL file: ${e.stack || e}`);
    process.exit(1);
  }
);
