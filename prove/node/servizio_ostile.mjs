// The sync server against hostile clients, on one storage: bodies past their cap, bodies of strangers, streams
// raced against a revocation or piled up, more connections than descriptors. Each case bounds what the server
// spends (memory, CPU, time) and ends by checking that it is alive and answering.
//   node servizio_ostile.mjs BINARY sqlite:DIR/x.db | postgresql:CONNINFO
import {
  postgres, sanitizzato, attendi, avvia_server, ferma, binario, provider, utente, chiedi, registra, con_cassaforte, flusso, esegui_casi,
} from './servizio_aiuti.mjs';
import { spawnSync } from 'node:child_process';
import * as fs from 'node:fs';
import * as net from 'node:net';
import * as os from 'node:os';
import * as path from 'node:path';
import assert from 'node:assert/strict';

const MIB = 1 << 20;
const CAP_CARICAMENTO = 33 * MIB;  // an upload: the whole starting quota and 1 MiB

// --- tools ---------------------------------------------------------------------------------------------------
// One request written by hand on its own connection: the head, then `lunghezza` bytes of body as the socket takes
// them (with "Expect: 100-continue", only once the server asks). Gives the answer's status, its text, the body
// bytes sent and whether the server asked for the body.
// `a_pezzi`: the body goes in chunks of 1 KiB, without a length.
function grezzo(server, metodo, percorso, { intestazioni = {}, lunghezza = 0, aspetta = false, a_pezzi = false } = {}) {
  return new Promise((fatto, fallito) => {
    const s = net.connect(server.porta, '127.0.0.1');
    const righe = [`${metodo} ${percorso} HTTP/1.1`, 'Host: 127.0.0.1',
      a_pezzi ? 'Transfer-Encoding: chunked' : `Content-Length: ${lunghezza}`,
      'Content-Type: application/json', 'Connection: close', ...Object.entries(intestazioni).map(([k, v]) => `${k}: ${v}`)];
    if (aspetta) righe.push('Expect: 100-continue');
    const pezzo = a_pezzi ? Buffer.from(`400\r\n${'x'.repeat(1024)}\r\n`) : Buffer.alloc(MIB, 0x78);
    const utile = a_pezzi ? 1024 : MIB;
    let inviati = 0;
    let chiuso = false;
    let risposta = '';
    let chiesto = false;
    const invia = () => {
      while (!chiuso && inviati < lunghezza) {
        const n = Math.min(utile, lunghezza - inviati);
        inviati += n;
        const dati = n === utile ? pezzo : a_pezzi ? Buffer.from(`${n.toString(16)}\r\n${'x'.repeat(n)}\r\n`) : pezzo.subarray(0, n);
        if (!s.write(dati)) return s.once('drain', invia);
      }
      if (a_pezzi && !chiuso) s.write('0\r\n\r\n');
      return undefined;
    };
    s.on('connect', () => {
      s.write(`${righe.join('\r\n')}\r\n\r\n`);
      if (!aspetta) invia();
    });
    s.setEncoding('latin1');
    s.on('data', (d) => {
      risposta += d;
      if (aspetta && !chiesto && /^HTTP\/1\.1 100 /.test(risposta) && risposta.includes('\r\n\r\n')) {
        chiesto = true;
        risposta = risposta.slice(risposta.indexOf('\r\n\r\n') + 4);
        invia();
      }
    });
    s.on('error', () => { chiuso = true; });
    s.on('end', () => { chiuso = true; s.end(); });
    s.on('close', () => {
      const m = /^HTTP\/1\.1 (\d+) /.exec(risposta);
      if (!m) return fallito(new Error(`no answer (${inviati} bytes sent): ${JSON.stringify(risposta.slice(0, 80))}`));
      const testo = risposta.slice(risposta.indexOf('\r\n\r\n') + 4);
      return fatto({ stato: Number(m[1]), testo, inviati, chiesto });
    });
  });
}

