// What hostile clients cost a tessivar-sync instance (SQLite), for one or more builds side by side:
//   node servizio_ostile.mjs NAME=BINARY [NAME=BINARY...]
// For each build, on a fresh instance: resident memory at start; twenty parallel 30 MiB bodies without a token
// (the peak, and what stays once they are gone); 2,000 idle connections (resident memory, and how long a normal
// request beside them takes); and the server CPU spent on one signed-in 32 MiB body (the median of five), user and
// system apart. SERVER_CPU pins the instances (taskset list, default: none).
// Goals: peak <= 64 MiB and back under 32 MiB after the burst; with 2,000 idle connections RSS <= 64 MiB and a
// request answered in under 1 s; a 32 MiB body read in under 0.1 CPU-second.
import { avvia_provider, ottieni_token } from '../prove/node/provider_oidc.mjs';
import { avvia } from './servizio_istanza.mjs';
import * as fs from 'node:fs';
import * as net from 'node:net';
import * as os from 'node:os';
import * as path from 'node:path';

const MIB = 1 << 20;
const build = process.argv.slice(2).map((a) => { const i = a.indexOf('='); return { nome: a.slice(0, i), binario: a.slice(i + 1) }; });
const attendi = (ms) => new Promise((r) => setTimeout(r, ms));
const hz = 100;  // clock ticks per second of /proc/PID/stat on Linux

function misura(pid) {
  const stato = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (nome) => Number(new RegExp(`${nome}:\\s+(\\d+)`).exec(stato)[1]);
  const campi = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  const utente = Number(campi[11]) / hz;
  const sistema = Number(campi[12]) / hz;
  return { rss: kib('VmRSS') / 1024, picco: kib('VmHWM') / 1024, cpu: utente + sistema, utente, sistema };
}

// One request by hand: the head, then `lunghezza` bytes of body; resolves with the status once the server closes.
function grezzo(porta, testa, lunghezza) {
  return new Promise((fatto) => {
    const s = net.connect(porta, '127.0.0.1');
    const pezzo = Buffer.alloc(MIB, 0x78);
    let inviati = 0;
    let risposta = '';
    let finito = false;
    const invia = () => {
      while (!finito && inviati < lunghezza) {
        const n = Math.min(MIB, lunghezza - inviati);
        inviati += n;
        if (!s.write(n === MIB ? pezzo : pezzo.subarray(0, n))) return s.once('drain', invia);
      }
      return undefined;
    };
    s.on('connect', () => { s.write(`${testa}Content-Length: ${lunghezza}\r\nConnection: close\r\n\r\n`); invia(); });
    s.setEncoding('latin1');
    s.on('data', (d) => { risposta += d; });
    s.on('error', () => { finito = true; });
    s.on('end', () => { finito = true; s.end(); });
    s.on('close', () => fatto(Number(/^HTTP\/1\.1 (\d+)/.exec(risposta)?.[1] ?? 0)));
  });
}

async function stabile(pid) {  // waits until resident memory stops falling (at most 5 s)
  let prima = misura(pid).rss;
  for (let i = 0; i < 25; i += 1) {
    await attendi(200);
    const ora = misura(pid).rss;
    if (ora >= prima - 0.5) return ora;
    prima = ora;
  }
  return prima;
}

async function chiedi(porta, percorso, token, dispositivo) {
  const r = await fetch(`http://127.0.0.1:${porta}${percorso}`, { headers: { authorization: `Bearer ${token}`, 'x-dispositivo': dispositivo } });
  await r.text();
  return r.status;
}

