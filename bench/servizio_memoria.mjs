// What large bodies and unread large answers cost a tessivar-sync instance (SQLite), for one or more builds side by
// side:   node servizio_memoria.mjs NAME=BINARY [NAME=BINARY...]
// For each build, on a fresh instance: resident memory when idle; five signed-in 32 MiB uploads one after another,
// each with an unknown member holding an array of 11 million `{}` (the peak above idle, and what stays above idle
// once they are over); forty signed-in readers of a 28 MiB snapshot that never read (the peak, and what stays once
// they have gone). SERVER_CPU pins the instances (taskset list, default: none).
// Goals: the uploads peak at no more than twice a body's size above idle and leave at most 32 MiB; the readers keep
// the server under 128 MiB.
import { avvia_provider, ottieni_token } from '../prove/node/provider_oidc.mjs';
import { avvia } from './servizio_istanza.mjs';
import * as crypto from 'node:crypto';
import * as fs from 'node:fs';
import * as net from 'node:net';
import * as os from 'node:os';
import * as path from 'node:path';

const MIB = 1 << 20;
const build = process.argv.slice(2).map((a) => { const i = a.indexOf('='); return { nome: a.slice(0, i), binario: a.slice(i + 1) }; });
const attendi = (ms) => new Promise((r) => setTimeout(r, ms));
const b64 = (n) => crypto.randomBytes(n).toString('base64');
const sigillo = () => ({ nonce: b64(24), testo: b64(48) });

function misura(pid) {
  const stato = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const mib = (nome) => Number(new RegExp(`${nome}:\\s+(\\d+)`).exec(stato)[1]) / 1024;
  return { rss: mib('VmRSS'), picco: mib('VmHWM') };
}

async function stabile(pid) {  // waits until resident memory stops falling (at most 10 s)
  let prima = misura(pid).rss;
  for (let i = 0; i < 50; i += 1) {
    await attendi(200);
    const ora = misura(pid).rss;
    if (ora >= prima - 0.25) return ora;
    prima = ora;
  }
  return prima;
}