// What the kernel says of the server process: resident and peak memory (KiB), CPU ticks, open descriptors.
function misura(istanza) {
  const pid = istanza.figlio.pid;
  const stato = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (nome) => Number(new RegExp(`${nome}:\\s+(\\d+)`).exec(stato)[1]);
  const campi = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return { rss: kib('VmRSS'), picco: kib('VmHWM'), cpu: Number(campi[11]) + Number(campi[12]),
    descrittori: fs.readdirSync(`/proc/${pid}/fd`).length };
}

// How many connections to its port the server has accepted: its sockets, by inode, among the established ones on
// that port. A count of all its descriptors would also move with what it opens and closes by itself (the identity
// provider's keys, the storage), and a connection the kernel holds in the backlog has no descriptor yet.
function accettate(istanza) {
  const pid = istanza.figlio.pid;
  const propri = new Set();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) propri.add(m[1]);
    } catch { /* closed meanwhile */ }
  }
  const porta = istanza.porta.toString(16).toUpperCase().padStart(4, '0');
  let n = 0;
  for (const tabella of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const riga of fs.readFileSync(tabella, 'utf8').split('\n').slice(1)) {
      const c = riga.trim().split(/\s+/);
      if (c.length > 9 && c[1].endsWith(`:${porta}`) && c[3] === '01' && propri.has(c[9])) n++;
    }
  }
  return n;
}

// Polls `condizione` until it holds; `ms` is a guard against a hang, not a pace.
async function finche(condizione, ms, cosa) {
  for (const fine = Date.now() + ms; !(await condizione()); await attendi(20)) {
    if (Date.now() > fine) throw new Error(`not within ${ms} ms: ${cosa}`);
  }
}

async function risponde(server, u) {
  assert.equal(server.figlio.exitCode, null, 'the server has exited');
  assert.equal(server.figlio.signalCode, null, 'the server was killed');
  const r = await chiedi(server, 'GET', '/v1/dispositivi', { token: u.token, dispositivo: u.dispositivo });
  assert.equal(r.stato, 200, r.testo);
}

const connetti = (server) => new Promise((fatto, fallito) => {
  const s = net.connect(server.porta, '127.0.0.1', () => fatto(s));
  s.on('error', fallito);
});

// --- the cases -----------------------------------------------------------------------------------------------
const casi = [];
const caso = (nome, fn) => casi.push({ nome, fn });

caso('a body past its path\'s cap gets 413 "corpo" unread, with and without "Expect: 100-continue"', async (s) => {
  const u = await con_cassaforte(s);
  const intestazioni = { Authorization: `Bearer ${u.token}`, 'X-Dispositivo': u.dispositivo, 'If-None-Match': '*' };
  for (const [metodo, percorso, cap] of [['POST', '/v1/sincronizza', CAP_CARICAMENTO], ['POST', '/v1/dispositivi', 4096],
    ['PUT', '/v1/cassaforte', 64 * 1024], ['GET', '/v1/fotografia', 0]]) {
    for (const aspetta of [false, true]) {
      const inizio = Date.now();
      const r = await grezzo(s, metodo, percorso, { intestazioni, lunghezza: cap + 1, aspetta });
      const dove = `${metodo} ${percorso} ${cap + 1} bytes${aspetta ? ', asking first' : ''}`;
      assert.deepEqual([r.stato, JSON.parse(r.testo)], [413, { errore: 'corpo' }], dove);
      if (aspetta) assert.deepEqual([r.chiesto, r.inviati], [false, 0], `${dove}: the body was asked for`);
      assert.ok(Date.now() - inizio < 15000, `${dove}: ${Date.now() - inizio} ms`);
      await risponde(s, u);
    }
  }
  // At the cap a body is read and judged; sent in chunks, the cap holds as well.
  const r = await grezzo(s, 'POST', '/v1/dispositivi', { intestazioni, lunghezza: 4096, aspetta: true });
  assert.deepEqual([r.stato, r.chiesto], [400, true]);
  for (const [lunghezza, stato] of [[4096, 400], [4097, 413], [MIB, 413]]) {
    assert.equal((await grezzo(s, 'POST', '/v1/dispositivi', { intestazioni, lunghezza, a_pezzi: true })).stato, stato, `${lunghezza} in chunks`);
  }
  await risponde(s, u);
});

