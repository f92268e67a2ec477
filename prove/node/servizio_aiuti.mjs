// What the sync server's HTTP suites share: the provider and the server instances as real peers on loopback, a
// small client of the server's endpoints, an event-stream reader, and the runner of the cases. The suites take
// the same two arguments: BINARY and sqlite:DIR/x.db or postgresql:CONNINFO.
import { avvia_provider, ottieni_token } from './provider_oidc.mjs';
import { spawn, execFileSync } from 'node:child_process';
import * as crypto from 'node:crypto';
import * as fs from 'node:fs';
import * as http from 'node:http';
import * as net from 'node:net';
import assert from 'node:assert/strict';

export const [binario, archivio] = process.argv.slice(2);
export const postgres = archivio.startsWith('postgresql:');
// A build under a sanitizer: its allocator and shadow memory make resident-memory bounds meaningless.
export const sanitizzato = /lib(a|t|ub)san/.test(execFileSync('ldd', [binario], { encoding: 'utf8' }));
export const PUBBLICO = 'https://sync.tessivar.test';
export const attendi = (ms) => new Promise((r) => setTimeout(r, ms));

// --- peers -----------------------------------------------------------------------------------------------------
export const provider = await avvia_provider();
export const istanze = [];

// `descrittori`: [soft, hard] limits of open files the server starts with.
export async function avvia_server(extra = [], { descrittori, ambiente } = {}) {
  const argomenti = ['--issuer', provider.issuer, '--ascolta', '127.0.0.1:0', '--archivio', archivio,
    '--pubblico', PUBBLICO, '--gruppo', 'tessivar', ...extra];
  const figlio = descrittori
    ? spawn('bash', ['-c', `ulimit -n ${descrittori[1]} && ulimit -Sn ${descrittori[0]} && exec "$0" "$@"`, binario, ...argomenti],
      { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, ...ambiente } })
    : spawn(binario, argomenti, { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, ...ambiente } });
  const porta = await new Promise((fatto, fallito) => {
    let uscita = '';
    figlio.stdout.on('data', (d) => {
      uscita += d;
      const m = /ascolta (\d+)/.exec(uscita);
      if (m) fatto(Number(m[1]));
    });
    figlio.on('exit', (c) => fallito(new Error(`server exited ${c}`)));
  });
  const istanza = { figlio, base: `http://127.0.0.1:${porta}`, porta };
  istanze.push(istanza);
  return istanza;
}
// Resolves true once the server has ended; a server still running two minutes after the signal is killed, and
// resolves false.
export function ferma(istanza, segnale = 'SIGTERM') {
  return new Promise((fatto) => {
    if (istanza.figlio.exitCode !== null || istanza.figlio.signalCode) return fatto(true);
    const guardia = setTimeout(() => {
      console.log(`the server on port ${istanza.porta} did not end within 120 s of ${segnale}: killed`);
      istanza.figlio.kill('SIGKILL');
      fatto(false);
    }, 120000);
    istanza.figlio.once('exit', () => {
      clearTimeout(guardia);
      fatto(true);
    });
    istanza.figlio.kill(segnale);
  });
}
export function admin(...argomenti) {
  return execFileSync(binario, ['admin', '--archivio', archivio, ...argomenti], { stdio: ['pipe', 'pipe', 'pipe'] });
}

// --- a client ----------------------------------------------------------------------------------------------------
export const b64 = (n) => crypto.randomBytes(n).toString('base64');
export const sigillo = () => ({ nonce: b64(24), testo: b64(48) });
export const buste = () => ({ formato: 1, kdf: { m_kib: 65536, t: 3, p: 1 }, sale: b64(16), da_password: sigillo(), da_recupero: sigillo() });
export const record = (doc_id, rev = 1, cancellato = false) => ({ cancellato, doc_id, rev, sigillo: sigillo() });
export const caricamento = (atteso, carica) => ({ carica, contatore_atteso: atteso, indice: { contatore: atteso + 1, sigillo: sigillo() } });

let numero_utente = 0;
export async function utente(prefisso = 'utente') {
  numero_utente += 1;
  const nome = `${prefisso}${numero_utente}-${crypto.randomBytes(3).toString('hex')}`;
  const token = await ottieni_token({ issuer: provider.issuer, utente: nome });
  return { nome, token: token.access_token, id_token: token.id_token };
}

