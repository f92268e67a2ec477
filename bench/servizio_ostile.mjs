// What hostile clients cost a tessivar-sync instance (SQLite), for one or more builds side by side:
//   node servizio_ostile.mjs NAME=BINARY [NAME=BINARY...]
// For each build, on a fresh instance: resident memory at start; twenty parallel 30 MiB bodies without a token
// (the peak, and what stays once they are gone); 2,000 idle connections (resident memory, and how long a normal
// request beside them takes); and the server CPU spent on one signed-in 32 MiB body (the median of five), user and
// system apart. SERVER_CPU pins the instances (taskset list, default: none).
// Goals: peak <= 64 MiB and back under 32 MiB after the burst; with 2,000 idle connections RSS <= 64 MiB and a
// request answered in under 1 s; a 32 MiB body read in under 0.1 CPU-second. More sections follow (see each).
import { avvia_provider, ottieni_token } from '../prove/node/provider_oidc.mjs';
import { avvia } from './servizio_istanza.mjs';
import { ressa_silenziosa } from '../prove/node/ressa.mjs';
import { execFileSync } from 'node:child_process';
import * as crypto from 'node:crypto';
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
  await ferma_server(figlio, 'SIGTERM');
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
    await ferma_server(figlio, 'SIGTERM');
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
  // Killed: the earlier builds would otherwise wait for the idle ones.
  await ferma_server(figlio, 'SIGKILL');
  fs.rmSync(cartella, { recursive: true });
  return esito;
}


// --- one account at its worst beside the others ----------------------------------------------------------------
// (a) An account whose snapshot is some 28 MiB, two of its readers stalled after their first bytes and 10, then 30,
// connections reading it in a loop: the first byte of another account's 364-byte snapshot and of a 3 MB one (goal:
// within 1 s beyond what it takes on an idle instance), and a request without a token (goal: answered within 1 s).
// (b) At --connessioni-massime 120, one account's 70 uploads that announce 1,000 bytes and send one, and 80 bodies
// without a token still being sent: the slowest of ten GET /v1/dispositivi of another account (goal: within 1 s).
// (c) Eight uploads at once of one account, each of 135,000 records (some 30 MiB), then the same beside ten signed-in
// 32 MiB plain bodies of another account: the peak RSS above idle (goal: within the 512 MiB default of
// --memoria-richieste). Every wait is given up after 60 s ("> 60000"), an upload after 120 s.
// (d) Three accounts at their worst for the memory budget: one with six uploads announcing 26,843,545 bytes and two
// chunked ones, each sending 60 bytes every 0.1 s; one with eight that announce as much, ask "Expect: 100-continue"
// and send nothing; one with four 30 MiB bodies sent but for their last byte and four 4 MiB uploads sent whole in a
// loop (each reconnecting when closed). Beside them, five times, a new account's device registration, envelopes,
// 1 KiB and 8 MiB uploads: the first tries that succeed (goal: all) and the slowest of each, beside the same on the
// idle instance; and the peak RSS above idle (goal: within the 512 MiB default of --memoria-richieste).
const LIMITE = 60000;
const b64 = (n) => crypto.randomBytes(n).toString('base64');
const sigillo = (n = 48) => ({ nonce: b64(24), testo: b64(n) });
const caricamento = (atteso, carica) => ({ carica, contatore_atteso: atteso, indice: { contatore: atteso + 1, sigillo: sigillo() } });
const testa_di = (metodo, percorso, u) => `${metodo} ${percorso} HTTP/1.1\r\nHost: x\r\n`
  + `${u ? `Authorization: Bearer ${u.token}\r\nX-Dispositivo: ${u.dispositivo}\r\n` : ''}`;
const ms_o_limite = (r, atteso) => (r.stato === atteso ? r.primo_ms.toFixed(1) : r.stato === 0 ? `> ${LIMITE}` : `status ${r.stato}`);

// A signed-in account with a device and a vault.
async function conto(provider, porta, nome) {
  const token = (await ottieni_token({ issuer: provider.issuer, utente: `${nome}-${Date.now()}` })).access_token;
  const base = `http://127.0.0.1:${porta}`;
  const reg = await fetch(`${base}/v1/dispositivi`, { method: 'POST',
    headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' }, body: '{"nome":"e","piattaforma":"linux"}' });
  const dispositivo = (await reg.json()).id;
  const buste = { formato: 1, kdf: { m_kib: 65536, t: 3, p: 1 }, sale: b64(16), da_password: sigillo(), da_recupero: sigillo() };
  const r = await fetch(`${base}/v1/cassaforte`, { method: 'PUT', body: JSON.stringify(buste), headers: {
    authorization: `Bearer ${token}`, 'x-dispositivo': dispositivo, 'content-type': 'application/json', 'if-none-match': '*' } });
  await r.text();
  if (r.status !== 200) throw new Error(`vault: ${r.status}`);
  return { token, dispositivo };
}

// One request by hand on a connection of its own, `corpo` after its head: the status, the time to the first byte
// of the answer and to the close, its size and the error it names; status 0 when nothing came within `limite` ms
// (`scaduta` then) or the server closed with no answer.
function a_mano(porta, testa, corpo = null, limite = LIMITE) {
  return new Promise((fatto) => {
    const t0 = performance.now();
    const s = net.connect(porta, '127.0.0.1');
    const pezzi = [];
    let primo = NaN;
    let scaduta = false;
    const basta = setTimeout(() => { scaduta = true; pezzi.length = 0; s.destroy(); }, limite);
    s.on('connect', () => {
      s.write(`${testa}${corpo ? `Content-Type: application/json\r\nContent-Length: ${corpo.length}\r\n` : ''}Connection: close\r\n\r\n`);
      if (corpo) s.write(corpo);
    });
    s.on('data', (d) => { if (!pezzi.length) primo = performance.now() - t0; pezzi.push(d); });
    s.on('error', () => {});
    s.on('close', () => {
      clearTimeout(basta);
      const t = Buffer.concat(pezzi);
      const testo = t.subarray(0, 4096).toString('latin1');
      const fine = t.indexOf('\r\n\r\n');
      fatto({ stato: Number(/^HTTP\/1\.1 (\d+)/.exec(testo)?.[1] ?? 0), primo_ms: primo, byte: fine < 0 ? 0 : t.length - fine - 4,
        errore: /"errore":"(\w+)"/.exec(testo)?.[1] ?? '', id: /"id":"([^"]+)"/.exec(testo)?.[1] ?? '',
        fine_ms: performance.now() - t0, scaduta });
    });
  });
}

// Connections reading the account's snapshot in a loop until `ferma` is called; `letture` counts the whole ones.
function in_giro(porta, u, quante) {
  const g = { letture: 0, altri: 0, attivo: true, prese: new Set() };
  const giro = async () => {
    while (g.attivo) {
      const r = await new Promise((fatto) => {
        const s = net.connect(porta, '127.0.0.1', () => s.write(`${testa_di('GET', '/v1/fotografia', u)}Connection: close\r\n\r\n`));
        g.prese.add(s);
        let testa = '';
        s.on('data', (d) => { if (testa.length < 64) testa += d.toString('latin1', 0, 64); });
        s.on('error', () => {});
        s.on('close', () => { g.prese.delete(s); fatto(Number(/^HTTP\/1\.1 (\d+)/.exec(testa)?.[1] ?? 0)); });
      });
      if (r === 200) g.letture += 1; else if (g.attivo) { g.altri += 1; await attendi(100); }
    }
  };
  g.fatti = Promise.all(Array.from({ length: quante }, giro));
  g.ferma = async () => { g.attivo = false; for (const s of g.prese) s.destroy(); await g.fatti; };
  return g;
}

// A snapshot reader that stops reading after its first bytes.
function lettore_fermo(porta, u) {
  const s = net.connect(porta, '127.0.0.1', () => s.write(`${testa_di('GET', '/v1/fotografia', u)}Connection: close\r\n\r\n`));
  s.on('error', () => {});
  const primi = new Promise((fatto) => s.once('data', () => { s.pause(); fatto(); }));
  return { s, primi };
}