async function chiedi(porta, metodo, percorso, token, dispositivo, corpo, intestazioni = {}) {
  const r = await fetch(`http://127.0.0.1:${porta}${percorso}`, { method: metodo, body: corpo,
    headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json', ...(dispositivo ? { 'x-dispositivo': dispositivo } : {}), ...intestazioni } });
  return { stato: r.status, testo: await r.text() };
}

const caricamento = (ignoto, carica) =>
  `{"x":${ignoto},"carica":${carica},"contatore_atteso":0,"indice":{"contatore":1,"sigillo":${JSON.stringify(sigillo())}}}`;

// A reader of /v1/fotografia that stops after the first bytes; resolves once they have come.
function lettore_fermo(porta, token, dispositivo) {
  const s = net.connect(porta, '127.0.0.1');
  s.on('error', () => {});
  const primi = new Promise((fatto) => { s.once('data', () => { s.pause(); fatto(); }); });
  s.on('connect', () => s.write(`GET /v1/fotografia HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${token}\r\nX-Dispositivo: ${dispositivo}\r\n\r\n`));
  return { s, primi };
}

async function una_build({ binario }, provider) {
  const token = (await ottieni_token({ issuer: provider.issuer, utente: `bench-${Date.now()}` })).access_token;
  const cartella = fs.mkdtempSync(path.join(os.tmpdir(), 'tessivar-bench-'));
  const { figlio, porta } = await avvia(binario, provider.issuer, cartella);
  const pid = figlio.pid;
  const esito = {};
  const dispositivo = JSON.parse((await chiedi(porta, 'POST', '/v1/dispositivi', token, null, '{"nome":"b","piattaforma":"linux"}')).testo).id;
  const buste = { formato: 1, kdf: { m_kib: 65536, t: 3, p: 1 }, sale: b64(16), da_password: sigillo(), da_recupero: sigillo() };
  await chiedi(porta, 'PUT', '/v1/cassaforte', token, dispositivo, JSON.stringify(buste), { 'if-none-match': '*' });
  esito.quiete = await stabile(pid);

  const corpo = caricamento(`[${Array(11_000_000).fill('{}').join(',')}]`, '[]');
  esito.corpo = Buffer.byteLength(corpo) / MIB;
  const stati = new Set();
  for (let i = 0; i < 5; i += 1) stati.add((await chiedi(porta, 'POST', '/v1/sincronizza', token, dispositivo, corpo)).stato);
  esito.stati = [...stati].join('/');
  esito.corpi_picco = misura(pid).picco - esito.quiete;
  esito.corpi_dopo = (await stabile(pid)) - esito.quiete;

  // A second account's snapshot of 112 records of 256 KiB of sealed text each: 28 MiB.
  const token2 = (await ottieni_token({ issuer: provider.issuer, utente: `bench2-${Date.now()}` })).access_token;
  const dispositivo2 = JSON.parse((await chiedi(porta, 'POST', '/v1/dispositivi', token2, null, '{"nome":"b","piattaforma":"linux"}')).testo).id;
  await chiedi(porta, 'PUT', '/v1/cassaforte', token2, dispositivo2, JSON.stringify(buste), { 'if-none-match': '*' });
  const carica = Array.from({ length: 112 }, (_, i) => ({ cancellato: false, doc_id: `d${i}`, rev: 1, sigillo: { nonce: b64(24), testo: b64(192 * 1024) } }));
  esito.foto_carica = (await chiedi(porta, 'POST', '/v1/sincronizza', token2, dispositivo2, caricamento('null', JSON.stringify(carica)))).stato;
  esito.foto_prima = await stabile(pid);
  fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
  const fermi = Array.from({ length: 40 }, () => lettore_fermo(porta, token2, dispositivo2));
  let finiti = false;
  const tutti = Promise.all(fermi.map((f) => f.primi)).then(() => { finiti = true; });
  const inizio = Date.now();
  while (!finiti && Date.now() - inizio < 180000) await Promise.race([tutti, attendi(100)]);
  esito.foto_iniziati = finiti ? 40 : 'not all';
  esito.foto_picco = misura(pid).picco;
  for (const f of fermi) f.s.destroy();
  esito.foto_dopo = await stabile(pid);
  figlio.kill('SIGTERM');
  await new Promise((r) => figlio.once('exit', r));
  fs.rmSync(cartella, { recursive: true });
  return esito;
}

const provider = await avvia_provider();
const esiti = [];
for (const b of build) esiti.push(await una_build(b, provider));
await provider.chiudi();

const righe = [
  ['RSS when idle (MiB)', (e) => e.quiete.toFixed(1)],
  ['5 x 32 MiB uploads, 11M {} unknown: answers', (e) => e.stati],
  ['  body size (MiB)', (e) => e.corpo.toFixed(1)],
  ['  peak above idle (MiB, goal <= 2 x body)', (e) => e.corpi_picco.toFixed(1)],
  ['  after the burst, above idle (MiB, goal <= 32)', (e) => e.corpi_dopo.toFixed(1)],
  ['40 readers of a 28 MiB snapshot not reading: began', (e) => String(e.foto_iniziati)],
  ['  RSS before them (MiB)', (e) => e.foto_prima.toFixed(1)],
  ['  peak RSS (MiB, goal < 128)', (e) => e.foto_picco.toFixed(1)],
  ['  RSS once they have gone (MiB)', (e) => e.foto_dopo.toFixed(1)],
];
console.log(['', ...build.map((b) => b.nome)].map((x, i) => (i ? x.padStart(14) : x.padEnd(52))).join(''));
for (const [nome, f] of righe) console.log([nome.padEnd(52), ...esiti.map((e) => f(e).padStart(14))].join(''));
process.exit(0);
