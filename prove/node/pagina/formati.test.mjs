// The file tab's formats and remote paths.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { impostaLingua } from '../../../ui/lingue.js';
import { misura, dataFile, permessi, genitore, unisci } from '../../../ui/app/formati.js';

test('sizes: whole bytes, then one decimal in binary units up to TiB', () => {
  for (const [n, atteso] of [[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KiB'], [1536, '1.5 KiB'],
    [1048575, '1024.0 KiB'], [1048576, '1.0 MiB'], [5 * 2 ** 30, '5.0 GiB'], [2 ** 40, '1.0 TiB'], [2 ** 50, '1024.0 TiB']])
    assert.equal(misura(n), atteso, String(n));
});

test('permission bits: four octal digits with the special bits, the file type dropped', () => {
  for (const [p, atteso] of [[null, ''], [undefined, ''], [0o100644, '0644'], [0o104755, '4755'], [0o040700, '0700'],
    [0o120777, '0777'], [0, '0000']])
    assert.equal(permessi(p), atteso, String(p));
});

test('dates: none for null and 0; the short local date and time of the page language, in the local zone', () => {
  process.env.TZ = 'Europe/Rome';
  impostaLingua('en');
  assert.equal(dataFile(null), '');
  assert.equal(dataFile(0), '');
  // 2023-11-14 22:13:20 UTC is 23:13 in Rome (winter time); 2024-07-01 00:00 UTC is 02:00 there (summer time).
  const casi = [
    ['en', 1700000000, '14/11/2023, 23:13'], ['en', 1719792000, '01/07/2024, 02:00'],
    ['it', 1700000000, '14/11/23, 23:13'], ['it', 1719792000, '01/07/24, 02:00'],
  ];
  for (const [lingua, s, atteso] of casi) {
    impostaLingua(lingua);
    assert.equal(dataFile(s), atteso, `${lingua} ${s}`);
  }
  impostaLingua('en');
});

test('parent folders and joined paths', () => {
  for (const [p, atteso] of [['/', '/'], ['/etc', '/'], ['/var/log/', '/var'], ['/home/user', '/home'], ['nome', 'nome'],
    ['cartella/sotto', 'cartella'], ['/a/b/c', '/a/b']])
    assert.equal(genitore(p), atteso, p);
  for (const [c, n, atteso] of [['/', 'a', '/a'], ['/home', 'a', '/home/a'], ['/home/', 'a', '/home/a']])
    assert.equal(unisci(c, n), atteso, `${c} ${n}`);
});