export async function chiedi(server, metodo, percorso, { token, dispositivo, corpo, intestazioni = {} } = {}) {
  const h = { ...intestazioni };
  if (token) h.authorization = `Bearer ${token}`;
  if (dispositivo) h['x-dispositivo'] = dispositivo;
  if (corpo !== undefined) {
    h['content-type'] = 'application/json';
    h.connection = 'close';
  }
  const r = await fetch(server.base + percorso, {
    method: metodo, headers: h, body: corpo === undefined ? undefined : (typeof corpo === 'string' ? corpo : JSON.stringify(corpo)),
  });
  const testo = await r.text();
  let json = null;
  try { json = JSON.parse(testo); } catch { /* not JSON */ }
  return { stato: r.status, testo, json, etag: r.headers.get('etag') };
}

export async function registra(server, u, nome = 'pc') {
  const r = await chiedi(server, 'POST', '/v1/dispositivi', { token: u.token, corpo: { nome, piattaforma: 'linux' } });
  assert.equal(r.stato, 201, r.testo);
  return r.json.id;
}

export async function con_cassaforte(server) {
  const u = await utente();
  u.dispositivo = await registra(server, u);
  const r = await chiedi(server, 'PUT', '/v1/cassaforte', { token: u.token, dispositivo: u.dispositivo, corpo: buste(), intestazioni: { 'if-none-match': '*' } });
  assert.equal(r.stato, 200, r.testo);
  return u;
}

// An event stream: the events and the arrival times of the comment lines read so far, and a promise for the end.
export function flusso(server, u, dispositivo = u.dispositivo) {
  const eventi = [];
  const commenti = [];
  let attesa = null;
  const f = { eventi, commenti, stato: 0 };
  f.finito = new Promise((fine) => {
    const req = http.get(`${server.base}/v1/eventi`, {
      headers: { authorization: `Bearer ${u.token}`, 'x-dispositivo': dispositivo, accept: 'text/event-stream' },
    }, (res) => {
      f.stato = res.statusCode;
      f.porta = req.socket.localPort;
      f.aperto?.();
      let resto = '';
      let campi = {};
      res.setEncoding('utf8');
      res.on('data', (d) => {
        resto += d;
        let i;
        while ((i = resto.indexOf('\n')) >= 0) {
          const riga = resto.slice(0, i);
          resto = resto.slice(i + 1);
          if (riga.startsWith(':')) {
            commenti.push(Date.now());
          } else if (riga !== '') {
            const m = /^(\w+): (.*)$/.exec(riga);
            assert.ok(m, `stream line ${JSON.stringify(riga)}`);
            campi[m[1]] = m[2];
          } else if (campi.event) {
            eventi.push({ nome: campi.event, dati: JSON.parse(campi.data), ms: Date.now() });
            campi = {};
            attesa?.();
          }
        }
      });
      res.on('end', fine);
      res.on('error', fine);
    });
    req.on('error', fine);
    f.chiudi = () => req.destroy();
  });
  f.pronto = new Promise((r) => { f.aperto = r; });
  f.prossimo = (ms) => new Promise((fatto, fallito) => {
    const n = eventi.length;
    const t = setTimeout(() => fallito(new Error('no event in time')), ms);
    attesa = () => { if (eventi.length > n) { clearTimeout(t); fatto(eventi[eventi.length - 1]); } };
  });
  return f;
}

// --- run ---------------------------------------------------------------------------------------------------------
// Runs `casi` one after the other on one server instance, `accanto` beside them from the start; then stops every
// peer and exits with the verdict. CASO=TEXT keeps only the cases whose name holds TEXT.
export async function esegui_casi(tutti, accanto_tutti = []) {
  const scelto = ({ nome }) => !process.env.CASO || nome.includes(process.env.CASO);
  const [casi, accanto] = [tutti.filter(scelto), accanto_tutti.filter(scelto)];
  const principale = await avvia_server();
  const falliti = [];
  async function esegui({ nome, fn }) {
    const inizio = Date.now();
    try {
      await fn(principale);
      console.log(`ok   ${nome} (${Date.now() - inizio} ms)`);
    } catch (e) {
      falliti.push(`${nome}: ${String(e.message).split('\n')[0]}`);
      console.log(`FAIL ${nome} (${Date.now() - inizio} ms)\n     ${e.stack}`);
    }
  }
  const in_corso = accanto.map(esegui);
  for (const c of casi) await esegui(c);
  await Promise.all(in_corso);
  let uccisi = 0;
  for (const i of istanze) if (!await ferma(i)) uccisi += 1;
  await provider.chiudi();
  // The failures again at the end, where a shortened log still shows them.
  for (const f of falliti) console.log(`FAIL ${f}`);
  console.log(`${casi.length + accanto.length - falliti.length}/${casi.length + accanto.length} passed on ${archivio.split(':')[0]}`
    + (uccisi ? `; ${uccisi} servers did not end and were killed` : ''));
  process.exit(falliti.length || uccisi ? 1 : 0);
}