async function fotografie_altrui({ binario }, provider) {
  const cartella = fs.mkdtempSync(path.join(os.tmpdir(), 'tessivar-bench-'));
  const { figlio, porta } = await avvia(binario, provider.issuer, cartella);
  const esito = {};
  const [a, b, medio] = [await conto(provider, porta, 'a'), await conto(provider, porta, 'b'), await conto(provider, porta, 'm')];
  // Records of 256 KiB of sealed text: 28 MiB and 3 MB; one small record: 364 bytes.
  for (const [u, n, testo] of [[a, 112, 192 * 1024], [medio, 12, 192 * 1024], [b, 1, 66]]) {
    const corpo = Buffer.from(JSON.stringify(caricamento(0, Array.from({ length: n }, (_, i) =>
      ({ cancellato: false, doc_id: `g${i}`, rev: 1, sigillo: sigillo(testo) })))));
    const r = await a_mano(porta, testa_di('POST', '/v1/sincronizza', u), corpo, 120000);
    if (r.stato !== 200) throw new Error(`snapshot upload: ${r.stato} ${r.errore}`);
  }
  const quiete = async (u) => {
    const t = [];
    for (let i = 0; i < 3; i += 1) t.push((await a_mano(porta, testa_di('GET', '/v1/fotografia', u))).primo_ms);
    return Math.min(...t);
  };
  esito.b_quiete = await quiete(b);
  esito.m_quiete = await quiete(medio);
  esito.m_byte = (await a_mano(porta, testa_di('GET', '/v1/fotografia', medio))).byte;
  esito.b_byte = (await a_mano(porta, testa_di('GET', '/v1/fotografia', b))).byte;
  const fermi = [lettore_fermo(porta, a), lettore_fermo(porta, a)];
  await Promise.race([Promise.all(fermi.map((f) => f.primi)), attendi(LIMITE)]);
  for (const n of [10, 30]) {
    const g = in_giro(porta, a, n);
    await attendi(2000);
    const e = {};
    e.b = await a_mano(porta, testa_di('GET', '/v1/fotografia', b));
    e.m = await a_mano(porta, testa_di('GET', '/v1/fotografia', medio));
    e.anonimo = await a_mano(porta, testa_di('GET', '/v1/fotografia', null));
    await g.ferma();
    e.letture = `${g.letture} / ${g.altri}`;
    esito[`giro${n}`] = e;
  }
  for (const f of fermi) f.s.destroy();
  // Killed: the earlier builds would otherwise wait for the stalled readers.
  await ferma_server(figlio, 'SIGKILL');
  fs.rmSync(cartella, { recursive: true });
  return esito;
}

async function lente_e_folla({ binario }, provider) {
  const cartella = fs.mkdtempSync(path.join(os.tmpdir(), 'tessivar-bench-'));
  const { figlio, porta } = await avvia(binario, provider.issuer, cartella, ['--connessioni-massime', '120']);
  const esito = {};
  const [a, b] = [await conto(provider, porta, 'a'), await conto(provider, porta, 'b')];
  const aperte = [];
  const apri = async (testo, goccia) => {
    const c = await new Promise((fatto, fallito) => { const s = net.connect(porta, '127.0.0.1', () => fatto(s)); s.on('error', fallito); });
    c.on('error', () => {});
    c.write(testo);
    if (goccia) {
      const t = setInterval(() => { if (!c.destroyed) c.write('x'.repeat(100)); }, 200);
      c.on('close', () => clearInterval(t));
    }
    aperte.push(c);
  };
  for (let i = 0; i < 70; i += 1) {
    await apri(`${testa_di('POST', '/v1/sincronizza', a)}Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{`, false);
  }
  for (let i = 0; i < 80; i += 1) await apri(`${testa_di('POST', '/v1/sincronizza', null)}Content-Length: ${30 * MIB}\r\n\r\n`, true);
  await attendi(1000);
  const tempi = [];
  const stati = new Set();
  for (let i = 0; i < 10; i += 1) {
    const r = await a_mano(porta, `${testa_di('GET', '/v1/dispositivi', b)}`);
    stati.add(r.stato);
    if (r.stato !== 200) { tempi.push(r); break; }
    tempi.push(r);
  }
  tempi.sort((x, y) => (x.stato !== 200) - (y.stato !== 200) || x.primo_ms - y.primo_ms);
  esito.lente_ms = ms_o_limite(tempi[tempi.length - 1], 200);
  esito.lente_stati = [...stati].join('/');
  for (const c of aperte) c.destroy();
  await ferma_server(figlio, 'SIGKILL');
  fs.rmSync(cartella, { recursive: true });
  return esito;
}

// A body that never ends, again on a new connection each time one closes, until `g.attivo` is false: `coda` is
// sent after the head every `ogni` ms (none: only the head), or `tutto` once.
function senza_fine_corpo(porta, g, testa, { coda = null, tutto = null, ogni = 100 }) {
  return (async () => {
    while (g.attivo) {
      const c = await new Promise((fatto) => {
        const s = net.connect(porta, '127.0.0.1', () => fatto(s));
        s.on('error', () => fatto(null));
      });
      if (!c) break;
      g.prese.add(c);
      c.on('error', () => {});
      c.write(testa);
      if (tutto) c.write(tutto);
      const t = coda ? setInterval(() => { if (!c.destroyed) c.write(coda); }, ogni) : null;
      await new Promise((fatto) => c.on('close', fatto));
      clearInterval(t);
      g.prese.delete(c);
    }
  })();
}

async function quarto_conto({ binario }, provider, ambiente = {}) {
  const cartella = fs.mkdtempSync(path.join(os.tmpdir(), 'tessivar-bench-'));
  const { figlio, porta } = await avvia(binario, provider.issuer, cartella, [], ambiente);
  const pid = figlio.pid;
  const esito = {};
  const [a, b, c] = [await conto(provider, porta, 'a'), await conto(provider, porta, 'b'), await conto(provider, porta, 'c')];
  const otto = Buffer.from(JSON.stringify(caricamento(1, Array.from({ length: 32 }, (_, i) =>
    ({ cancellato: false, doc_id: `o${i}`, rev: 1, sigillo: sigillo(192 * 1024) })))));
  // A new account's four requests: the answer of each.
  const quarto = async (giro) => {
    const token = (await ottieni_token({ issuer: provider.issuer, utente: `d${giro}-${Date.now()}` })).access_token;
    const u = { token, dispositivo: '' };
    const reg = await a_mano(porta, testa_di('POST', '/v1/dispositivi', u), Buffer.from('{"nome":"d","piattaforma":"linux"}'));
    if (reg.stato !== 201) return { registrazione: reg };
    u.dispositivo = reg.id;
    const buste = { formato: 1, kdf: { m_kib: 65536, t: 3, p: 1 }, sale: b64(16), da_password: sigillo(), da_recupero: sigillo() };
    const piccolo = Buffer.from(JSON.stringify(caricamento(0, [{ cancellato: false, doc_id: 'k', rev: 1, sigillo: sigillo(768) }])));
    return {
      registrazione: reg,
      buste: await a_mano(porta, `${testa_di('PUT', '/v1/cassaforte', u)}If-None-Match: *\r\n`, Buffer.from(JSON.stringify(buste))),
      piccolo: await a_mano(porta, testa_di('POST', '/v1/sincronizza', u), piccolo),
      grande: await a_mano(porta, testa_di('POST', '/v1/sincronizza', u), otto, 120000),
    };
  };
  const da_solo = await quarto('solo');
  esito.quarto_quiete = await stabile(pid);
  fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
  const g = { attivo: true, prese: new Set() };
  const su = (u, altro) => `${testa_di('POST', '/v1/sincronizza', u)}Content-Type: application/json\r\n${altro}\r\n`;
  const quattro = Buffer.from(JSON.stringify(caricamento(5, Array.from({ length: 16 }, (_, i) =>
    ({ cancellato: false, doc_id: `q${i}`, rev: 1, sigillo: sigillo(192 * 1024) })))));
  const peggio = [
    ...Array.from({ length: 6 }, () => senza_fine_corpo(porta, g, su(a, 'Content-Length: 26843545\r\n'), { coda: ' '.repeat(60) })),
    ...Array.from({ length: 2 }, () => senza_fine_corpo(porta, g, su(a, 'Transfer-Encoding: chunked\r\n'),
      { coda: `3c\r\n${' '.repeat(60)}\r\n` })),
    ...Array.from({ length: 8 }, () => senza_fine_corpo(porta, g, su(b, 'Content-Length: 26843545\r\nExpect: 100-continue\r\n'), {})),
    ...Array.from({ length: 4 }, () => senza_fine_corpo(porta, g, su(c, `Content-Length: ${30 * MIB}\r\n`),
      { tutto: Buffer.alloc(30 * MIB - 1, 0x20) })),
    ...Array.from({ length: 4 }, async () => {
      while (g.attivo) await a_mano(porta, testa_di('POST', '/v1/sincronizza', c), quattro, 120000);
    }),
  ];
  await attendi(3000);
  const passi = { registrazione: [], buste: [], piccolo: [], grande: [] };
  for (let giro = 0; giro < 5; giro += 1) {
    for (const [nome, r] of Object.entries(await quarto(giro))) passi[nome].push(r);
  }
  esito.quarto_picco = misura(pid).picco - esito.quarto_quiete;
  g.attivo = false;
  for (const s of g.prese) s.destroy();
  await Promise.all(peggio);
  for (const [nome, lista] of Object.entries(passi)) {
    const buoni = lista.filter((r) => r.stato === 200 || r.stato === 201);
    const lento = Math.max(...buoni.map((r) => r.primo_ms));
    const altri = lista.filter((r) => r.stato !== 200 && r.stato !== 201);
    esito[`quarto_${nome}`] = `${altri.length ? `${conta(altri)} ` : ''}${buoni.length}/5 `
      + `${buoni.length ? lento.toFixed(0) : '-'}/${da_solo[nome] ? da_solo[nome].primo_ms.toFixed(0) : '-'}`;
  }
  await ferma_server(figlio, 'SIGKILL');
  fs.rmSync(cartella, { recursive: true });
  return esito;
}

