// Lint for the interface. The import rule keeps the layers one-way:
// shared code (lib, stores, components) -> features -> app. A feature
// reaches another feature only through that feature's index.ts.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import tseslint from 'typescript-eslint';
import importX from 'eslint-plugin-import-x';
import { createTypeScriptImportResolver } from 'eslint-import-resolver-typescript';

const here = path.dirname(fileURLToPath(import.meta.url));
const featuresDir = path.join(here, 'src/features');
const features = fs
  .readdirSync(featuresDir, { withFileTypes: true })
  .filter((entry) => entry.isDirectory())
  .map((entry) => entry.name);

const featureZones = features.map((name) => ({
  target: `./src/features/${name}`,
  from: './src/features',
  except: [`./${name}`, ...features.filter((other) => other !== name).map((other) => `./${other}/index.ts`)],
  message: 'Import another feature only through its index.ts.',
}));

export default tseslint.config(
  { ignores: ['dist/**', 'node_modules/**', 'bench/**'] },
  {
    files: ['src/**/*.{ts,tsx}'],
    languageOptions: {
      parser: tseslint.parser,
      ecmaVersion: 2022,
      sourceType: 'module',
    },
    plugins: { 'import-x': importX },
    settings: {
      'import-x/resolver-next': [createTypeScriptImportResolver({ project: path.join(here, 'tsconfig.json') })],
    },
    rules: {
      'import-x/no-restricted-paths': [
        'error',
        {
          zones: [
            {
              target: ['./src/lib', './src/stores', './src/components'],
              from: ['./src/features', './src/app'],
              message: 'Shared code imports no feature and not the app.',
            },
            { target: './src/features', from: './src/app', message: 'A feature does not import the app.' },
            ...featureZones,
          ],
        },
      ],
    },
  },
);
