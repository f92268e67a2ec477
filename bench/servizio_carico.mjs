// Load on running tessivar-sync instances: `clienti` concurrent clients on loopback, each its own signed-in account
// and device, first small uploads to "/v1/sincronizza" (each client with its own counter, so every upload
// commits), then snapshot reads of "/v1/fotografia". Each phase is bounded in time and in request count.
//   node servizio_carico.mjs ISSUER SECONDS PORT [PORT...]
// Prints one JSON line per phase: {fase, richieste, al_secondo, p50_ms, p99_ms, errori}.
import { ottieni_token } from '../prove/node/provider_oidc.mjs';
import * as crypto from 'node:crypto';
import * as http from 'node:http';

const [issuer, secondi, ...porte] = process.argv.slice(2);
const clienti = Number(process.env.CLIENTI ?? 100);
const massimo_richieste = Number(process.env.MASSIMO_RICHIESTE ?? 200000);
const durata_ms = Number(secondi) * 1000;
const agente = new http.Agent({ keepAlive: true, maxSockets: clienti * 2 });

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
  return { porta, h: hd, contatore: 0 };
}

function percentile(ordinati, p) {
  return ordinati.length ? ordinati[Math.min(ordinati.length - 1, Math.floor(ordinati.length * p))] : 0;
}

async function fase(nome, conti, passo) {
  const tempi = [];
  let errori = 0;
  let inviate = 0;
  const inizio = performance.now();
  await Promise.all(conti.map(async (c) => {
    while (performance.now() - inizio < durata_ms && inviate < massimo_richieste) {
      inviate += 1;
      const t0 = performance.now();
      const ok = await passo(c).catch(() => false);
      tempi.push(performance.now() - t0);
      if (!ok) errori += 1;
    }
  }));
  const secondi_veri = (performance.now() - inizio) / 1000;
  tempi.sort((a, b) => a - b);
  console.log(JSON.stringify({
    fase: nome, richieste: tempi.length, al_secondo: Math.round(tempi.length / secondi_veri),
    p50_ms: Number(percentile(tempi, 0.5).toFixed(2)), p99_ms: Number(percentile(tempi, 0.99).toFixed(2)), errori,
  }));
}

const conti = [];
for (let i = 0; i < clienti; i += 10) {
  conti.push(...await Promise.all(Array.from({ length: Math.min(10, clienti - i) }, (_, k) => prepara(i + k))));
}

await fase('sincronizza', conti, async (c) => {
  const corpo = JSON.stringify({
    carica: [{ cancellato: false, doc_id: crypto.randomBytes(32).toString('hex'), rev: 1, sigillo: sigillo() }],
    contatore_atteso: c.contatore,
    indice: { contatore: c.contatore + 1, sigillo: sigillo() },
  });
  const r = await chiedi(c.porta, 'POST', '/v1/sincronizza', c.h, corpo);
  if (r.stato !== 200) return false;
  c.contatore += 1;
  return true;
});
await fase('fotografia', conti, async (c) => (await chiedi(c.porta, 'GET', '/v1/fotografia', c.h)).stato === 200);
agente.destroy();
