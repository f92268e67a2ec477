#!/usr/bin/env python3
"""Fails on a braced temporary among the operands of a co_await expression, and on a co_await as an arm of ?:.

GCC 12 destroys a braced temporary built inside a co_await expression twice (`co_await f(x, {a, b})`,
`co_await f(T{a})`): the sync server aborted with "free(): invalid pointer" on exactly that shape. Name the value
in a statement of its own before the co_await. Lambda bodies passed as operands are not temporaries of that kind
and are skipped. The same compiler mishandles the value of `c ? x : co_await f()` (the server aborted with the same
message on it): write an if statement.

    forma_co_await.py DIR...    prints every offending place as FILE:LINE and exits 1 if there is one.
"""
import pathlib
import re
import sys

ESTENSIONI = {'.cpp', '.hpp', '.h', '.cc'}
LAMBDA = re.compile(r'\]\s*(\([^;{}]*\))?\s*(mutable\s*)?(noexcept\s*)?(->\s*[^;{}()]+)?\s*$')


def senza_commenti(testo):
    """The text with comments and string/char literals blanked, line breaks kept."""
    esito = []
    i, n = 0, len(testo)
    while i < n:
        c = testo[i]
        if testo.startswith('//', i):
            j = testo.find('\n', i)
            j = n if j < 0 else j
            esito.append(' ' * (j - i))
            i = j
        elif testo.startswith('/*', i):
            j = testo.find('*/', i + 2)
            j = n if j < 0 else j + 2
            esito.append(re.sub(r'[^\n]', ' ', testo[i:j]))
            i = j
        elif testo.startswith('R"', i):
            m = re.match(r'R"([^(]*)\(', testo[i:])
            fine = testo.find(')' + m.group(1) + '"', i) if m else -1
            j = n if fine < 0 else fine + len(m.group(1)) + 2
            esito.append('R""' + re.sub(r'[^\n]', ' ', testo[i + 3:j]))
            i = j
        elif c in '"\'':
            j = i + 1
            while j < n and testo[j] != c and testo[j] != '\n':
                j += 2 if testo[j] == '\\' else 1
            esito.append(c + ' ' * (min(j, n) - i - 1) + (c if j < n else ''))
            i = j + 1
        else:
            esito.append(c)
            i += 1
    return ''.join(esito)


def chiusa(testo, i):
    """The index just past the brace that closes the one at i."""
    profondita = 0
    for j in range(i, len(testo)):
        if testo[j] == '{':
            profondita += 1
        elif testo[j] == '}':
            profondita -= 1
            if profondita == 0:
                return j + 1
    return len(testo)


def offese(testo):
    """The offsets of the braced temporaries inside co_await expressions."""
    trovate = []
    for m in re.finditer(r'\bco_await\b', testo):
        i, parentesi = m.end(), 0
        while i < len(testo):
            c = testo[i]
            if c == '(':
                parentesi += 1
            elif c == ')':
                parentesi -= 1
                if parentesi < 0:
                    break
            elif c == ';' and parentesi == 0:
                break
            elif c == '{':
                if LAMBDA.search(testo[max(0, i - 300):i]):
                    i = chiusa(testo, i)
                    continue
                trovate.append(i)
                i = chiusa(testo, i)
                continue
            i += 1
    return trovate


def in_condizionale(testo):
    """The offsets of the co_await expressions that are an arm of a conditional operator."""
    trovate = []
    for m in re.finditer(r'\bco_await\b', testo):
        inizio = max(testo.rfind(';', 0, m.start()), testo.rfind('{', 0, m.start()), testo.rfind('}', 0, m.start()))
        if '?' in testo[inizio + 1:m.start()]:
            trovate.append(m.start())
    return trovate


def main(cartelle):
    errori = 0
    for cartella in cartelle:
        for percorso in sorted(pathlib.Path(cartella).rglob('*')):
            if percorso.suffix not in ESTENSIONI or not percorso.is_file():
                continue
            testo = senza_commenti(percorso.read_text(encoding='utf-8', errors='replace'))
            for posizione in offese(testo):
                riga = testo.count('\n', 0, posizione) + 1
                print(f'{percorso}:{riga}: braced temporary inside a co_await expression; name it first')
                errori += 1
            for posizione in in_condizionale(testo):
                riga = testo.count('\n', 0, posizione) + 1
                print(f'{percorso}:{riga}: co_await as an arm of ?:; write an if statement')
                errori += 1
    return 1 if errori else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