// The third pass of hostile accounts: empty chunked bodies of one account at once; a fourth account beside three at
// their worst with no temporary folder; another account's 8 MiB uploads while one or three accounts fill a 100 MiB
// folder (a tmpfs mounted here as root, else the disk budget at 100 MiB); requests on new connections at a cap of 16
// under a churn of silent connections.
// Ends an instance and waits for it, unless it has ended already (an old build killed by what it was sent).
async function ferma_server(figlio, segnale) {
  if (figlio.exitCode !== null || figlio.signalCode !== null) return;
  const uscita = new Promise((r) => figlio.once('exit', r));
  figlio.kill(segnale);
  await uscita;
}

async function terza({ binario }, provider) {
  const esito = {};
  const cartella = fs.mkdtempSync(path.join(os.tmpdir(), 'tessivar-bench-'));
  {
    const { figlio, porta } = await avvia(binario, provider.issuer, cartella);
    const u = await conto(provider, porta, 'vuoti');
    const risposte = [];
    for (let giro = 0; giro < 5; giro += 1) {
      risposte.push(...await Promise.all(Array.from({ length: 8 }, (_, i) => new Promise((fatto) => {
        const c = net.connect(porta, '127.0.0.1', () => c.write(`${testa_di('POST', i % 2 ? '/v1/dispositivi' : '/v1/sincronizza', u)}`
          + 'Content-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\n'));
        let t = '';
        c.setEncoding('latin1');
        c.on('data', (d) => { t += d; });
        c.on('error', () => {});
        c.on('close', () => fatto({ stato: Number(/^HTTP\/1\.1 (\d+)/.exec(t)?.[1] ?? 0) }));
      }))));
    }
    esito.vuoti = `${conta(risposte)}${figlio.exitCode === null && !figlio.signalCode ? '' : ' (died)'}`;
    await ferma_server(figlio, 'SIGKILL');
  }
  const senza = await quarto_conto({ binario }, provider, { TMPDIR: '/nonexistent/tessivar-bench' });
  for (const nome of ['registrazione', 'buste', 'piccolo', 'grande', 'picco']) esito[`senza_${nome}`] = senza[`quarto_${nome}`];
  const piccola = path.join(cartella, 'piccola');
  fs.mkdirSync(piccola);
  let montata = false;
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=100m', 'tmpfs', piccola], { stdio: 'ignore' });
    montata = true;
  } catch { /* the disk budget stands for it */ }
  const otto = (giro) => Buffer.from(JSON.stringify(caricamento(giro, Array.from({ length: 32 }, (_, i) =>
    ({ cancellato: false, doc_id: `o${giro}-${i}`, rev: 1, sigillo: sigillo(192 * 1024) })))));
  for (const pieni of [1, 3]) {
    const db = fs.mkdtempSync(path.join(cartella, 'db-'));
    const { figlio, porta } = await avvia(binario, provider.issuer, db, montata ? [] : ['--disco-richieste', '100'],
      { TMPDIR: piccola });
    const d = await conto(provider, porta, 'd');
    const prese = [];
    const inviate = [];
    for (let i = 0; i < pieni; i += 1) {
      const u = await conto(provider, porta, `pieno${i}`);
      for (let j = 0; j < 8; j += 1) {
        inviate.push(new Promise((fatto) => {
          const c = net.connect(porta, '127.0.0.1');
          prese.push(c);
          c.on('error', () => fatto());
          c.on('close', () => fatto());
          c.on('connect', () => {
            c.write(`${testa_di('POST', '/v1/sincronizza', u)}Content-Type: application/json\r\nContent-Length: ${33 * MIB}\r\n\r\n`);
            c.write(Buffer.alloc(32 * MIB, 0x20), () => fatto());
          });
        }));
      }
    }
    await Promise.all(inviate);
    const risposte = [];
    // Three: a fourth would pass the account's starting quota of 32 MiB (413).
    for (let giro = 0; giro < 3; giro += 1) risposte.push(await a_mano(porta, testa_di('POST', '/v1/sincronizza', d), otto(giro), 120000));
    const buoni = risposte.filter((r) => r.stato === 200);
    esito[`pieni${pieni}`] = `${buoni.length}/3 ${buoni.length ? Math.max(...buoni.map((r) => r.primo_ms)).toFixed(0) : '-'}`
      + `${buoni.length < 3 ? ` (${conta(risposte)})` : ''}`;
    for (const c of prese) c.destroy();
    await ferma_server(figlio, 'SIGKILL');
  }
  if (montata) execFileSync('umount', [piccola]);
  esito.montata = montata;
  {
    const db = fs.mkdtempSync(path.join(cartella, 'db-'));
    const { figlio, porta } = await avvia(binario, provider.issuer, db, ['--connessioni-massime', '16']);
    const u = await conto(provider, porta, 'tetto');
    const ressa = ressa_silenziosa(porta, 64);
    const stati = [];
    const inizio = performance.now();
    // 150 s at most: where a newcomer at the cap waits in the listen queue, each request takes a second or more.
    for (let i = 0; i < 400 && performance.now() - inizio < 150000; i += 1) {
      stati.push((await a_mano(porta, testa_di('GET', '/v1/dispositivi', u), null, 10000)).stato);
    }
    const secondi = (performance.now() - inizio) / 1000;
    await ressa.ferma();
    esito.ressa = `${stati.filter((st) => st !== 200).length}/${stati.length} (${Math.round(ressa.aperte() / secondi)}/s)`;
    await ferma_server(figlio, 'SIGKILL');
  }
  fs.rmSync(cartella, { recursive: true, force: true });
  return esito;
}

// Answers by status, e.g. "1x200 7x409" (409: the counter moved; 503: no room in the budget; 0: none in time).
const conta = (risposte) => {
  const n = {};
  for (const r of risposte) n[r.stato] = (n[r.stato] ?? 0) + 1;
  return Object.entries(n).map(([k, v]) => `${v}x${k}`).join(' ');
};

async function memoria_corpi({ binario }, provider) {
  const cartella = fs.mkdtempSync(path.join(os.tmpdir(), 'tessivar-bench-'));
  const { figlio, porta } = await avvia(binario, provider.issuer, cartella);
  const pid = figlio.pid;
  const esito = {};
  const record = (i) => ({ cancellato: false, doc_id: i.toString(16).padStart(64, '0'), rev: 1, sigillo: sigillo() });
  const corpo = Buffer.from(JSON.stringify(caricamento(0, Array.from({ length: 135000 }, (_, i) => record(i)))));
  esito.corpo_mib = corpo.length / MIB;
  const semplice = Buffer.alloc(32 * MIB, 0x78);
  const caricamenti = (u) => Array.from({ length: 8 }, () => a_mano(porta, testa_di('POST', '/v1/sincronizza', u), corpo, 120000));
  const [u1, u2, altro] = [await conto(provider, porta, 'u'), await conto(provider, porta, 'v'), await conto(provider, porta, 'w')];
  esito.quiete = await stabile(pid);
  fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
  esito.otto = conta(await Promise.all(caricamenti(u1)));
  esito.otto_picco = misura(pid).picco - esito.quiete;
  await stabile(pid);
  fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
  const tutti = await Promise.all([...caricamenti(u2),
    ...Array.from({ length: 10 }, () => a_mano(porta, testa_di('POST', '/v1/sincronizza', altro), semplice, 120000))]);
  esito.insieme = conta(tutti.slice(0, 8));
  esito.semplici = conta(tutti.slice(8));
  esito.insieme_picco = misura(pid).picco - esito.quiete;
  await ferma_server(figlio, 'SIGTERM');
  fs.rmSync(cartella, { recursive: true });
  return esito;
}

// --- one account's snapshot readers --------------------------------------------------------------------------
// (d) TMPDIR naming a folder that does not exist, so that no snapshot finds a file: one account (a 28 MiB snapshot)
// opens a stalled reader as soon as the one before has its first byte, for 40 s: the peak RSS above idle (goal:
// within the 512 MiB default of --memoria-richieste) and the answers.
// (e) At --connessioni-massime 60, one account (a 28 MiB snapshot) keeps 60 readers that read 512 KiB every 10 s,
// a closed one replaced at once, then 60 that never read, replaced at once: the slowest of five GET /v1/dispositivi
// and of five snapshots of another account (goal: within 1 s), and the most files and disk the account's readers
// pin at once (goal: within 8, its requests in flight, times its snapshot's size).

// The unlinked snapshot files an instance holds open: how many, and their MiB.
function file_tenuti(pid) {
  const tenuti = { n: 0, mib: 0 };
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      if (!/\/(#\d+|tessivar-sync-\w{6}) \(deleted\)$/.test(fs.readlinkSync(`/proc/${pid}/fd/${fd}`))) continue;
      tenuti.n += 1;
      tenuti.mib += fs.statSync(`/proc/${pid}/fd/${fd}`).size / MIB;
    } catch { /* closed meanwhile */ }
  }
  return tenuti;
}

