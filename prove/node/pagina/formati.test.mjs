// The file tab's formats and remote paths.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { impostaLingua } from '../../../ui/lingue.js';
import { misura, dataFile, permessi, genitore, unisci } from '../../../ui/formati.js';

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

test('dates: none for null and 0; the short local date and time of the page language', () => {
  impostaLingua('en');
  assert.equal(dataFile(null), '');
  assert.equal(dataFile(0), '');
  const s = 1700000000;
  assert.equal(dataFile(s), new Date(s * 1000).toLocaleString('en-GB', { dateStyle: 'short', timeStyle: 'short' }));
  impostaLingua('it');
  assert.equal(dataFile(s), new Date(s * 1000).toLocaleString('it-IT', { dateStyle: 'short', timeStyle: 'short' }));
  impostaLingua('en');
});

test('parent folders and joined paths', () => {
  for (const [p, atteso] of [['/', '/'], ['/etc', '/'], ['/var/log/', '/var'], ['/home/user', '/home'], ['nome', 'nome'],
    ['cartella/sotto', 'cartella'], ['/a/b/c', '/a/b']])
    assert.equal(genitore(p), atteso, p);
  for (const [c, n, atteso] of [['/', 'a', '/a'], ['/home', 'a', '/home/a'], ['/home/', 'a', '/home/a']])
    assert.equal(unisci(c, n), atteso, `${c} ${n}`);
});
