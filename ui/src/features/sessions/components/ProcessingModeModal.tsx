import type { ProcessingMode } from '../model/bulk';

export function ProcessingModeModal({ n, onChoose, onCancel }: { n: number; onChoose: (m: ProcessingMode) => void; onCancel: () => void }) {
  const choice = (mode: ProcessingMode, heading: string, text: string, points: string[]) => (
    <button type="button" className="card border border-base-300 p-4 text-left hover:border-primary" onClick={() => onChoose(mode)}>
      <h4 className="font-bold">{heading}</h4>
      <p className="my-2 text-sm opacity-80">{text}</p>
      <ul className="space-y-1 text-sm">
        {points.map((p) => (
          <li key={p} className={p.startsWith('⚠') ? 'text-warning' : 'text-success'}>
            {p}
          </li>
        ))}
      </ul>
    </button>
  );
  return (
    <div className="modal modal-open" role="dialog" aria-modal="true">
      <div className="modal-box max-w-2xl">
        <h3 className="text-lg font-bold">Choose Processing Mode</h3>
        <p className="py-3">
          You are about to process {n} session{n === 1 ? '' : 's'}. Choose how you want to process them:
        </p>
        <div className="grid gap-3 md:grid-cols-2">
          {choice('core', 'Core Metrics Only', 'Quickly calculate performance, usage, quality, and engagement metrics for all sessions.', [
            '✓ Fast processing (no delays)',
            '✓ No AI API costs',
            '✓ Re-processes ALL sessions',
            '✓ Updates metrics immediately',
          ])}
          {choice('full', 'Full Processing (Core + AI)', 'Calculate core metrics plus AI-generated summaries, quality assessments, and phase analysis.', [
            '✓ Complete session analysis',
            '✓ AI summaries and insights',
            '✓ Only processes unfinished sessions',
            '⚠ Slower (2s delay between requests)',
            '⚠ Uses AI API credits',
          ])}
        </div>
        <div className="modal-action">
          <button type="button" className="btn btn-sm" onClick={onCancel}>
            Cancel
          </button>
        </div>
      </div>
    </div>
  );
}