// How many connections to its port the server has accepted: its sockets, by inode, among the established ones on
// that port. A count of all its descriptors would also move with what it opens and closes by itself (the identity
// provider's keys, the storage), and a connection the kernel holds in the backlog has no descriptor yet. With
// `da_porta`, only the connection from that client port counts.
export function accettate(istanza, stati = ['01'], da_porta = null) {
  const pid = istanza.figlio.pid;
  const propri = new Set();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) propri.add(m[1]);
    } catch { /* closed meanwhile */ }
  }
  const esa = (p) => p.toString(16).toUpperCase().padStart(4, '0');
  const porta = esa(istanza.porta);
  const remota = da_porta === null ? null : esa(da_porta);
  let n = 0;
  for (const tabella of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const riga of fs.readFileSync(tabella, 'utf8').split('\n').slice(1)) {
      const c = riga.trim().split(/\s+/);
      if (c.length > 9 && c[1].endsWith(`:${porta}`) && stati.includes(c[3]) && propri.has(c[9])
        && (remota === null || c[2].endsWith(`:${remota}`))) n++;
    }
  }
  return n;
}

// The same in any state but listening: what it holds, those whose peer has gone (CLOSE_WAIT) among them.
export const tenute = (istanza, da_porta = null) =>
  accettate(istanza, ['01', '02', '03', '04', '05', '06', '07', '08', '09', '0B'], da_porta);

// Polls `condizione` until it holds; `ms` is a guard against a hang, not a pace.
export async function finche(condizione, ms, cosa) {
  for (const fine = Date.now() + ms; !(await condizione()); await attendi(20)) {
    if (Date.now() > fine) throw new Error(`not within ${ms} ms: ${cosa}`);
  }
}

// --- measures and raw clients ------------------------------------------------------------------------------------
// Resident memory now and at its peak since the last reset, in MiB.
export function memoria(istanza) {
  const stato = fs.readFileSync(`/proc/${istanza.figlio.pid}/status`, 'utf8');
  const mib = (nome) => Number(new RegExp(`${nome}:\\s+(\\d+)`).exec(stato)[1]) / 1024;
  return { rss: mib('VmRSS'), picco: mib('VmHWM') };
}
// The unlinked files the server holds open (its snapshots' texts): how many, and their bytes.
export function file_tenuti(istanza) {
  const pid = istanza.figlio.pid;
  const tenuti = { n: 0, byte: 0, piu_grande: 0 };
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      // O_TMPFILE's files are named "#inode"; the fallback's, "tessivar-sync-XXXXXX" (the storage has its own).
      if (!/\/(#\d+|tessivar-sync-\w{6}) \(deleted\)$/.test(fs.readlinkSync(`/proc/${pid}/fd/${fd}`))) continue;
      const { size } = fs.statSync(`/proc/${pid}/fd/${fd}`);
      tenuti.n += 1;
      tenuti.byte += size;
      tenuti.piu_grande = Math.max(tenuti.piu_grande, size);
    } catch { /* closed meanwhile */ }
  }
  return tenuti;
}

// The kernel's peak counter starts again from the resident memory of now.
export const azzera_picco = (istanza) => fs.writeFileSync(`/proc/${istanza.figlio.pid}/clear_refs`, '5');

// Resident memory once it stops falling: what a burst left behind. `ms` is a guard, not a pace.
export async function a_riposo(istanza, ms = 10000) {
  let prima = memoria(istanza).rss;
  for (const fine = Date.now() + ms; Date.now() < fine;) {
    await attendi(200);
    const ora = memoria(istanza).rss;
    if (ora >= prima - 0.25) return ora;
    prima = ora;
  }
  return prima;
}

// `promessa`, or a failure once `ms` have passed (a guard well above what the server should take).
export const entro = (promessa, ms, cosa) => Promise.race([promessa,
  attendi(ms).then(() => { throw new Error(`not within ${ms} ms: ${cosa}`); })]);

export const connetti = (server) => new Promise((fatto, fallito) => {
  const s = net.connect(server.porta, '127.0.0.1', () => fatto(s));
  s.on('error', fallito);
});