// A snapshot reader that reads `passo` bytes every `ogni` ms (none: it stops after its first bytes).
function lettore_lento(porta, u, passo = 0, ogni = 10000) {
  const s = net.connect(porta, '127.0.0.1', () => s.write(`${testa_di('GET', '/v1/fotografia', u)}Connection: close\r\n\r\n`));
  let testa = '';
  let letti = 0;
  let t = null;
  s.on('error', () => {});
  const l = { s, stato: 0 };
  l.primi = new Promise((fatto) => s.on('data', (d) => {
    if (testa.length < 64) {
      testa += d.toString('latin1', 0, 64);
      l.stato = Number(/^HTTP\/1\.1 (\d+)/.exec(testa)?.[1] ?? 0);
    }
    letti += d.length;
    if (letti >= passo) s.pause();
    fatto();
  }));
  if (passo) t = setInterval(() => { letti = 0; s.resume(); }, ogni);
  l.chiuso = new Promise((fatto) => s.on('close', () => { clearInterval(t); fatto(); }));
  return l;
}

// Keeps `quanti` readers of `u` open, each closed one replaced at once, until `ferma`; `pid` is sampled for files.
function tieni_lettori(porta, pid, u, quanti, passo) {
  const g = { aperti: 0, serviti: 0, tenuti: { n: 0, mib: 0 }, attivo: true, lettori: new Set() };
  const guarda = () => {
    const ora = file_tenuti(pid);
    if (ora.mib > g.tenuti.mib) g.tenuti = ora;
  };
  g.fatto = (async () => {
    while (g.attivo && g.aperti < 20000) {
      if (g.lettori.size >= quanti) {
        await Promise.race([...g.lettori].map((l) => l.chiuso));
        continue;
      }
      const l = lettore_lento(porta, u, passo);
      g.aperti += 1;
      g.lettori.add(l);
      l.primi.then(() => {
        g.serviti += 1;
        guarda();
      });
      l.chiuso.then(() => g.lettori.delete(l));
      await attendi(0);
    }
  })();
  g.ferma = async () => {
    g.attivo = false;
    for (const l of g.lettori) l.s.destroy();  // the loop may be waiting for one of them to close
    await g.fatto;
    for (const l of g.lettori) l.s.destroy();
  };
  return g;
}

async function conto_grande(provider, porta) {
  const u = await conto(provider, porta, 'g');
  const corpo = Buffer.from(JSON.stringify(caricamento(0, Array.from({ length: 112 }, (_, i) =>
    ({ cancellato: false, doc_id: `g${i}`, rev: 1, sigillo: sigillo(192 * 1024) })))));
  const r = await a_mano(porta, testa_di('POST', '/v1/sincronizza', u), corpo, 120000);
  if (r.stato !== 200) throw new Error(`snapshot upload: ${r.stato} ${r.errore}`);
  return u;
}

async function lettori_ostili({ binario }, provider) {
  const cartella = fs.mkdtempSync(path.join(os.tmpdir(), 'tessivar-bench-'));
  const esito = {};
  let { figlio, porta } = await avvia(binario, provider.issuer, cartella, [],
    { TMPDIR: path.join(cartella, 'non-esiste') });
  let u = await conto_grande(provider, porta);
  await a_mano(porta, testa_di('GET', '/v1/fotografia', u));
  esito.senza_quiete = await stabile(figlio.pid);
  fs.writeFileSync(`/proc/${figlio.pid}/clear_refs`, '5');
  const fermi = [];
  const stati = {};
  for (const fine = performance.now() + 40000; performance.now() < fine && figlio.exitCode === null;) {
    const l = lettore_lento(porta, u);
    fermi.push(l);
    await Promise.race([l.primi, l.chiuso, attendi(LIMITE)]);
    stati[l.stato] = (stati[l.stato] ?? 0) + 1;
  }
  esito.senza_picco = misura(figlio.pid).picco - esito.senza_quiete;
  esito.senza_stati = Object.entries(stati).map(([k, v]) => `${v}x${k}`).join(' ');
  for (const l of fermi) l.s.destroy();
  await ferma_server(figlio, 'SIGKILL');

  ({ figlio, porta } = await avvia(binario, provider.issuer, cartella, ['--connessioni-massime', '60']));
  u = await conto_grande(provider, porta);
  const altro = await conto(provider, porta, 'o');
  esito.taglia_mib = (await a_mano(porta, testa_di('GET', '/v1/fotografia', u))).byte / MIB;
  for (const [nome, passo] of [['lenti', 512 * 1024], ['fermi', 0]]) {
    const g = tieni_lettori(porta, figlio.pid, u, 60, passo);
    // Until as many answers have begun as the cap holds connections (60 s at most).
    for (const fine = performance.now() + LIMITE; g.serviti < 60 && performance.now() < fine;) await attendi(100);
    // Each given up after 20 s, and the rest with it.
    const [dispositivi, fotografie] = [[], []];
    for (let i = 0; i < 5; i += 1) {
      dispositivi.push(await a_mano(porta, testa_di('GET', '/v1/dispositivi', altro), null, 20000));
      fotografie.push(await a_mano(porta, testa_di('GET', '/v1/fotografia', altro), null, 20000));
      if (dispositivi.at(-1).stato !== 200 || fotografie.at(-1).stato !== 200) break;
    }
    await attendi(5000);
    await g.ferma();
    const peggiore = (lista) => {
      const r = lista.sort((x, y) => (x.stato !== 200) - (y.stato !== 200) || x.primo_ms - y.primo_ms).at(-1);
      return r.stato === 200 ? r.primo_ms.toFixed(1) : r.stato === 0 ? '> 20000' : `status ${r.stato}`;
    };
    esito[`${nome}_dispositivi`] = peggiore(dispositivi);
    esito[`${nome}_fotografia`] = peggiore(fotografie);
    esito[`${nome}_tenuti`] = `${g.tenuti.n} / ${g.tenuti.mib.toFixed(0)}`;
    esito[`${nome}_aperti`] = g.aperti;
  }
  await ferma_server(figlio, 'SIGKILL');
  fs.rmSync(cartella, { recursive: true });
  return esito;
}

// --- the fourth pass: the admission made simple --------------------------------------------------------------
// One row per item, for each build (VOCI=1,3 runs some of them only):
// (1) At --connessioni-massime 10, 100, 300 and 1000: one account's 8 slow uploads, then as many more of its uploads
// as fill the cap, each with its 100-byte body sent 0.3 s after its head (so that it waits unread in the socket
// while its request waits for a place): another account's GET on a new connection (its wait, given up after 60 s),
// the server CPU meanwhile (over 2 s at least), and how many of the waiters had been answered 429 before it.
// Then, at the default cap, two accounts with 8 slow uploads each opening 190 such waiters a second for 40 s (the
// cap fills after some 26 s on a build that lets them all wait): over the last 15 s, a GET every 0.3 s of three other
// accounts in turn (the slowest, and how many took over 1 s) and the server CPU in processors.
// Goals: the GET within 1 s, the server under 0.1 processor while nothing is being served.
// (2) One account's 8 slow uploads and 1,000, then 3,000, of its requests waiting for a place (each on a fresh
// instance): the server CPU over 5 s, and how many had been answered 429 and how many still waited. On an idle
// instance, the time from a place's release to the answer of the request waiting for it, measured from the last
// byte of the body of the request that held the place (so that it counts that request's handling and the waiter's
// too), and from that request's answer. Goals: under 0.05 processor; the waiter served within a millisecond of the
// release.
// (3) Who gives way for the memory budget, in five cases: another account's 1 KiB upload, snapshot of a 2 MiB vault
// and 8 MiB upload, one first try each, one after the other: the answer and the time beyond the same request on the
// idle instance (to the answer's first byte for an upload, to its end for the snapshot), and the peak RSS above idle.
// Goals: 200 within 1 s beyond idle; the peak within the memory budget + 5 %.
// (4) At --connessioni-massime 16, another account's GETs on new connections, four at a time (400, 100, 100, each
// given up after 30 s, 150 s of them at most), beside a churn of 40 silent connections, 64 connections that
// send the first byte of a head, and 64 that send a head a byte a second (each one closed opened again): those closed
// with no status line. Goal: none, however long they wait.
// (5) The server CPU of one account's eight 1 MiB bodies at once in 1-byte chunks, against the same with a
// Content-Length (the mean of five runs; of the chunks', three unless they take 3 s), and the answer to
// `Transfer-Encoding: gzip, chunked`. Goals: at most 3 times; 501.
let conti_fatti = 0;

// A signed-in account with a device and a vault, set up on connections that close after their answer: one kept
// open would be the first to close for a newcomer at a cap.
async function conto_chiuso(provider, porta, nome) {
  conti_fatti += 1;
  const utente = `${nome}-${Date.now()}-${conti_fatti}`;
  const u = { token: (await ottieni_token({ issuer: provider.issuer, utente })).access_token, dispositivo: '' };
  const reg = await a_mano(porta, testa_di('POST', '/v1/dispositivi', u), Buffer.from('{"nome":"q","piattaforma":"linux"}'));
  if (reg.stato !== 201) throw new Error(`device: ${reg.stato} ${reg.errore}`);
  u.dispositivo = reg.id;
  const buste = { formato: 1, kdf: { m_kib: 65536, t: 3, p: 1 }, sale: b64(16), da_password: sigillo(), da_recupero: sigillo() };
  const r = await a_mano(porta, `${testa_di('PUT', '/v1/cassaforte', u)}If-None-Match: *\r\n`, Buffer.from(JSON.stringify(buste)));
  if (r.stato !== 200) throw new Error(`vault: ${r.stato} ${r.errore}`);
  return u;
}