caso('signed-in clients announcing 30 MiB bodies and sending nothing hold no memory', async (s) => {
  const u = await con_cassaforte(s);
  const prima = misura(s);
  const testa = `POST /v1/sincronizza HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${u.token}\r\nX-Dispositivo: ${u.dispositivo}\r\n`
    + `Content-Length: ${30 * MIB}\r\n\r\n{`;
  const muti = await Promise.all(Array.from({ length: 20 }, () => connetti(s)));
  for (const m of muti) m.write(testa);
  await finche(() => misura(s).cpu > prima.cpu, 60000, 'the server has read the heads');
  await attendi(300);  // time to answer them wrongly (the bound below) or to wait, as it should
  const dopo = misura(s);
  if (!sanitizzato) assert.ok(dopo.rss - prima.rss < 32 * 1024, `resident memory grew by ${dopo.rss - prima.rss} KiB`);
  for (const m of muti) m.destroy();
  await risponde(s, u);
});

caso('refused on the headers alone: no token, another group, no device; the body is neither asked for nor read', async (s) => {
  const u = await con_cassaforte(s);
  const esterno = await utente('esterno');
  for (const [intestazioni, stato, errore] of [[{}, 401, 'token'],
    [{ Authorization: `Bearer ${esterno.token}`, 'X-Dispositivo': u.dispositivo }, 403, 'gruppo'],
    [{ Authorization: `Bearer ${u.token}` }, 403, 'dispositivo'],
    [{ Authorization: 'Bearer x', 'X-Dispositivo': u.dispositivo }, 401, 'token']]) {
    const r = await grezzo(s, 'POST', '/v1/sincronizza', { intestazioni, lunghezza: 30 * MIB, aspetta: true });
    assert.deepEqual([r.stato, JSON.parse(r.testo), r.chiesto, r.inviati], [stato, { errore }, false, 0]);
  }
  await risponde(s, u);
});

caso('twenty parallel 30 MiB bodies without a token: all refused, memory bounded, the server answering', async (s) => {
  const u = await con_cassaforte(s);
  const prima = misura(s);
  const risposte = await Promise.all(Array.from({ length: 20 }, () =>
    grezzo(s, 'POST', '/v1/sincronizza', { lunghezza: 30 * MIB })));
  assert.deepEqual(risposte.map((r) => r.stato), Array(20).fill(401));
  const dopo = misura(s);
  // Before the checks moved ahead of the body, the peak grew by some 600 MiB.
  if (!sanitizzato) assert.ok(dopo.picco - prima.picco < 32 * 1024, `peak grew by ${dopo.picco - prima.picco} KiB`);
  await risponde(s, u);
});

caso('six event streams of one device raced against its revocation, five times: every stream ends', async (s) => {
  const u = await con_cassaforte(s);
  for (let giro = 0; giro < 5; giro += 1) {
    const vittima = await registra(s, u, `vittima${giro}`);
    const flussi = Array.from({ length: 6 }, () => flusso(s, u, vittima));
    const revoca = chiedi(s, 'DELETE', `/v1/dispositivi/${vittima}`, { token: u.token, dispositivo: u.dispositivo });
    assert.equal((await revoca).stato, 204);
    await Promise.race([Promise.all(flussi.map((f) => f.finito)),
      attendi(10000).then(() => { throw new Error(`round ${giro}: a stream is still open`); })]);
    for (const f of flussi) assert.ok([0, 200, 403].includes(f.stato), `stream status ${f.stato}`);
    await risponde(s, u);
  }
});

