// Runs disegno.html in headless Chromium and prints the renderer's cost for a full frame beside its goal.
// Usage: node bench/pagina/disegno.mjs
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const radice = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const costruzione = process.env.TESSIVAR_COSTRUZIONE || join(radice, 'build');
const { chromium } = createRequire(join(radice, 'prove', 'node', 'package.json'))('playwright-core');
const { ARGOMENTI_CHROMIUM } = await import(join(radice, 'prove', 'node', 'pagina_aiuti.mjs'));
const TIPI = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css', '.ttf': 'font/ttf', '.svg': 'image/svg+xml' };

const servitore = createServer(async (req, res) => {
  const percorso = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
  if (!percorso.startsWith('/ui/') && !percorso.startsWith('/bench/pagina/') && percorso !== '/prove/node/frame_prova.mjs') return res.writeHead(404).end();
  try {
    // The page's files are the build's bundled assets, as the window serves them.
    const corpo = await readFile(percorso.startsWith('/ui/') ? join(costruzione, 'guscio', 'pagina', percorso.slice(4)) : join(radice, percorso));
    res.writeHead(200, { 'Content-Type': TIPI[extname(percorso)] || 'application/octet-stream' }).end(corpo);
  } catch (e) {
    res.writeHead(404).end();
  }
});
await new Promise((ok) => servitore.listen(0, '127.0.0.1', ok));
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ARGOMENTI_CHROMIUM });
try {
  console.log('figure                                                     fastest   median    p99        goal');
  for (const [query, nome] of [['', 'palette colours'], ['?diretti', '24-bit colours']]) {
    const pagina = await browser.newPage({ viewport: { width: 1920, height: 1080 } });
    await pagina.goto(`http://127.0.0.1:${servitore.address().port}/bench/pagina/disegno.html${query}`);
    await pagina.waitForFunction(() => window.__ESITO__, null, { timeout: 120000 });
    const e = await pagina.evaluate(() => window.__ESITO__);
    if (e.errore) throw new Error(e.errore);
    console.log(`full ${e.celle.join('x')} frame, ${nome}, decode + draw`.padEnd(58) +
      `${e.minimo.toFixed(2)} ms   ${e.mediana.toFixed(2)} ms   ${e.p99.toFixed(2).padStart(5)} ms   <= 4 ms: ${e.mediana <= 4 ? 'met' : 'MISSED'} (canvas ${e.canvas.join('x')} px)`);
    await pagina.close();
  }
} finally {
  await browser.close();
  servitore.close();
}