// A request written on a connection of its own as soon as it connects (`pezzi`: strings and buffers, the head
// first; with `ritardo`, the last of them that many ms later, once the server has read what came before):
// `connessa` resolves once it is connected (or closed), `esito` once it is closed, with `stato` (0: no answer) and
// `quando`, the time its answer's first byte came. Destroyed after `limite` ms.
function apri(porta, pezzi, limite = 2 * LIMITE, ritardo = 0) {
  const s = net.connect(porta, '127.0.0.1');
  const r = { s, stato: 0, quando: NaN };
  let testa = '';
  let seguito = null;
  r.connessa = new Promise((fatto) => { s.once('connect', fatto); s.once('close', fatto); });
  s.on('connect', () => {
    const tutti = [pezzi].flat();
    const ultimo = ritardo ? tutti.pop() : null;
    for (const p of tutti) s.write(p);
    if (ritardo) seguito = setTimeout(() => { if (!s.destroyed) s.write(ultimo); }, ritardo);
  });
  const basta = setTimeout(() => s.destroy(), limite);
  s.on('data', (d) => {
    if (!testa) r.quando = performance.now();
    if (testa.length >= 64) return;
    testa += d.toString('latin1', 0, 64);
    r.stato = Number(/^HTTP\/1\.1 (\d+)/.exec(testa)?.[1] ?? 0);
  });
  s.on('error', () => {});
  r.esito = new Promise((fatto) => s.on('close', () => { clearTimeout(basta); clearTimeout(seguito); fatto(r); }));
  return r;
}

// An upload that holds its account's place: it announces 200,000 bytes and sends 100 every 0.1 s, so that its
// deadline keeps moving (up to a body's 60 s in all); closed by its caller.
function lenta(porta, u) {
  const s = net.connect(porta, '127.0.0.1');
  let t = null;
  let volte = 0;
  s.on('error', () => {});
  s.on('connect', () => {
    s.write(`${testa_di('POST', '/v1/sincronizza', u)}Content-Type: application/json\r\nContent-Length: 200000\r\n\r\n{`);
    t = setInterval(() => {
      volte += 1;
      if (volte >= 1990) clearInterval(t);
      else if (!s.destroyed) s.write(' '.repeat(100));
    }, 100);
  });
  s.on('close', () => clearInterval(t));
  return s;
}

// A request of `u` whose places are taken: an upload whose 100-byte body follows its head 0.3 s later, so that the
// body waits unread in the server's socket while the request waits for a place.
const in_attesa = (porta, u) => apri(porta, [`${testa_di('POST', '/v1/sincronizza', u)}Content-Type: application/json\r\n`
  + 'Content-Length: 100\r\nConnection: close\r\n\r\n', ' '.repeat(100)], 2 * LIMITE, 300);
const senza_corpo = (u, percorso = '/v1/dispositivi') => `${testa_di('GET', percorso, u)}Connection: close\r\n\r\n`;
// An upload of `n` records of `byte` bytes each, the index expected at `atteso`.
const carico = (atteso, n, byte, nome) => Buffer.from(JSON.stringify(caricamento(atteso, Array.from({ length: n }, (_, i) =>
  ({ cancellato: false, doc_id: `${nome}${i}`, rev: 1, sigillo: sigillo(byte) })))));
const per_stato = (lista) => conta(lista) || '-';
const mediana = (v) => [...v].sort((x, y) => x - y)[Math.floor(v.length / 2)];

async function istanza(binario, provider, extra = [], ambiente = {}) {
  const cartella = fs.mkdtempSync(path.join(os.tmpdir(), 'tessivar-bench-'));
  const { figlio, porta } = await avvia(binario, provider.issuer, cartella, extra, ambiente);
  return { figlio, porta, pid: figlio.pid, cartella,
    fine: async () => { await ferma_server(figlio, 'SIGKILL'); fs.rmSync(cartella, { recursive: true, force: true }); } };
}

// (1) the cap held by one account's waiters.
async function tetto_tenuto({ binario }, provider, tetto) {
  const i = await istanza(binario, provider, ['--connessioni-massime', String(tetto)]);
  const [a, b] = [await conto_chiuso(provider, i.porta, 'a'), await conto_chiuso(provider, i.porta, 'b')];
  const lente = Array.from({ length: 8 }, () => lenta(i.porta, a));
  await attendi(500);
  const attese = Array.from({ length: tetto - 8 }, () => in_attesa(i.porta, a));
  await Promise.race([Promise.all(attese.map((r) => r.connessa)), attendi(10000)]);
  await attendi(1000);
  const subito = attese.filter((r) => r.stato === 429).length;
  const prima = misura(i.pid).cpu;
  const t0 = performance.now();
  const r = await a_mano(i.porta, testa_di('GET', '/v1/dispositivi', b));
  await attendi(2000 - (performance.now() - t0));
  const processori = (misura(i.pid).cpu - prima) / ((performance.now() - t0) / 1000);
  for (const s of lente) s.destroy();
  for (const x of attese) x.s.destroy();
  await i.fine();
  return `${ms_o_limite(r, 200)} / ${processori.toFixed(2)} (${subito})`;
}

// (1) two accounts opening waiters at 190 a second each.
const RITMO_MS = 40000;
const RITMO_DA = 25000;
async function due_al_ritmo({ binario }, provider) {
  const i = await istanza(binario, provider);
  const [a1, a2] = [await conto_chiuso(provider, i.porta, 'a'), await conto_chiuso(provider, i.porta, 'a')];
  const altri = [await conto_chiuso(provider, i.porta, 'b'), await conto_chiuso(provider, i.porta, 'b'),
    await conto_chiuso(provider, i.porta, 'b')];
  const lente = [...Array.from({ length: 8 }, () => lenta(i.porta, a1)), ...Array.from({ length: 8 }, () => lenta(i.porta, a2))];
  await attendi(500);
  const attese = [];
  const inizio = performance.now();
  const apertura = setInterval(() => {
    if (performance.now() - inizio >= RITMO_MS) return;
    for (const u of [a1, a2]) for (let k = 0; k < 19; k += 1) attese.push(in_attesa(i.porta, u));
  }, 100);
  await attendi(RITMO_DA);
  const prima = misura(i.pid).cpu;
  const t0 = performance.now();
  // One every 0.3 s, whether the ones before were answered or not, of three accounts in turn (so that none of
  // them has its own places taken by its slow ones).
  const richieste = [];
  while (performance.now() - inizio < RITMO_MS && richieste.length < 1000) {
    richieste.push(a_mano(i.porta, testa_di('GET', '/v1/dispositivi', altri[richieste.length % 3]), null, 20000));
    await attendi(300);
  }
  const processori = (misura(i.pid).cpu - prima) / ((performance.now() - t0) / 1000);
  clearInterval(apertura);
  const tempi = await Promise.all(richieste);
  const esito = {
    ritmo_lenta: (() => {
      const r = [...tempi].sort((x, y) => (x.stato !== 200) - (y.stato !== 200) || x.primo_ms - y.primo_ms).at(-1);
      return r.stato === 200 ? r.primo_ms.toFixed(0) : r.stato === 0 ? '> 20000' : `status ${r.stato}`;
    })(),
    ritmo_oltre: `${tempi.filter((r) => r.stato !== 200 || r.primo_ms > 1000).length} of ${tempi.length}`,
    ritmo_cpu: processori.toFixed(2),
    ritmo_aperte: `${attese.length} / ${attese.filter((r) => r.stato === 429).length}`,
  };
  for (const s of lente) s.destroy();
  for (const x of attese) x.s.destroy();
  await i.fine();
  return esito;
}

// (2) waiters' CPU, and a released place's way to its waiter.
async function attese_cpu({ binario }, provider, quante) {
  const i = await istanza(binario, provider);
  const a = await conto_chiuso(provider, i.porta, 'a');
  const lente = Array.from({ length: 8 }, () => lenta(i.porta, a));
  await attendi(500);
  const attese = Array.from({ length: quante }, () => apri(i.porta, senza_corpo(a)));
  await Promise.race([Promise.all(attese.map((r) => r.connessa)), attendi(15000)]);
  await attendi(1000);
  const prima = misura(i.pid).cpu;
  await attendi(5000);
  const processori = (misura(i.pid).cpu - prima) / 5;
  const risposte = attese.filter((r) => r.stato !== 0);
  const rifiutate = risposte.filter((r) => r.stato === 429).length;
  const altre = risposte.length - rifiutate;
  for (const s of lente) s.destroy();
  for (const x of attese) x.s.destroy();
  await i.fine();
  return `${processori.toFixed(3)} (${rifiutate} / ${quante - risposte.length}${altre ? `, ${altre} other` : ''})`;
}

