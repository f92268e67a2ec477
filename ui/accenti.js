// The accent presets: for each, the accent, its soft background and the text on it, for the dark and the light theme.
const p = (id, nome, scuro, tenueScuro, chiaro, tenueChiaro) => ({
  id,
  nome,
  scuro: { accento: scuro, tenue: tenueScuro, suAccento: '#06110F' },
  chiaro: { accento: chiaro, tenue: tenueChiaro, suAccento: '#FFFFFF' },
});

export const ACCENTI = Object.freeze([
  p('teal', 'Verde acqua', '#46D6BC', '#12332E', '#0B6F60', '#D3EEE7'),
  p('smeraldo', 'Smeraldo', '#73DEAC', '#223B33', '#107043', '#D9E8E1'),
  p('verde', 'Verde', '#79D889', '#233A2D', '#1A7028', '#DAE8DD'),
  p('lime', 'Lime', '#B3DE73', '#2D3B29', '#456D09', '#E1E8D8'),
  p('oliva', 'Oliva', '#CACD84', '#32382C', '#616412', '#E6E6D9'),
  p('giallo', 'Giallo', '#F2D55F', '#393926', '#745E06', '#E9E5D7'),
  p('ambra', 'Ambra', '#F5BD5C', '#393525', '#885907', '#ECE4D7'),
  p('arancio', 'Arancione', '#F29E5F', '#392F26', '#9C4B0D', '#EFE2D8'),
  p('corallo', 'Corallo', '#F27C5F', '#392926', '#AD3B1F', '#F2E0DB'),
  p('rosso', 'Rosso', '#EF7171', '#382729', '#AB2121', '#F2DBDB'),
  p('lampone', 'Lampone', '#EB7095', '#37272F', '#AD1F49', '#F2DBE2'),
  p('rosa', 'Rosa', '#EA6CB5', '#372635', '#A52771', '#F1DCE8'),
  p('magenta', 'Magenta', '#DC74DC', '#35283C', '#A12BA1', '#F0DDF0'),
  p('viola', 'Viola', '#B581E9', '#2E2A3E', '#662E9E', '#E7DEEF'),
  p('indaco', 'Indaco', '#8F8FEF', '#272D40', '#2E2E9E', '#DEDEEF'),
  p('blu', 'Blu', '#5F9AF2', '#1E2F40', '#1957B3', '#DAE4F3'),
  p('azzurro', 'Azzurro', '#63C4EE', '#1F363F', '#0C6A92', '#D8E7EE'),
  p('ciano', 'Ciano', '#6CDDE5', '#203B3E', '#0A6F76', '#D8E8E9'),
  p('ardesia', 'Ardesia', '#99ABB8', '#293236', '#506777', '#E3E7E9'),
  p('sabbia', 'Sabbia', '#C1AC90', '#30322E', '#745E3E', '#E9E5E0'),
]);

export const PREDEFINITO = 'teal';

// The preset of a stored id; an id that names none gives the default.
export function presetAccento(id) {
  return ACCENTI.find((a) => a.id === id) || ACCENTI.find((a) => a.id === PREDEFINITO);
}