caso('event streams: past 4 of a device or 32 of an account, the oldest one closes', async (s) => {
  const u = await con_cassaforte(s);
  const dispositivi = [u.dispositivo];
  for (let i = 1; i < 9; i += 1) dispositivi.push(await registra(s, u, `d${i}`));
  const aperti = [];
  const apri = async (dispositivo) => {
    const f = flusso(s, u, dispositivo);
    f.chiuso = false;
    f.finito.then(() => { f.chiuso = true; });
    await f.pronto;
    assert.equal(f.stato, 200);
    aperti.push(f);
    return f;
  };
  const chiusi = () => aperti.filter((f) => f.chiuso).length;
  for (let i = 0; i < 4; i += 1) await apri(dispositivi[0]);
  await apri(dispositivi[0]);
  await finche(() => aperti[0].chiuso, 60000, 'the oldest stream of the device closed');
  assert.equal(chiusi(), 1);
  for (const d of dispositivi.slice(1, 8)) for (let i = 0; i < 4; i += 1) await apri(d);  // 32 open now
  assert.equal(chiusi(), 1);
  await apri(dispositivi[8]);
  await finche(() => aperti[1].chiuso, 60000, 'the oldest stream of the account closed');
  assert.equal(chiusi(), 2);
  for (const f of aperti) f.chiudi();
  await risponde(s, u);
});

caso('more idle clients than descriptors: the server raises its limit, does not spin, and answers once they go', async (s) => {
  const u = await con_cassaforte(s);
  const stretto = await avvia_server([], { descrittori: [128, 512] });
  const limiti = fs.readFileSync(`/proc/${stretto.figlio.pid}/limits`, 'utf8');
  assert.match(limiti, /Max open files\s+512\s+512/);
  const oziosi = await Promise.all(Array.from({ length: 700 }, () => connetti(stretto)));
  await finche(async () => {  // it has taken what it takes
    const a = misura(stretto).descrittori;
    await attendi(200);
    return misura(stretto).descrittori === a;
  }, 60000, 'the accepted connections settle');
  const prima = misura(stretto);
  await attendi(1000);
  const dopo = misura(stretto);
  // A loop retrying accept on EMFILE burns a core: some 100 ticks in this second.
  assert.ok(dopo.cpu - prima.cpu < 25, `${dopo.cpu - prima.cpu} CPU ticks in one idle second`);
  for (const o of oziosi) o.destroy();
  const inizio = Date.now();
  await risponde(stretto, u);
  assert.ok(Date.now() - inizio < 5000, `answered after ${Date.now() - inizio} ms`);
  await ferma(stretto);
});

caso('past --connessioni-massime new connections wait until one closes', async (s) => {
  const u = await con_cassaforte(s);
  const piccolo = await avvia_server(['--connessioni-massime', '5']);
  const oziosi = await Promise.all(Array.from({ length: 5 }, () => connetti(piccolo)));
  await finche(() => accettate(piccolo) === 5, 60000, 'five connections taken');
  let risposto = false;
  const richiesta = chiedi(piccolo, 'GET', '/v1/dispositivi', { token: u.token, dispositivo: u.dispositivo })
    .then((r) => { risposto = true; return r; }, (e) => ({ stato: e.message }));
  await attendi(500);  // only a wrong pass can come of a slow machine here
  assert.equal(risposto, false, 'a sixth connection was served');
  oziosi[0].destroy();
  assert.equal((await richiesta).stato, 200);
  for (const o of oziosi) o.destroy();
  await ferma(piccolo);
});

if (!postgres) {  // the storage file of SQLite
  caso('a storage file that is not a database: the server and the operator command exit 1, nothing leaks', async () => {
    const cartella = fs.mkdtempSync(path.join(os.tmpdir(), 'tessivar-sync-'));
    const file = path.join(cartella, 'rotto.db');
    fs.writeFileSync(file, Buffer.alloc(8192, 0x5a));
    for (const argomenti of [['--issuer', provider.issuer, '--archivio', `sqlite:${file}`],
      ['admin', '--archivio', `sqlite:${file}`, 'quota', 'x', '1']]) {
      const r = spawnSync(binario, argomenti, { encoding: 'utf8', timeout: 30000 });
      assert.equal(r.status, 1, `${argomenti[0]}: ${r.stderr}`);
      assert.match(r.stderr, /sqlite/);
    }
    fs.rmSync(cartella, { recursive: true });
  });
}

await esegui_casi(casi);