async function risveglio({ binario }, provider) {
  const i = await istanza(binario, provider);
  const a = await conto_chiuso(provider, i.porta, 'a');
  const trattiene = `${testa_di('POST', '/v1/sincronizza', a)}Content-Type: application/json\r\nContent-Length: 100\r\n`
    + `Connection: close\r\n\r\n${' '.repeat(99)}`;
  const tempi = [];
  for (let giro = 0; giro < 20; giro += 1) {
    const tengono = Array.from({ length: 8 }, () => apri(i.porta, trattiene, 20000));
    await Promise.all(tengono.map((r) => r.connessa));
    await attendi(200);
    const attesa = apri(i.porta, senza_corpo(a), 20000);
    await attesa.connessa;
    // A millisecond more each round: a server that looks again every so often is met at every point of its period.
    await attendi(200 + giro);
    const libera = performance.now();
    tengono[0].s.write(' ');
    await Promise.race([Promise.all([tengono[0].esito, attesa.esito]), attendi(10000)]);
    if (tengono[0].stato && attesa.stato === 200) tempi.push([attesa.quando - libera, attesa.quando - tengono[0].quando]);
    for (const r of tengono.slice(1)) r.s.write(' ');
    await Promise.race([Promise.all(tengono.map((r) => r.esito)), attendi(10000)]);
    for (const r of [...tengono, attesa]) r.s.destroy();
  }
  await i.fine();
  if (!tempi.length) return 'none';
  const [dal_byte, dalla_risposta] = [tempi.map((t) => t[0]), tempi.map((t) => t[1])];
  return `${mediana(dal_byte).toFixed(2)} / ${Math.max(...dal_byte).toFixed(2)}; ${mediana(dalla_risposta).toFixed(2)}`
    + `${tempi.length < 20 ? ` (${tempi.length} of 20)` : ''}`;
}

// (3) who gives way: the cases. Each sets its hostile accounts going (`g.attivo` ends them) and resolves with the
// rows of its own. `corpo_trattenuto` sends `dati` after a head announcing more, so that the body never ends, again
// on a new connection each time one is closed when `ancora`; `esiti` gets each one's answer.
function corpo_trattenuto(porta, g, u, annunciati, dati, esiti, ancora) {
  const testa = `${testa_di('POST', '/v1/sincronizza', u)}Content-Type: application/json\r\nContent-Length: ${annunciati}\r\n\r\n`;
  return (async () => {
    for (let volta = 0; g.attivo && volta < 10000; volta += 1) {
      const r = apri(porta, [testa, dati], 120000);
      g.prese.add(r.s);
      await r.esito;
      g.prese.delete(r.s);
      if (!g.attivo) break;
      esiti.push(r);
      if (!ancora) break;
      await attendi(10);
    }
  })();
}

const casi = [
  { nome: 'a. budget 16 MiB, no folder: bodies held of 8, 2 x 1, 6 MiB', memoria: 16, senza_cartella: true,
    async ostili(porta, g, nuovo) {
      const [x, y, v] = [await nuovo('x'), await nuovo('y'), await nuovo('v')];
      const esiti = { x: [], y: [], v: [] };
      const quanti = [];
      quanti.push(corpo_trattenuto(porta, g, x, 8 * MIB, Buffer.alloc(8 * MIB - 1, 0x20), esiti.x, false));
      await attendi(300);
      for (let k = 0; k < 2; k += 1) quanti.push(corpo_trattenuto(porta, g, y, MIB, Buffer.alloc(MIB - 1, 0x20), esiti.y, false));
      await attendi(300);
      quanti.push(corpo_trattenuto(porta, g, v, 6 * MIB, Buffer.alloc(6 * MIB - 1, 0x20), esiti.v, false));
      await attendi(1000);
      return { quanti, righe: () => [['ended: the 8 MiB / the 1 MiB / the 6 MiB bodies',
        `${esiti.x.length}/1 ${esiti.y.length}/2 ${esiti.v.length}/1`]] };
    } },
  { nome: 'b. budget 16 MiB, no folder: 4 accounts x 2 bodies of 4 MiB', memoria: 16, senza_cartella: true,
    async ostili(porta, g, nuovo) {
      const esiti = [];
      const quanti = [];
      const dati = Buffer.alloc(4 * MIB - 1, 0x20);
      for (let k = 0; k < 4; k += 1) {
        const u = await nuovo(`q${k}`);
        for (let j = 0; j < 2; j += 1) quanti.push(corpo_trattenuto(porta, g, u, 4 * MIB, dati, esiti, true));
      }
      await attendi(3000);
      return { quanti, righe: () => [['their bodies\' answers', per_stato(esiti)]] };
    } },
  { nome: 'c. budget 64 MiB, no folder: 2 x 33 MiB, a 3rd\'s 8 small', memoria: 64, senza_cartella: true,
    async ostili(porta, g, nuovo) {
      const esiti = [];
      const piccoli = [];
      const quanti = [];
      const dati = Buffer.alloc(33 * MIB - 1, 0x20);
      for (let k = 0; k < 2; k += 1) quanti.push(corpo_trattenuto(porta, g, await nuovo(`t${k}`), 33 * MIB, dati, esiti, true));
      const z = await nuovo('z');
      const corpo = carico(0, 1, 36 * 1024, 'z');
      for (let k = 0; k < 8; k += 1) {
        quanti.push((async () => {
          for (let volta = 0; g.attivo && volta < 10000; volta += 1) {
            piccoli.push(await a_mano(porta, testa_di('POST', '/v1/sincronizza', z), corpo, 20000));
          }
        })());
      }
      await attendi(3000);
      return { quanti, righe: () => [['33 MiB bodies\' answers', per_stato(esiti)], ['small uploads\' answers', per_stato(piccoli)]] };
    } },
  { nome: 'd. default budget, no folder: 16 accounts x 33 MiB', memoria: 512, senza_cartella: true,
    async ostili(porta, g, nuovo) {
      const esiti = [];
      const quanti = [];
      const dati = Buffer.alloc(33 * MIB - 1, 0x20);
      for (let k = 0; k < 16; k += 1) quanti.push(corpo_trattenuto(porta, g, await nuovo(`s${k}`), 33 * MIB, dati, esiti, true));
      await attendi(5000);
      return { quanti, righe: () => [['their bodies\' answers', per_stato(esiti)]] };
    } },
  { nome: 'e. default budgets, 100 MiB folder: 3 x 8 x 32 MiB of 33', memoria: 512, cartella_piccola: true,
    async ostili(porta, g, nuovo) {
      const esiti = [];
      const quanti = [];
      const dati = Buffer.alloc(32 * MIB, 0x20);
      for (let k = 0; k < 3; k += 1) {
        const u = await nuovo(`p${k}`);
        for (let j = 0; j < 8; j += 1) quanti.push(corpo_trattenuto(porta, g, u, 33 * MIB, dati, esiti, true));
      }
      await attendi(5000);
      return { quanti, righe: () => [['their bodies\' answers', per_stato(esiti)]] };
    } },
];

async function chi_cede({ binario }, provider, caso) {
  const radice_caso = fs.mkdtempSync(path.join(os.tmpdir(), 'tessivar-bench-'));
  const extra = ['--memoria-richieste', String(caso.memoria)];
  const ambiente = {};
  let montata = false;
  if (caso.senza_cartella) ambiente.TMPDIR = path.join(radice_caso, 'non-esiste');
  if (caso.cartella_piccola) {
    const piccola = path.join(radice_caso, 'piccola');
    fs.mkdirSync(piccola);
    try {
      execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=100m', 'tmpfs', piccola], { stdio: 'ignore' });
      montata = true;
    } catch { extra.push('--disco-richieste', '100'); }
    ambiente.TMPDIR = piccola;
  }
  const i = await istanza(binario, provider, extra, ambiente);
  const nuovo = (nome) => conto_chiuso(provider, i.porta, nome);
  const conti = { piccolo: await nuovo('k'), grande: await nuovo('o'), foto: await nuovo('f') };
  const vuoto = await a_mano(i.porta, testa_di('POST', '/v1/sincronizza', conti.foto), carico(0, 8, 192 * 1024, 'f'), 120000);
  if (vuoto.stato !== 200) throw new Error(`snapshot's vault: ${vuoto.stato} ${vuoto.errore}`);
  const sonde = async (giro) => {
    const piccolo = carico(giro, 1, 768, `k${giro}-`);
    // 31 records of 256 KiB: under 8 MiB, so that it fits an account's half of a 16 MiB budget.
    const grande = carico(giro, 31, 192 * 1024, `o${giro}-`);
    // The snapshot before the large upload: what an upload makes others give way frees room for it.
    const esito = { piccolo: await a_mano(i.porta, testa_di('POST', '/v1/sincronizza', conti.piccolo), piccolo, 120000) };
    esito.foto = await a_mano(i.porta, testa_di('GET', '/v1/fotografia', conti.foto), null, 120000);
    esito.grande = await a_mano(i.porta, testa_di('POST', '/v1/sincronizza', conti.grande), grande, 120000);
    return esito;
  };
  const quiete = await sonde(0);
  const rss_quiete = await stabile(i.pid);
  fs.writeFileSync(`/proc/${i.pid}/clear_refs`, '5');
  const g = { attivo: true, prese: new Set() };
  const { quanti, righe } = await caso.ostili(i.porta, g, nuovo);
  const sotto = await sonde(1);
  const picco = misura(i.pid).picco - rss_quiete;
  g.attivo = false;
  for (const s of g.prese) s.destroy();
  await Promise.all(quanti);
  await i.fine();
  if (montata) execFileSync('umount', [ambiente.TMPDIR]);
  fs.rmSync(radice_caso, { recursive: true, force: true });
  const oltre = (r, q, campo) => (r.stato === 0 && r.scaduta ? '> 120000'
    : `${r.stato} ${r[campo] - q[campo] >= 0 ? '+' : ''}${(r[campo] - q[campo]).toFixed(0)} (of ${q[campo].toFixed(0)})`);
  return [
    ['1 KiB upload', oltre(sotto.piccolo, quiete.piccolo, 'primo_ms')],
    ['2 MiB-vault snapshot, to its end', oltre(sotto.foto, quiete.foto, 'fine_ms')],
    ['8 MiB upload', oltre(sotto.grande, quiete.grande, 'primo_ms')],
    ...righe(),
    [caso.cartella_piccola ? `peak RSS above idle (MiB, goal <= ${(caso.memoria * 1.05).toFixed(1)})`
      : `peak RSS above idle (MiB; budget ${caso.memoria})`,
      `${picco.toFixed(1)}${caso.cartella_piccola ? (montata ? ' tmpfs' : ' budget') : ''}`],
  ];
}

