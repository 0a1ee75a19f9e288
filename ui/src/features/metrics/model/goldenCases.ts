// The golden transcripts of the metrics tests: the five provider fixtures of
// the transcript model and two of our own that exercise the rulings (usage
// repeated per content block, a Copilot call seen twice, error excerpts).
// Read by the pure golden test and by the database test alike.
import { PROVIDER_IDS } from '../../../lib/providers';
import type { GitDiffData } from './types';

export interface GoldenCase {
  name: string;
  provider: string;
  /** Path relative to ui/src/features. */
  file: string;
  gitDiff?: GitDiffData;
}

export const GOLDEN_CASES: GoldenCase[] = [
  ...PROVIDER_IDS.map((id) => ({ name: id, provider: id, file: `transcripts/model/fixtures/${id}.jsonl` })),
  {
    name: 'claude-code-metrics',
    provider: 'claude-code',
    file: 'metrics/model/fixtures/claude-code-metrics.jsonl',
    gitDiff: {
      files: [
        { path: 'src/date.ts', stats: { additions: 10, deletions: 2 } },
        { path: 'src/date.test.ts', stats: { additions: 5, deletions: 0 } },
      ],
      isUnstaged: false,
    },
  },
  { name: 'github-copilot-metrics', provider: 'github-copilot', file: 'metrics/model/fixtures/github-copilot-metrics.jsonl' },
];

/** The columns that differ on every write. */
export const VOLATILE_COLUMNS = ['id', 'timestamp', 'created_at'] as const;
