// The frontend's layers, kept by dependency-cruiser (scripts/check_layers.mjs runs it; so does CI).
// Each list runs from the bottom up: a folder may import its own files and the folders before it,
// never one after it. The platform clients talk to the backend and the window shell; the shared
// layer holds plain rules, the signals views send one another and the design system; each feature
// is one folder; the composition puts the features together into the app.
const LAYERS = {
  platform: ['config', 'ipc', 'api', 'desktop'],
  shared: ['rules', 'signals', 'kit'],
  features: [
    'files', 'mirel', 'mac', 'voice', 'agent', 'conversation', 'create', 'cards', 'rooms', 'routines',
    'integrations', 'account', 'runners', 'workspaces', 'start', 'sessions', 'search', 'chat',
    'inspector', 'workbench',
  ],
  composition: ['shell', 'app'],
};

const ORDER = Object.values(LAYERS).flat();
const folders = (names) => `^src/(${names.join('|')})/`;

const upward = ORDER.slice(0, -1).map((folder, i) => ({
  name: `upward-from-${folder}`,
  comment: `${folder}/ may import only the folders below it in the layer list`,
  severity: 'error',
  from: { path: `^src/${folder}/` },
  to: { path: folders(ORDER.slice(i + 1)) },
}));

module.exports = {
  forbidden: [
    ...upward,
    {
      name: 'kit-imports-no-feature',
      comment: 'the design system serves every feature and knows none of them',
      severity: 'error',
      from: { path: '^src/kit/' },
      to: { path: folders([...LAYERS.features, ...LAYERS.composition]) },
    },
    {
      name: 'no-circular',
      comment: 'modules that import each other, directly or around a loop',
      severity: 'error',
      from: { path: '^src/' },
      to: { circular: true },
    },
    {
      name: 'folder-in-a-layer',
      comment: 'every folder of src/ has its place in the layer list',
      severity: 'error',
      from: { path: '^src/' },
      to: { path: '^src/[^/]+/', pathNot: folders(ORDER) },
    },
    {
      name: 'resolvable',
      comment: 'a relative import that names no file',
      severity: 'error',
      from: { path: '^src/' },
      to: { couldNotResolve: true, path: '^[.]' },
    },
  ],
  options: {
    // TypeScript 7 has no compiler API to parse with; swc reads the .ts and .tsx files, and keeps
    // type-only imports: a type from a higher layer ties the lower one to it as much as a value.
    parser: 'swc',
    doNotFollow: { path: 'node_modules' },
    enhancedResolveOptions: { extensions: ['.ts', '.tsx', '.js', '.mjs', '.json'] },
  },
};
