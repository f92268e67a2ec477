// What hostile clients cost a tessivar-sync instance (SQLite), for one or more builds side by side:
//   node servizio_ostile.mjs NAME=BINARY [NAME=BINARY...]
// For each build, on a fresh instance: resident memory at start; twenty parallel 30 MiB bodies without a token
// (the peak, and what stays once they are gone); 2,000 idle connections (resident memory, and how long a normal
// request beside them takes); and the server CPU spent on one signed-in 32 MiB body (the median of five), user and
// system apart. SERVER_CPU pins the instances (taskset list, default: none).
// Goals: peak <= 64 MiB and back under 32 MiB after the burst; with 2,000 idle connections RSS <= 64 MiB and a
// request answered in under 1 s; a 32 MiB body read in under 0.1 CPU-second. Two more sections follow (see each).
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
// of the answer, its size and the error it names; status 0 when nothing came within `limite` ms.
function a_mano(porta, testa, corpo = null, limite = LIMITE) {
  return new Promise((fatto) => {
    const t0 = performance.now();
    const s = net.connect(porta, '127.0.0.1');
    const pezzi = [];
    let primo = NaN;
    const basta = setTimeout(() => { pezzi.length = 0; s.destroy(); }, limite);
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
        errore: /"errore":"(\w+)"/.exec(testo)?.[1] ?? '', id: /"id":"([^"]+)"/.exec(testo)?.[1] ?? '' });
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
// sent after the head every 0.1 s (none: only the head), or `tutto` once.
function senza_fine_corpo(porta, g, testa, { coda = null, tutto = null }) {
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
      const t = coda ? setInterval(() => { if (!c.destroyed) c.write(coda); }, 100) : null;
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
    for (let i = 0; i < 400; i += 1) {
      stati.push((await a_mano(porta, testa_di('GET', '/v1/dispositivi', u), null, 10000)).stato);
    }
    const secondi = (performance.now() - inizio) / 1000;
    await ressa.ferma();
    esito.ressa = `${stati.filter((st) => st !== 200).length}/400 (${Math.round(ressa.aperte() / secondi)}/s)`;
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

// SEZIONE=equo runs the last section alone, SEZIONE=quarto only its last row (a fourth account beside three);
// SEZIONE=lettori the snapshot readers' alone, SEZIONE=terza the third pass's alone.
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
const equi = [];
const lettori = [];
for (const b of build) if (!['equo', 'quarto', 'terza'].includes(process.env.SEZIONE)) lettori.push(await lettori_ostili(b, provider));
for (const b of build) {
  if (['lettori', 'terza'].includes(process.env.SEZIONE)) break;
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

console.log(['-- one account at its worst beside the others', ...build.map((b) => b.nome)]
  .map((x, i) => (i ? x.padStart(20) : x.padEnd(52))).join(''));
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
  ['cap 16, silent churn: 400 requests unanswered', (e) => e.ressa],
];
if (terze.length) {
  console.log(['-- the third pass: empty bodies, no folder, a full folder, a churn at the cap', ...build.map((b) => b.nome)]
    .map((x, i) => (i ? x.padStart(20) : x.padEnd(56))).join(''));
  for (const [nome, f] of terze_righe) console.log([nome.padEnd(56), ...terze.map((e) => f(e).padStart(20))].join(''));
}
process.exit(0);
