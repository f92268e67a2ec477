// Load on running tessivar-sync instances: `clienti` concurrent clients on loopback, each its own signed-in account
// and device, first small uploads to "/v1/sincronizza" (each client with its own counter, so every upload
// commits), then snapshot reads of "/v1/fotografia". Each phase is bounded in time and in request count.
//   node servizio_carico.mjs ISSUER SECONDS PORT [PORT...]
// Prints one JSON line per phase: {fase, richieste, al_secondo, p50_ms, p99_ms, errori}. The clients are spread
// over FILI worker threads (default 4; bench/servizio.sh runs one per core it gives the generator) so that the load
// generator itself does not set the latency. Standard error names the start and end of each phase.
import { ottieni_token } from '../prove/node/provider_oidc.mjs';
import * as crypto from 'node:crypto';
import * as http from 'node:http';
import * as net from 'node:net';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';

const [issuer, secondi, ...porte] = isMainThread ? process.argv.slice(2) : workerData.argomenti;
const clienti = Number(process.env.CLIENTI ?? 100);
const fili = Number(process.env.FILI ?? 4);
const massimo_richieste = Number(process.env.MASSIMO_RICHIESTE ?? 200000);
const durata_ms = Number(secondi) * 1000;
const agente = new http.Agent({ keepAlive: true, maxSockets: clienti * 2 });

// Set-up requests go through Node's HTTP client.
function chiedi(porta, metodo, percorso, intestazioni, corpo) {
  return new Promise((fatto, fallito) => {
    const req = http.request({ host: '127.0.0.1', port: porta, method: metodo, path: percorso, agent: agente, headers: intestazioni }, (res) => {
      const pezzi = [];
      res.on('data', (d) => pezzi.push(d));
      res.on('end', () => fatto({ stato: res.statusCode, testo: Buffer.concat(pezzi).toString() }));
      res.on('error', fallito);
    });
    req.on('error', fallito);
    if (corpo) req.end(corpo); else req.end();
  });
}

// The measured requests go over one kept-alive socket per client, written and read by hand: Node's HTTP client
// costs several times the server's own time per request, and the generator must not be what is measured.
class Connessione {
  constructor(porta) {
    this.porta = porta;
    this.attesa = null;
    this.dati = Buffer.alloc(0);
  }
  apri() {
    return new Promise((fatto, fallito) => {
      this.socket = net.connect({ host: '127.0.0.1', port: this.porta, noDelay: true }, fatto);
      const fine = (e) => {
        fallito(e);  // nothing once connected
        this.attesa?.fallito(e);
        this.attesa = null;
      };
      this.socket.on('error', fine);
      this.socket.on('close', () => fine(new Error('connection closed')));
      this.socket.on('data', (d) => this.ricevi(d));
    });
  }
  // One request; resolves with the status once the whole answer (with its Content-Length) is in.
  chiedi(metodo, percorso, intestazioni, corpo = '') {
    const testa = `${metodo} ${percorso} HTTP/1.1\r\nHost: 127.0.0.1\r\n${intestazioni}Content-Length: ${Buffer.byteLength(corpo)}\r\n\r\n`;
    return new Promise((fatto, fallito) => {
      if (this.socket.destroyed) return fallito(new Error('connection closed'));
      this.attesa = { fatto, fallito };
      this.socket.write(testa + corpo);
    });
  }
  ricevi(d) {
    this.dati = this.dati.length ? Buffer.concat([this.dati, d]) : d;
    const fine_testa = this.dati.indexOf('\r\n\r\n');
    if (fine_testa < 0 || !this.attesa) return;
    const testa = this.dati.toString('latin1', 0, fine_testa);
    const lunghezza = Number(/\r\ncontent-length: *(\d+)/i.exec(testa)?.[1] ?? 0);
    if (this.dati.length < fine_testa + 4 + lunghezza) return;
    this.dati = this.dati.subarray(fine_testa + 4 + lunghezza);
    const { fatto } = this.attesa;
    this.attesa = null;
    fatto(Number(testa.slice(9, 12)));
  }
}

const b64 = (n) => crypto.randomBytes(n).toString('base64');
const sigillo = () => ({ nonce: b64(24), testo: b64(64) });