// CPU seconds the server process has spent so far, user and system, all its threads.
export function processore(istanza) {
  const campi = fs.readFileSync(`/proc/${istanza.figlio.pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(campi[11]) + Number(campi[12])) / 100;  // clock ticks, 100 a second on Linux
}

// A request's head written by hand: request line, host, the account's token and device when given, and `altro`
// (header lines, each with its CRLF); the blank line is the caller's.
export const testa_di = (metodo, percorso, u, altro = '') => `${metodo} ${percorso} HTTP/1.1\r\nHost: x\r\n`
  + `${u ? `Authorization: Bearer ${u.token}\r\nX-Dispositivo: ${u.dispositivo}\r\n` : ''}${altro}`;

// The status of one request written by hand on a connection of its own that closes after the answer (0: closed
// with none).
export function a_mano(server, testo) {
  return new Promise((fatto) => {
    const s = connetti(server);
    let t = '';
    s.then((c) => {
      c.setEncoding('latin1');
      c.on('data', (d) => { t += d; });
      c.on('error', () => {});
      c.on('close', () => fatto(Number(/^HTTP\/1\.1 (\d+) /.exec(t)?.[1] ?? 0)));
      c.write(testo);
    }, () => fatto(0));
  });
}

// An upload that announces `lunghezza` bytes, is let in (its "100 Continue" read) and sends one: its socket, the
// status that came (0 while none), and whether it has closed.
export async function lenta(server, u, lunghezza = 1000) {
  const c = await connetti(server);
  const l = { c, stato: 0, chiusa: false, risposta: '' };
  c.setEncoding('latin1');
  c.on('error', () => {});
  // A connection the server closes before it answers fails the case at once, saying so.
  l.presa = new Promise((fatto, fallito) => {
    c.on('close', () => {
      l.chiusa = true;
      fallito(new Error(`a slow upload's connection closed before its "100 Continue" (${JSON.stringify(l.risposta.slice(0, 40))})`));
    });
    c.on('data', (d) => {
      l.risposta += d;
      const m = /^HTTP\/1\.1 (\d+) /.exec(l.risposta);
      if (m && m[1] === '100') {
        l.risposta = '';
        c.write('{');
        fatto(true);
      } else if (m && l.risposta.includes('\r\n\r\n')) {
        l.stato = Number(m[1]);
        fatto(false);
      }
    });
  });
  l.presa.catch(() => {});
  c.write(`${testa_di('POST', '/v1/sincronizza', u)}Content-Type: application/json\r\nContent-Length: ${lunghezza}\r\n`
    + 'Expect: 100-continue\r\n\r\n');
  return l;
}

// An account whose vault holds `n` records of 256 KiB of sealed text (the default: a snapshot of some 28 MiB).
export async function con_fotografia_grande(server, n = 112) {
  const u = await con_cassaforte(server);
  const carica = Array.from({ length: n }, (_, i) => ({ cancellato: false, doc_id: `g${i}`, rev: 1,
    sigillo: { nonce: b64(24), testo: b64(192 * 1024) } }));
  const r = await chiedi(server, 'POST', '/v1/sincronizza', { token: u.token, dispositivo: u.dispositivo,
    corpo: caricamento(0, carica) });
  assert.equal(r.stato, 200, r.testo);
  return u;
}

// A whole snapshot read as fast as the client can: its status and size.
export async function leggi_fotografia(server, u) {
  const r = await chiedi(server, 'GET', '/v1/fotografia', { token: u.token, dispositivo: u.dispositivo });
  return { stato: r.stato, byte: r.testo.length };
}

// A GET of /v1/fotografia by hand whose answer is not read past its first bytes until `leggi` is called; `primi`
// resolves once those have come, `tutto` with the whole answer, head and body, once the server has closed.
export function lettore_fermo(server, u) {
  const s = net.connect(server.porta, '127.0.0.1');
  const pezzi = [];
  const l = {};
  let leggendo = false;
  l.primi = new Promise((fatto) => {
    s.on('data', (d) => {
      pezzi.push(d);
      if (!leggendo) s.pause();
      l.inizio ??= Date.now();
      fatto();
    });
  });
  l.tutto = new Promise((fatto) => {
    s.on('close', () => fatto(Buffer.concat(pezzi)));
    s.on('error', () => {});
  });
  s.on('connect', () => {
    s.write(`GET /v1/fotografia HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ${u.token}\r\n`
      + `X-Dispositivo: ${u.dispositivo}\r\nConnection: close\r\n\r\n`);
  });
  l.leggi = () => {
    leggendo = true;
    s.resume();
  };
  // The status of its answer, once its first bytes came (0 before).
  l.chiudi = () => s.destroy();
  l.stato = () => Number(/^HTTP\/1\.1 (\d+) /.exec(Buffer.concat(pezzi).toString('latin1', 0, 64))?.[1] ?? 0);
  return l;
}

