// Stand-in until the terminal renderer lands.
export function descriviSchermo(dpr) {
  return 'dpr ' + dpr;
}