async function una_build({ binario }, provider, token) {
  const cartella = fs.mkdtempSync(path.join(os.tmpdir(), 'tessivar-bench-'));
  const { figlio, porta } = await avvia(binario, provider.issuer, cartella);
  const pid = figlio.pid;
  const esito = {};
  const reg = await fetch(`http://127.0.0.1:${porta}/v1/dispositivi`, { method: 'POST',
    headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' }, body: '{"nome":"b","piattaforma":"linux"}' });
  const dispositivo = (await reg.json()).id;
  esito.avvio = await stabile(pid);

  const stati = await Promise.all(Array.from({ length: 20 }, () => grezzo(porta, 'POST /v1/sincronizza HTTP/1.1\r\nHost: x\r\n', 30 * MIB)));
  esito.picco = misura(pid).picco;
  esito.dopo = await stabile(pid);
  esito.stati = [...new Set(stati)].join('/');

  const oziosi = [];
  for (let i = 0; i < 2000; i += 1) {
    oziosi.push(await new Promise((fatto, fallito) => { const s = net.connect(porta, '127.0.0.1', () => fatto(s)); s.on('error', fallito); }));
  }
  await attendi(500);
  esito.oziosi_rss = misura(pid).rss;
  const t0 = performance.now();
  const stato = await chiedi(porta, '/v1/dispositivi', token, dispositivo);
  esito.accanto_ms = stato === 200 ? performance.now() - t0 : NaN;
  for (const s of oziosi) s.destroy();
  await attendi(500);

  // Five bodies one after the other, the median of their CPU (the clock ticks are of 10 ms).
  const testa = `POST /v1/sincronizza HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${token}\r\nX-Dispositivo: ${dispositivo}\r\n`;
  const corpi = [];
  for (let i = 0; i < 5; i += 1) {
    const prima = misura(pid);
    esito.grande_stato = await grezzo(porta, testa, 32 * MIB);
    const dopo = misura(pid);
    corpi.push({ cpu: dopo.cpu - prima.cpu, utente: dopo.utente - prima.utente, sistema: dopo.sistema - prima.sistema });
  }
  corpi.sort((a, b) => a.cpu - b.cpu);
  esito.grande_cpu = corpi[2].cpu;
  esito.grande_utente = corpi[2].utente;
  esito.grande_sistema = corpi[2].sistema;
  figlio.kill('SIGTERM');
  await new Promise((r) => figlio.once('exit', r));
  fs.rmSync(cartella, { recursive: true });
  return esito;
}

// --- framing without end, idle connections at the cap ---------------------------------------------------------
// Twenty signed-in chunked requests whose chunk extension, trailer or chunk-size line of zeros never ends, 32 MiB
// sent on each (the peak, and what stays after); then, on an instance with --connessioni-massime 100, 300 idle
// connections and how long a normal signed-in request beside them waits (given up after 10 s).
// Goals: peak <= 64 MiB; the request answered in under 1 s.

// Sends `testa`, then `coda` repeated up to `fino` bytes, until the server answers or closes.
function senza_fine(porta, testa, coda, fino) {
  return new Promise((fatto) => {
    const s = net.connect(porta, '127.0.0.1');
    const pezzo = Buffer.from(coda.repeat(Math.floor(65536 / coda.length)));
    let inviati = 0;
    let risposta = '';
    let fermo = false;
    const invia = () => {
      while (!fermo && inviati < fino) {
        inviati += pezzo.length;
        if (!s.write(pezzo)) return s.once('drain', invia);
      }
      if (!fermo) s.end();  // all sent: an unbounded server would wait for more until its deadline
      return undefined;
    };
    s.on('connect', () => { s.write(testa); invia(); });
    s.setEncoding('latin1');
    s.on('data', (d) => { risposta += d; if (!fermo && risposta.includes('\r\n\r\n')) { fermo = true; s.end(); } });
    s.on('error', () => { fermo = true; });
    s.on('end', () => { fermo = true; s.end(); });
    s.on('close', () => fatto(Number(/^HTTP\/1\.1 (\d+)/.exec(risposta)?.[1] ?? 0)));
  });
}

async function cornici_e_oziosi({ binario }, provider, token) {
  const cartella = fs.mkdtempSync(path.join(os.tmpdir(), 'tessivar-bench-'));
  const esito = {};
  let { figlio, porta } = await avvia(binario, provider.issuer, cartella);
  const testa = `POST /v1/dispositivi HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${token}\r\n`
    + 'Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n';
  const tipi = [['2;x=', 'a'], ['0\r\n', 'X-Coda: a\r\n'], ['', '0']];
  esito.cornici_avvio = await stabile(figlio.pid);
  const stati = await Promise.all(Array.from({ length: 20 }, (_, i) =>
    senza_fine(porta, testa + tipi[i % 3][0], tipi[i % 3][1], 32 * MIB)));
  esito.cornici_stati = [...new Set(stati)].join('/');
  esito.cornici_vivo = figlio.exitCode === null && figlio.signalCode === null;
  if (esito.cornici_vivo) {
    esito.cornici_picco = misura(figlio.pid).picco;
    esito.cornici_dopo = await stabile(figlio.pid);
    figlio.kill('SIGTERM');
    await new Promise((r) => figlio.once('exit', r));
  } else {
    esito.cornici_picco = NaN;
    esito.cornici_dopo = NaN;
  }

  ({ figlio, porta } = await avvia(binario, provider.issuer, cartella, ['--connessioni-massime', '100']));
  const reg = await fetch(`http://127.0.0.1:${porta}/v1/dispositivi`, { method: 'POST',
    headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' }, body: '{"nome":"c","piattaforma":"linux"}' });
  const dispositivo = (await reg.json()).id;
  const oziosi = [];
  for (let i = 0; i < 300; i += 1) {
    oziosi.push(await new Promise((fatto, fallito) => { const s = net.connect(porta, '127.0.0.1', () => fatto(s)); s.on('error', fallito); }));
    oziosi[i].on('error', () => {});
  }
  await attendi(500);
  // On a connection of its own (fetch would reuse the one of the registration, taken before the idle ones).
  const t0 = performance.now();
  const stato = await new Promise((fatto) => {
    const c = net.connect(porta, '127.0.0.1', () => c.write(`GET /v1/dispositivi HTTP/1.1\r\nHost: x\r\n`
      + `Authorization: Bearer ${token}\r\nX-Dispositivo: ${dispositivo}\r\nConnection: close\r\n\r\n`));
    let t = '';
    const limite = setTimeout(() => { c.destroy(); fatto(0); }, 10000);
    c.setEncoding('latin1');
    c.on('data', (d) => { t += d; });
    c.on('error', () => {});
    c.on('close', () => { clearTimeout(limite); fatto(Number(/^HTTP\/1\.1 (\d+)/.exec(t)?.[1] ?? 0)); });
  });
  esito.coda_ms = stato === 200 ? (performance.now() - t0).toFixed(1) : stato === 0 ? '> 10000' : `status ${stato}`;
  for (const s of oziosi) s.destroy();
  figlio.kill('SIGKILL');  // the earlier builds would otherwise wait for the idle ones
  await new Promise((r) => figlio.once('exit', r));
  fs.rmSync(cartella, { recursive: true });
  return esito;
}

const provider = await avvia_provider();
const token = (await ottieni_token({ issuer: provider.issuer, utente: `bench-${Date.now()}` })).access_token;
const esiti = [];
for (const b of build) esiti.push(await una_build(b, provider, token));
const altri = [];
for (const b of build) altri.push(await cornici_e_oziosi(b, provider, token));
await provider.chiudi();

const righe = [
  ['RSS at start (MiB)', (e) => e.avvio.toFixed(1)],
  ['20 x 30 MiB without a token: answers', (e) => e.stati],
  ['  peak RSS (MiB, goal <= 64)', (e) => e.picco.toFixed(1)],
  ['  RSS after the burst (MiB, goal < 32)', (e) => e.dopo.toFixed(1)],
  ['2,000 idle connections: RSS (MiB, goal <= 64)', (e) => e.oziosi_rss.toFixed(1)],
  ['  a request beside them (ms, goal < 1000)', (e) => e.accanto_ms.toFixed(1)],
  ['signed-in 32 MiB body: answer', (e) => String(e.grande_stato)],
  ['  server CPU, median of 5 (s, goal < 0.1)', (e) => e.grande_cpu.toFixed(2)],
  ['    of which user / system (s)', (e) => `${e.grande_utente.toFixed(2)} / ${e.grande_sistema.toFixed(2)}`],
];
console.log(['', ...build.map((b) => b.nome)].map((x, i) => (i ? x.padStart(14) : x.padEnd(48))).join(''));
for (const [nome, f] of righe) console.log([nome.padEnd(48), ...esiti.map((e) => f(e).padStart(14))].join(''));

console.log('-- framing without end; idle connections at the cap');
const altre_righe = [
  ['RSS at start (MiB)', (e) => e.cornici_avvio.toFixed(1)],
  ['20 x 32 MiB of endless chunk framing: answers', (e) => `${e.cornici_stati}${e.cornici_vivo ? '' : ' (died)'}`],
  ['  peak RSS (MiB, goal <= 64)', (e) => e.cornici_picco.toFixed(1)],
  ['  RSS after the burst (MiB)', (e) => e.cornici_dopo.toFixed(1)],
  ['300 idle at --connessioni-massime 100:', () => ''],
  ['  a request beside them (ms, goal < 1000)', (e) => e.coda_ms],
];
for (const [nome, f] of altre_righe) console.log([nome.padEnd(48), ...altri.map((e) => f(e).padStart(14))].join(''));
process.exit(0);
