// The sync server against hostile clients, on one storage: bodies past their cap, bodies of strangers, streams
// raced against a revocation or piled up, the connection cap. Each case bounds what the server spends (memory, CPU,
// time) and ends by checking that it is alive and answering. The hostile shapes and what another account gets beside
// them are the table of servizio_ammissione.mjs.
//   node servizio_ostile.mjs BINARY sqlite:DIR/x.db | postgresql:CONNINFO
import {
  postgres, sanitizzato, attendi, avvia_server, ferma, binario, provider, utente, chiedi, registra, con_cassaforte, flusso, esegui_casi,
  caricamento, record, accettate, finche, entro, connetti,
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

// A request written by hand whose framing may never end: `testa`, then `coda` again and again up to `fino` bytes in
// all, until the server answers or closes. Gives the status (0: closed with no answer) and the bytes sent.
function senza_fine(server, testa, coda = '', fino = 0) {
  return new Promise((fatto) => {
    const s = net.connect(server.porta, '127.0.0.1');
    const pezzo = Buffer.from(coda.repeat(Math.max(1, Math.floor(65536 / Math.max(1, coda.length)))));
    let inviati = 0;
    let risposta = '';
    let fermo = false;
    const invia = () => {
      while (!fermo && coda && inviati < fino) {
        inviati += pezzo.length;
        if (!s.write(pezzo)) return s.once('drain', invia);
      }
      return undefined;
    };
    s.on('connect', () => { inviati = testa.length; s.write(testa); invia(); });
    s.setEncoding('latin1');
    s.on('data', (d) => {
      risposta += d;
      if (!fermo && risposta.includes('\r\n\r\n')) { fermo = true; s.end(); }
    });
    s.on('error', () => { fermo = true; });
    s.on('end', () => { fermo = true; s.end(); });
    s.on('close', () => fatto({ stato: Number(/^HTTP\/1\.1 (\d+) /.exec(risposta)?.[1] ?? 0), inviati }));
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

async function risponde(server, u) {
  assert.equal(server.figlio.exitCode, null, 'the server has exited');
  assert.equal(server.figlio.signalCode, null, 'the server was killed');
  const r = await chiedi(server, 'GET', '/v1/dispositivi', { token: u.token, dispositivo: u.dispositivo });
  assert.equal(r.stato, 200, r.testo);
}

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

caso('framing past its bounds (head, chunk-size line, chunk extension, trailer) is answered 400/414/431 in bounded memory', async (s) => {
  const u = await con_cassaforte(s);
  const testa = `POST /v1/dispositivi HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${u.token}\r\nContent-Type: application/json\r\n`
    + 'Transfer-Encoding: chunked\r\n\r\n';
  const corpo = '{"nome":"x","piattaforma":"linux"}';
  const pezzo = `${corpo.length.toString(16)}\r\n${corpo}\r\n`;
  const infinito = 64 * MIB;
  // [what, head and start, what repeats without end, expected status]
  const casi_cornice = [
    ['a trailer field of 65,533 bytes', `${testa}${pezzo}0\r\nX-Coda: ${'a'.repeat(65533)}\r\n\r\n`, '', 431],
    ['a trailer field of 65,534 bytes', `${testa}${pezzo}0\r\nX-Coda: ${'a'.repeat(65534)}\r\n\r\n`, '', 431],
    ['a trailer field of 1 MiB', `${testa}${pezzo}0\r\nX-Coda: ${'a'.repeat(MIB)}\r\n\r\n`, '', 431],
    ['a trailer that never ends', `${testa}${pezzo}0\r\n`, 'X-Coda: a\r\n', 431],
    ['a chunk extension that never ends', `${testa}${pezzo}2;x=`, 'a', 400],
    ['a last chunk\'s extension that never ends', `${testa}${pezzo}0;x=`, 'a', 400],
    ['a chunk-size line of zeros that never ends', `${testa}${pezzo}`, '0', 400],
    ['a chunk-size line of 64 KiB', `${testa}${'0'.repeat(64 * 1024)}2\r\n{}\r\n0\r\n\r\n`, '', 400],
    ['header fields of 17 KiB', `${testa.slice(0, -2)}X-Lunga: ${'a'.repeat(17 * 1024)}\r\n\r\n`, '', 431],
    ['header fields that never end', testa.slice(0, -2), 'X-Altro: a\r\n', 431],
    ['a request line of 17 KiB', `GET /v1/${'a'.repeat(17 * 1024)} HTTP/1.1\r\nHost: x\r\n\r\n`, '', 414],
    ['a request line that never ends', 'GET /v1/', 'a', 414],
  ];
  for (const [cosa, inizio, coda, stato] of casi_cornice) {
    const prima = misura(s);
    const r = await senza_fine(s, inizio, coda, infinito);
    assert.equal(r.stato, stato, `${cosa}: status`);
    const dopo = misura(s);
    // Before the bound, each of these held all it was sent: 64 MiB and more.
    if (!sanitizzato) assert.ok(dopo.picco - prima.picco < 16 * 1024, `${cosa}: peak grew by ${dopo.picco - prima.picco} KiB`);
    await risponde(s, u);
  }
  // Within the bounds the same framings are taken: a trailer, chunk extensions, a long run of zeros.
  const bene = `${testa}${'0'.repeat(30000)}${corpo.length.toString(16)};a=b;c="d"\r\n${corpo}\r\n0;e\r\nX-Coda: ${'a'.repeat(30000)}\r\n\r\n`;
  assert.equal((await senza_fine(s, bene)).stato, 201);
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
    f.finito.then((errore) => {
      f.chiuso = true;
      f.come = errore ? errore.code ?? errore.message : 'end';
    });
    await f.pronto;
    assert.equal(f.stato, 200);
    aperti.push(f);
    return f;
  };
  const chiusi = () => aperti.filter((f) => f.chiuso).length;
  const quali = () => aperti.flatMap((f, i) => (f.chiuso ? [`${i} (${f.come})`] : [])).join(', ');
  for (let i = 0; i < 4; i += 1) await apri(dispositivi[0]);
  await apri(dispositivi[0]);
  await finche(() => aperti[0].chiuso, 60000, 'the oldest stream of the device closed');
  assert.equal(chiusi(), 1, `closed: ${quali()}`);
  for (const d of dispositivi.slice(1, 8)) for (let i = 0; i < 4; i += 1) await apri(d);  // 32 open now
  assert.equal(chiusi(), 1, `closed: ${quali()}`);
  await apri(dispositivi[8]);
  await finche(() => aperti[1].chiuso, 60000, 'the oldest stream of the account closed');
  assert.equal(chiusi(), 2, `closed: ${quali()}`);
  for (const f of aperti) f.chiudi();
  await risponde(s, u);
});

// A signed-in request on a connection of its own that closes after the answer; its status.
const da_solo = (server, u) => senza_fine(server, `GET /v1/dispositivi HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${u.token}\r\n`
  + `X-Dispositivo: ${u.dispositivo}\r\nConnection: close\r\n\r\n`).then((r) => r.stato);

// The same on a new connection that stays open after the answer: its status and the connection.
const tenuta = (server, u) => new Promise((fatto) => {
  const c = net.connect(server.porta, '127.0.0.1', () => c.write(`GET /v1/dispositivi HTTP/1.1\r\nHost: x\r\n`
    + `Authorization: Bearer ${u.token}\r\nX-Dispositivo: ${u.dispositivo}\r\n\r\n`));
  let t = '';
  c.setEncoding('latin1');
  c.on('data', (d) => { t += d; if (t.includes('\r\n\r\n')) fatto({ stato: Number(/^HTTP\/1\.1 (\d+) /.exec(t)?.[1] ?? 0), c }); });
  c.on('error', () => {});
  c.on('close', () => fatto({ stato: 0, c }));
});

caso('at --connessioni-massime a new client is served at once: the connection longest without a whole request closes', async (s) => {
  const u = await con_cassaforte(s);
  const piccolo = await avvia_server(['--connessioni-massime', '5']);
  const oziosi = [];
  for (let i = 0; i < 5; i += 1) {  // one after the other, so that their ages are known
    const o = await connetti(piccolo);
    o.chiuso = false;
    o.on('close', () => { o.chiuso = true; });
    o.on('error', () => {});
    oziosi.push(o);
    await finche(() => accettate(piccolo) === i + 1, 60000, `connection ${i} taken`);
  }
  oziosi[0].write('GET /v1/dispositivi HTTP/1.1\r\nHo');  // half a head
  // The second one makes a whole request and stays open: its wait starts again after its answer.
  const risposta = new Promise((fatto) => { let t = ''; oziosi[1].on('data', (d) => { t += d; if (t.includes('\r\n\r\n')) fatto(t); }); });
  oziosi[1].write(`GET /v1/dispositivi HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${u.token}\r\nX-Dispositivo: ${u.dispositivo}\r\n\r\n`);
  assert.match(await risposta, /^HTTP\/1\.1 200 /);
  const aperti = () => oziosi.map((o) => !o.chiuso);
  // Without the rule, each of these waits until an idle connection goes (a minute, or a head's deadline). Each
  // stays open after its answer, so the cap stays reached.
  const tenute = [];
  for (const [giro, atteso] of [[0, [false, true, true, true, true]], [1, [false, true, false, true, true]],
    [2, [false, true, false, false, true]], [3, [false, true, false, false, false]], [4, [false, false, false, false, false]]]) {
    const r = await entro(tenuta(piccolo, u), 5000, `request ${giro}`);
    tenute.push(r.c);
    assert.equal(r.stato, 200, `request ${giro}`);
    await finche(() => aperti().filter(Boolean).length === atteso.filter(Boolean).length, 60000, `round ${giro}: ${aperti()}`);
    assert.deepEqual(aperti(), atteso, `round ${giro}`);
  }
  // Twenty idle ones queued past the cap ahead of a request: it is still served, once those ahead of it have had
  // their second (four rounds of the five places).
  const coda = await Promise.all(Array.from({ length: 20 }, () => connetti(piccolo)));
  for (const o of coda) o.on('error', () => {});
  assert.equal(await entro(da_solo(piccolo, u), 15000, 'a request behind twenty idle ones'), 200);
  for (const o of [...oziosi, ...tenute, ...coda]) o.destroy();
  await ferma(piccolo);
});

caso('one account\'s empty chunked bodies at once, beside its real uploads: every one answered, the server up', async (s) => {
  // Before, a body of no bytes took a place of no bytes in the memory budget that another request's release erased:
  // its own release then read past the account's tally, and the server ended.
  const u = await con_cassaforte(s);
  const intestazioni = { Authorization: `Bearer ${u.token}`, 'X-Dispositivo': u.dispositivo };
  for (let giro = 0; giro < 3; giro += 1) {
    const vuoti = Array.from({ length: 8 }, (_, i) =>
      grezzo(s, 'POST', i % 2 ? '/v1/dispositivi' : '/v1/sincronizza', { intestazioni, a_pezzi: true }));
    const vero = chiedi(s, 'POST', '/v1/sincronizza', { token: u.token, dispositivo: u.dispositivo,
      corpo: caricamento(giro, [record(`vuoti${giro}`)]) });
    const stati = (await Promise.all(vuoti)).map((r) => r.stato);
    assert.ok(stati.every((st) => st >= 400 && st < 500), `round ${giro}: ${stati}`);
    assert.equal((await vero).stato, 200, `round ${giro}: the real upload`);
    await risponde(s, u);
  }
});

caso('SIGTERM: no new connection, idle ones and event streams closed, uploads in flight answered, then exit 0', async () => {
  const arresto = await avvia_server(['--attesa-arresto', '60']);
  const utenti = [];
  for (let i = 0; i < 4; i += 1) utenti.push(await con_cassaforte(arresto));
  // Each upload is let in and half sent when the signal comes; the rest follows once the server stopped listening.
  const caricamenti = await Promise.all(utenti.map(async (u, i) => {
    const corpo = Buffer.from(JSON.stringify(caricamento(0, [record(String(i).repeat(64))])));
    const sock = await connetti(arresto);
    let risposta = '';
    let continua;
    const chiesto = new Promise((r) => { continua = r; });
    const chiuso = new Promise((r) => sock.on('close', r));
    sock.setEncoding('latin1');
    sock.on('data', (d) => {
      risposta += d;
      if (/^HTTP\/1\.1 100 [^]*\r\n\r\n/.test(risposta)) { risposta = risposta.slice(risposta.indexOf('\r\n\r\n') + 4); continua(); }
    });
    sock.write(`POST /v1/sincronizza HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${u.token}\r\nX-Dispositivo: ${u.dispositivo}\r\n`
      + `Content-Type: application/json\r\nContent-Length: ${corpo.length}\r\nExpect: 100-continue\r\n\r\n`);
    await chiesto;
    sock.write(corpo.subarray(0, 10));
    return { sock, corpo, chiuso, risposta: () => risposta };
  }));
  const f = flusso(arresto, utenti[0]);
  await f.pronto;
  const ozioso = await connetti(arresto);
  const ozioso_chiuso = new Promise((r) => ozioso.on('close', r));
  ozioso.on('error', () => {});
  const uscita = new Promise((r) => arresto.figlio.once('exit', (codice, segnale) => r([codice, segnale])));
  arresto.figlio.kill('SIGTERM');
  await finche(() => new Promise((esito) => {
    const prova = net.connect(arresto.porta, '127.0.0.1');
    prova.on('connect', () => { prova.destroy(); esito(false); });
    prova.on('error', () => esito(true));
  }), 30000, 'the server stopped listening');
  await Promise.all([f.finito, ozioso_chiuso]);  // well before the 60 s the uploads have
  for (const c of caricamenti) c.sock.write(c.corpo.subarray(10));
  await Promise.all(caricamenti.map((c) => c.chiuso));
  for (const c of caricamenti) {
    assert.match(c.risposta(), /^HTTP\/1\.1 200 [^]*\r\nConnection: close\r\n/i);
    assert.deepEqual(JSON.parse(c.risposta().slice(c.risposta().indexOf('\r\n\r\n') + 4)), { contatore: 1 });
  }
  assert.deepEqual(await uscita, [0, null]);
  // Every upload is in the storage, as its answer said.
  const dopo = await avvia_server();
  for (const [i, u] of utenti.entries()) {
    const foto = await chiedi(dopo, 'GET', '/v1/fotografia', { token: u.token, dispositivo: u.dispositivo });
    assert.deepEqual(foto.json.record.map((r) => r.doc_id), [String(i).repeat(64)]);
  }
  await ferma(dopo);
  // An upload that never ends does not hold the process past its deadline.
  const breve = await avvia_server(['--attesa-arresto', '0.5']);
  const u = await con_cassaforte(breve);
  const lento = await connetti(breve);
  lento.on('error', () => {});
  const preso = new Promise((r) => lento.once('data', r));  // "100 Continue": the upload is let in
  lento.write(`POST /v1/sincronizza HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${u.token}\r\nX-Dispositivo: ${u.dispositivo}\r\n`
    + 'Content-Type: application/json\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n');
  await preso;
  lento.write('{');
  const fine = new Promise((r) => breve.figlio.once('exit', (codice) => r(codice)));
  breve.figlio.kill('SIGTERM');
  assert.equal(await Promise.race([fine, attendi(30000).then(() => 'still running')]), 0);
  lento.destroy();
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
