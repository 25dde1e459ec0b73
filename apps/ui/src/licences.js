// Reads the licences file the shell hands over: {own: {text}, components: [...], texts: {...}}.

// Groups by licence, largest first; groups of equal size keep the order in which their
// licence first occurs; components by name in locale order; each group's texts once each.
export function readLicences(text) {
  const file = JSON.parse(text);
  if (!file || typeof file !== 'object' || !Array.isArray(file.components)) {
    throw new Error('the file has no list of components');
  }
  const texts = file.texts && typeof file.texts === 'object' ? file.texts : {};
  const groups = new Map();
  for (const component of file.components) {
    const licence = String(component?.licence ?? '');
    if (!groups.has(licence)) groups.set(licence, []);
    groups.get(licence).push(component);
  }
  const ordered = [...groups.entries()]
    .map(([licence, components], first) => ({ licence, components, first }))
    .sort((a, b) => b.components.length - a.components.length || a.first - b.first)
    .map(({ licence, components }) => {
      const sorted = [...components].sort((a, b) => String(a.name).localeCompare(String(b.name)));
      const keys = [...new Set(sorted.flatMap((c) => (Array.isArray(c.texts) ? c.texts : [])))];
      return {
        licence,
        components: sorted,
        texts: keys.filter((key) => typeof texts[key] === 'string').map((key) => ({ key, text: texts[key] })),
      };
    });
  return { own: String(file.own?.text ?? ''), groups: ordered };
}