// (4) requests at the cap beside connections that send nothing, or a head's first byte, or a head slowly.
async function tetto_e_ressa({ binario }, provider, tipo) {
  const i = await istanza(binario, provider, ['--connessioni-massime', '16']);
  const u = await conto_chiuso(provider, i.porta, 'r');
  let ferma;
  let quante = 100;
  if (tipo === 'silenziosa') {
    const ressa = ressa_silenziosa(i.porta, 40);
    ferma = () => ressa.ferma();
    quante = 400;
  } else {
    const g = { attivo: true, prese: new Set() };
    const tutte = Array.from({ length: 64 }, () =>
      senza_fine_corpo(i.porta, g, 'G', tipo === 'lenta' ? { coda: 'E', ogni: 1000 } : {}));
    ferma = async () => { g.attivo = false; for (const s of g.prese) s.destroy(); await Promise.all(tutte); };
  }
  await attendi(1000);
  const risposte = [];
  const fine = performance.now() + 150000;
  let partite = 0;
  await Promise.all(Array.from({ length: 4 }, async () => {
    while (partite < quante && performance.now() < fine) {
      partite += 1;
      risposte.push(await a_mano(i.porta, testa_di('GET', '/v1/dispositivi', u), null, 30000));
    }
  }));
  await ferma();
  await i.fine();
  const senza = risposte.filter((r) => r.stato === 0 && !r.scaduta).length;
  const scadute = risposte.filter((r) => r.scaduta).length;
  const altre = risposte.filter((r) => r.stato !== 0 && r.stato !== 200).length;
  const lenta = Math.max(...risposte.filter((r) => r.stato === 200).map((r) => r.primo_ms));
  return `${senza}/${risposte.length}, ${Number.isFinite(lenta) ? lenta.toFixed(0) : '-'}`
    + `${scadute ? ` (${scadute} > 30 s)` : ''}${altre ? ` (${altre} not 200)` : ''}`;
}

// (5) 1-byte chunks against a Content-Length.
async function pezzetti({ binario }, provider) {
  const i = await istanza(binario, provider);
  const u = await conto_chiuso(provider, i.porta, 'c');
  const testa = `${testa_di('POST', '/v1/sincronizza', u)}Content-Type: application/json\r\nConnection: close\r\n`;
  const intero = [`${testa}Content-Length: ${MIB}\r\n\r\n`, Buffer.alloc(MIB, 0x78)];
  const a_pezzi = [`${testa}Transfer-Encoding: chunked\r\n\r\n`, Buffer.from('1\r\nx\r\n'.repeat(MIB)), '0\r\n\r\n'];
  const otto = async (pezzi) => {
    const prima = misura(i.pid).cpu;
    const r = await Promise.all(Array.from({ length: 8 }, () => apri(i.porta, pezzi, 120000).esito));
    return { cpu: misura(i.pid).cpu - prima, stati: per_stato(r) };
  };
  // The mean of five (the clock ticks are of 10 ms); the chunks' of three, unless they take seconds.
  const lunghezze = [];
  for (let k = 0; k < 5; k += 1) lunghezze.push(await otto(intero));
  const tutti_pezzi = [await otto(a_pezzi)];
  while (tutti_pezzi.length < 3 && tutti_pezzi.reduce((t, x) => t + x.cpu, 0) < 3) tutti_pezzi.push(await otto(a_pezzi));
  const gzip = await apri(i.porta, [`${testa}Transfer-Encoding: gzip, chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n`], 20000).esito;
  await i.fine();
  const media = (v) => v.reduce((t, x) => t + x.cpu, 0) / v.length;
  const lunghezza = media(lunghezze);
  const pezzi = { cpu: media(tutti_pezzi), stati: tutti_pezzi[0].stati };
  return {
    pezzetti_lunghezza: `${lunghezza.toFixed(3)} (${lunghezze[0].stati})`,
    pezzetti_pezzi: `${pezzi.cpu.toFixed(3)} (${pezzi.stati}, ${tutti_pezzi.length}x)`,
    pezzetti_rapporto: lunghezza > 0 ? (pezzi.cpu / lunghezza).toFixed(1) : `> ${(pezzi.cpu / 0.01).toFixed(0)}`,
    pezzetti_gzip: String(gzip.stato),
  };
}

const TETTI = [10, 100, 300, 1000];
async function quarta(b, provider) {
  const voci = (process.env.VOCI ?? '1,2,3,4,5').split(',');
  const esito = {};
  if (voci.includes('1')) {
    for (const tetto of TETTI) esito[`tetto${tetto}`] = await tetto_tenuto(b, provider, tetto);
    Object.assign(esito, await due_al_ritmo(b, provider));
  }
  if (voci.includes('2')) {
    for (const n of [1000, 3000]) esito[`attese${n}`] = await attese_cpu(b, provider, n);
    esito.risveglio = await risveglio(b, provider);
  }
  if (voci.includes('3')) {
    esito.casi = [];
    for (const caso of casi) esito.casi.push(await chi_cede(b, provider, caso));
  }
  if (voci.includes('4')) for (const tipo of ['silenziosa', 'primo', 'lenta']) esito[`ressa_${tipo}`] = await tetto_e_ressa(b, provider, tipo);
  if (voci.includes('5')) Object.assign(esito, await pezzetti(b, provider));
  return esito;
}

function stampa_quarta(quarte) {
  const v = (campo) => (e) => e[campo] ?? '-';
  const righe = [
    ['1. one account\'s 8 slow uploads + its waiters filling the cap:', () => ''],
    ['  another\'s GET ms / server CPU (processors) over its wait or', () => ''],
    ['  2 s (waiters answered 429 before it):', () => ''],
    ...TETTI.map((t) => [`    cap ${t}`, v(`tetto${t}`)]),
    ['  default cap, 2 accounts x 190 waiters/s for 40 s, 25-40 s:', () => ''],
    ['    others\' GETs, one every 0.3 s: slowest ms (goal <= 1000)', v('ritmo_lenta')],
    ['    others\' GETs over 1 s', v('ritmo_oltre')],
    ['    server CPU (processors)', v('ritmo_cpu')],
    ['    waiters opened / answered 429', v('ritmo_aperte')],
    ['2. one account\'s 8 slow uploads + N of its requests waiting:', () => ''],
    ['  server CPU over 5 s (processors, goal < 0.05)', () => ''],
    ['  (answered 429 / still waiting)', () => ''],
    ['    1,000 waiting', v('attese1000')],
    ['    3,000 waiting', v('attese3000')],
    ['  idle, a place freed: its waiter\'s answer (ms, median / max', () => ''],
    ['    from the holder\'s last byte; median from the holder\'s answer)', v('risveglio')],
    ['3. another account\'s first tries: answer, ms beyond idle:', () => ''],
    ...casi.flatMap((caso, k) => [[`  ${caso.nome}`, () => ''],
      ...Array.from({ length: 8 }, (_, j) => [null, k, j])]),
    ['4. cap 16, another\'s GETs, 4 at once: unanswered/sent, slowest ms', () => ''],
    ['  40 silent connections churning', v('ressa_silenziosa')],
    ['  64 sending a head\'s first byte', v('ressa_primo')],
    ['  64 sending heads at a byte a second', v('ressa_lenta')],
    ['5. eight 1 MiB bodies of one account: server CPU (s):', () => ''],
    ['  with Content-Length (mean of 5)', v('pezzetti_lunghezza')],
    ['  in 1-byte chunks (mean of the runs)', v('pezzetti_pezzi')],
    ['  chunks / length (goal <= 3)', v('pezzetti_rapporto')],
    ['  Transfer-Encoding: gzip, chunked (goal 501)', v('pezzetti_gzip')],
  ];
  console.log(['-- the fourth pass: the admission made simple', ...build.map((b) => b.nome)]
    .map((x, i) => (i ? x.padStart(28) : x.padEnd(64))).join(''));
  for (const [nome, k, j] of righe) {
    let etichetta = nome;
    let valori;
    if (nome === null) {  // a row of item 3's cases, named by the first build that has it
      const presente = quarte.find((e) => e.casi?.[k]?.[j]);
      if (!presente) continue;
      etichetta = `    ${presente.casi[k][j][0]}`;
      valori = quarte.map((e) => e.casi?.[k]?.[j]?.[1] ?? '-');
    } else {
      valori = quarte.map(k);
    }
    console.log([etichetta.padEnd(64), ...valori.map((x) => x.padStart(28))].join(''));
  }
}

