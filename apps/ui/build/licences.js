// Writes licences.json for the program: the app's own licence and every package whose code
// the bundle ships, with the licence texts found in node_modules.
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, sep } from 'node:path';

function packageRoot(id) {
  const at = id.lastIndexOf(`${sep}node_modules${sep}`);
  if (at < 0) return null;
  const rest = id.slice(at + 14).split(sep);
  const name = rest[0].startsWith('@') ? `${rest[0]}/${rest[1]}` : rest[0];
  return { root: join(id.slice(0, at + 14), ...name.split('/')), name };
}

function licenceText(root) {
  const file = readdirSync(root).find((f) => /^(licen[cs]e|copying)(\.|$)/i.test(f));
  return file ? readFileSync(join(root, file), 'utf8') : null;
}

function source(pkg) {
  const repo = typeof pkg.repository === 'string' ? pkg.repository : pkg.repository?.url;
  return (repo ?? pkg.homepage ?? '').replace(/^git\+/, '');
}

export function licences({ output, ownLicence }) {
  return {
    name: 'ombrafell-licences',
    apply: 'build',
    generateBundle(_options, bundle) {
      if (!output) return;
      const packages = new Map();
      for (const chunk of Object.values(bundle)) {
        if (chunk.type !== 'chunk') continue;
        for (const id of Object.keys(chunk.modules)) {
          const found = packageRoot(id.replace(/^\0/, '').split('?')[0]);
          if (found && !packages.has(found.name)) packages.set(found.name, found.root);
        }
      }
      const components = [];
      const texts = {};
      for (const [name, root] of [...packages].sort(([a], [b]) => a.localeCompare(b))) {
        const pkg = JSON.parse(readFileSync(join(root, 'package.json'), 'utf8'));
        const key = `${name}@${pkg.version}`;
        const text = licenceText(root);
        if (text) texts[key] = text;
        components.push({
          name,
          version: pkg.version,
          source: source(pkg),
          licence: pkg.license ?? 'unknown',
          note: null,
          texts: text ? [key] : [],
        });
      }
      const own = { text: existsSync(ownLicence) ? readFileSync(ownLicence, 'utf8') : '' };
      writeFileSync(output, `${JSON.stringify({ own, components, texts }, null, 2)}\n`);
    },
  };
}

export const here = dirname(new URL(import.meta.url).pathname);