async function prepara(i) {
  const porta = Number(porte[i % porte.length]);
  const utente = `carico-${i}-${crypto.randomBytes(4).toString('hex')}`;
  const token = (await ottieni_token({ issuer, utente })).access_token;
  const h = { authorization: `Bearer ${token}`, 'content-type': 'application/json' };
  const reg = await chiedi(porta, 'POST', '/v1/dispositivi', h, JSON.stringify({ nome: 'carico', piattaforma: 'linux' }));
  const dispositivo = JSON.parse(reg.testo).id;
  const buste = { formato: 1, kdf: { m_kib: 65536, t: 3, p: 1 }, sale: b64(16), da_password: sigillo(), da_recupero: sigillo() };
  const hd = { ...h, 'x-dispositivo': dispositivo };
  const put = await chiedi(porta, 'PUT', '/v1/cassaforte', { ...hd, 'if-none-match': '*' }, JSON.stringify(buste));
  if (put.stato !== 200) throw new Error(`vault ${put.stato}`);
  const connessione = new Connessione(porta);
  await connessione.apri();
  const righe = `Authorization: Bearer ${token}\r\nX-Dispositivo: ${dispositivo}\r\n`;
  return { connessione, righe, contatore: 0 };
}

function percentile(ordinati, p) {
  return ordinati.length ? ordinati[Math.min(ordinati.length - 1, Math.floor(ordinati.length * p))] : 0;
}

// One phase on this thread's clients: the latencies of its requests and its failures.
async function fase(conti, passo, inizio) {
  const tempi = [];
  let errori = 0;
  let inviate = 0;
  await Promise.all(conti.map(async (c) => {
    while (Date.now() - inizio < durata_ms && inviate < massimo_richieste / fili) {
      inviate += 1;
      const t0 = performance.now();
      const ok = await passo(c).catch(() => false);
      tempi.push(performance.now() - t0);
      if (!ok) errori += 1;
    }
  }));
  return { tempi, errori };
}

function riassunto(nome, esiti, secondi_veri) {
  const tempi = esiti.flatMap((e) => e.tempi).sort((a, b) => a - b);
  const errori = esiti.reduce((n, e) => n + e.errori, 0);
  console.log(JSON.stringify({
    fase: nome, richieste: tempi.length, al_secondo: Math.round(tempi.length / secondi_veri),
    p50_ms: Number(percentile(tempi, 0.5).toFixed(2)), p99_ms: Number(percentile(tempi, 0.99).toFixed(2)), errori,
  }));
}

async function sincronizza(c) {
  const corpo = JSON.stringify({
    carica: [{ cancellato: false, doc_id: crypto.randomBytes(32).toString('hex'), rev: 1, sigillo: sigillo() }],
    contatore_atteso: c.contatore,
    indice: { contatore: c.contatore + 1, sigillo: sigillo() },
  });
  if (await c.connessione.chiedi('POST', '/v1/sincronizza', `${c.righe}Content-Type: application/json\r\n`, corpo) !== 200) return false;
  c.contatore += 1;
  return true;
}
const fotografia = async (c) => (await c.connessione.chiedi('GET', '/v1/fotografia', c.righe)) === 200;

if (isMainThread) {
  // Workers prepare their clients, then each phase starts at one moment the main thread gives.
  const lavoratori = Array.from({ length: fili }, (_, w) => new Worker(new URL(import.meta.url), {
    workerData: { argomenti: [issuer, secondi, ...porte], primo: Math.floor((clienti * w) / fili), ultimo: Math.floor((clienti * (w + 1)) / fili) },
  }));
  const messaggio = (w) => new Promise((fatto) => w.once('message', fatto));
  await Promise.all(lavoratori.map(messaggio));
  for (const nome of ['sincronizza', 'fotografia']) {
    const inizio = Date.now() + 100;
    const attese = lavoratori.map(messaggio);
    for (const w of lavoratori) w.postMessage({ nome, inizio });
    console.error(`fase ${nome}`);  // on standard error: lets a caller measure the processes' CPU per phase
    const esiti = await Promise.all(attese);
    console.error(`fine ${nome}`);
    riassunto(nome, esiti, (Date.now() - inizio) / 1000);
  }
  for (const w of lavoratori) await w.terminate();
} else {
  const conti = [];
  for (let i = workerData.primo; i < workerData.ultimo; i += 5) {
    conti.push(...await Promise.all(Array.from({ length: Math.min(5, workerData.ultimo - i) }, (_, k) => prepara(i + k))));
  }
  parentPort.postMessage('pronto');
  parentPort.on('message', async ({ nome, inizio }) => {
    while (Date.now() < inizio) await new Promise((r) => setTimeout(r, 5));
    parentPort.postMessage(await fase(conti, nome === 'sincronizza' ? sincronizza : fotografia, inizio));
  });
}