// SEZIONE=equo runs the last section alone, SEZIONE=quarto only its last row (a fourth account beside three);
// SEZIONE=lettori the snapshot readers' alone, SEZIONE=terza the third pass's alone, SEZIONE=quarta the fourth
// pass's alone (VOCI=1,2,3,4,5 picks its items).
const provider = await avvia_provider();
const token = (await ottieni_token({ issuer: provider.issuer, utente: `bench-${Date.now()}` })).access_token;
const tutte = !process.env.SEZIONE;
const esiti = [];
const altri = [];
if (tutte) {
  for (const b of build) esiti.push(await una_build(b, provider, token));
  for (const b of build) altri.push(await cornici_e_oziosi(b, provider, token));
}
const terze = [];
if (tutte || process.env.SEZIONE === 'terza') for (const b of build) terze.push(await terza(b, provider));
const quarte = [];
if (tutte || process.env.SEZIONE === 'quarta') for (const b of build) quarte.push(await quarta(b, provider));
const equi = [];
const lettori = [];
for (const b of build) if (!['equo', 'quarto', 'terza', 'quarta'].includes(process.env.SEZIONE)) lettori.push(await lettori_ostili(b, provider));
for (const b of build) {
  if (['lettori', 'terza', 'quarta'].includes(process.env.SEZIONE)) break;
  if (process.env.SEZIONE === 'quarto') {  // the fourth account's row alone
    equi.push({ ...await quarto_conto(b, provider) });
    continue;
  }
  equi.push({ ...await fotografie_altrui(b, provider), ...await lente_e_folla(b, provider), ...await memoria_corpi(b, provider),
    ...await quarto_conto(b, provider) });
}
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
if (tutte) {
  console.log(['', ...build.map((b) => b.nome)].map((x, i) => (i ? x.padStart(14) : x.padEnd(48))).join(''));
  for (const [nome, f] of righe) console.log([nome.padEnd(48), ...esiti.map((e) => f(e).padStart(14))].join(''));
}

const altre_righe = [
  ['RSS at start (MiB)', (e) => e.cornici_avvio.toFixed(1)],
  ['20 x 32 MiB of endless chunk framing: answers', (e) => `${e.cornici_stati}${e.cornici_vivo ? '' : ' (died)'}`],
  ['  peak RSS (MiB, goal <= 64)', (e) => e.cornici_picco.toFixed(1)],
  ['  RSS after the burst (MiB)', (e) => e.cornici_dopo.toFixed(1)],
  ['300 idle at --connessioni-massime 100:', () => ''],
  ['  a request beside them (ms, goal < 1000)', (e) => e.coda_ms],
];
if (tutte) {
  console.log('-- framing without end; idle connections at the cap');
  for (const [nome, f] of altre_righe) console.log([nome.padEnd(48), ...altri.map((e) => f(e).padStart(14))].join(''));
}

if (equi.length) {
  console.log(['-- one account at its worst beside the others', ...build.map((b) => b.nome)]
    .map((x, i) => (i ? x.padStart(20) : x.padEnd(52))).join(''));
}
const giro = (n) => [
  [`2 stalled + ${n} looping readers of a 28 MiB snapshot:`, () => ''],
  ['  364-byte snapshot, first byte (ms, goal idle+1000)', (e) => ms_o_limite(e[`giro${n}`].b, 200)],
  ['  3 MB snapshot, first byte (ms, goal idle+1000)', (e) => ms_o_limite(e[`giro${n}`].m, 200)],
  ['  no token: its 401 (ms, goal <= 1000)', (e) => ms_o_limite(e[`giro${n}`].anonimo, 401)],
  ['  the loop\'s whole reads / other answers', (e) => e[`giro${n}`].letture],
];
const equo_righe = [
  ['another account\'s snapshot, idle: first byte (ms)', () => ''],
  ['  364 bytes', (e) => `${e.b_quiete.toFixed(1)} (${e.b_byte} B)`],
  ['  3 MB', (e) => `${e.m_quiete.toFixed(1)} (${(e.m_byte / 1e6).toFixed(1)} MB)`],
  ...giro(10),
  ...giro(30),
  ['70 slow uploads + 80 without a token, cap 120:', () => ''],
  ['  another account\'s dispositivi, slowest of 10', (e) => e.lente_stati],
  ['    (ms, goal <= 1000)', (e) => e.lente_ms],
  ['RSS idle (MiB)', (e) => e.quiete.toFixed(1)],
  ['8 uploads of one account, 135,000 records each', (e) => `${e.corpo_mib.toFixed(1)} MiB`],
  ['  answers', (e) => e.otto],
  ['  peak RSS above idle (MiB, goal <= 512)', (e) => e.otto_picco.toFixed(1)],
  ['the same + 10 plain 32 MiB bodies of another', () => ''],
  ['  answers: uploads', (e) => e.insieme],
  ['  answers: plain bodies', (e) => e.semplici],
  ['  peak RSS above idle (MiB, goal <= 512)', (e) => e.insieme_picco.toFixed(1)],
  ['3 accounts at their worst on the budget; a 4th:', () => ''],
  ['  good first tries / 5, slowest / idle (ms): device', (e) => e.quarto_registrazione],
  ['    envelopes PUT', (e) => e.quarto_buste],
  ['    1 KiB upload', (e) => e.quarto_piccolo],
  ['    8 MiB upload', (e) => e.quarto_grande],
  ['  peak RSS above idle (MiB, goal <= 512)', (e) => e.quarto_picco.toFixed(1)],
];
if (equi.length) {
  const da = process.env.SEZIONE === 'quarto' ? equo_righe.findIndex(([n]) => n.startsWith('3 accounts')) : 0;
  for (const [nome, f] of equo_righe.slice(da)) console.log([nome.padEnd(52), ...equi.map((e) => f(e).padStart(20))].join(''));
}

const lettori_righe = [
  ['no temporary folder, 40 s of stalled readers:', () => ''],
  ['  answers', (e) => e.senza_stati],
  ['  peak RSS above idle (MiB, goal <= 512)', (e) => e.senza_picco.toFixed(1)],
  ['cap 60, 60 readers of 512 KiB / 10 s, refilled:', (e) => `${e.taglia_mib.toFixed(1)} MiB`],
  ['  another\'s dispositivi, slowest of 5 (ms, <= 1000)', (e) => e.lenti_dispositivi],
  ['  another\'s snapshot, slowest of 5 (ms, <= 1000)', (e) => e.lenti_fotografia],
  ['  most files / MiB pinned (goal <= 8 x snapshot)', (e) => e.lenti_tenuti],
  ['  readers opened', (e) => String(e.lenti_aperti)],
  ['cap 60, 60 stalled readers, refilled at once:', () => ''],
  ['  another\'s dispositivi, slowest of 5 (ms, <= 1000)', (e) => e.fermi_dispositivi],
  ['  another\'s snapshot, slowest of 5 (ms, <= 1000)', (e) => e.fermi_fotografia],
  ['  most files / MiB pinned (goal <= 8 x snapshot)', (e) => e.fermi_tenuti],
  ['  readers opened', (e) => String(e.fermi_aperti)],
];
if (lettori.length) {
  console.log(['-- one account\'s snapshot readers', ...build.map((b) => b.nome)]
    .map((x, i) => (i ? x.padStart(15) : x.padEnd(52))).join(''));
  for (const [nome, f] of lettori_righe) console.log([nome.padEnd(52), ...lettori.map((e) => f(e).padStart(15))].join(''));
}
const terze_righe = [
  ['8 empty chunked bodies of one account x 5: answers', (e) => e.vuoti],
  ['3 accounts at their worst, no temporary folder; a 4th:', () => ''],
  ['  good first tries / 5, slowest / idle (ms): device', (e) => e.senza_registrazione],
  ['    envelopes PUT', (e) => e.senza_buste],
  ['    1 KiB upload', (e) => e.senza_piccolo],
  ['    8 MiB upload', (e) => e.senza_grande],
  ['  peak RSS above idle (MiB, goal <= 512)', (e) => e.senza_picco.toFixed(1)],
  ['100 MiB folder filled (8 x 32 MiB held per account):', (e) => (e.montata ? 'tmpfs' : 'budget')],
  ['  1 account: 4th\'s 8 MiB uploads good / 3, slowest ms', (e) => e.pieni1],
  ['  3 accounts: the same', (e) => e.pieni3],
  ['cap 16, silent churn: of 400 requests (150 s), not 200', (e) => e.ressa],
];
if (terze.length) {
  console.log(['-- the third pass: empty bodies, no folder, a full folder, a churn at the cap', ...build.map((b) => b.nome)]
    .map((x, i) => (i ? x.padStart(20) : x.padEnd(56))).join(''));
  for (const [nome, f] of terze_righe) console.log([nome.padEnd(56), ...terze.map((e) => f(e).padStart(20))].join(''));
}
if (quarte.length) stampa_quarta(quarte);
process.exit(0);
